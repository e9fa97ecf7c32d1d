// Rule groups: the "rules_group" section built into the area, the member
// lists that link every stored rule to its group, and their checks.
#pragma once

#include "brp_alloc.h"
#include "records.h"

rules_group *make_groups_detectors(const char *path, brp_area *area);
void test_groups_detectors(const char *path, rules_group *groups);
void fill_rules_groups_list(rule *rules, rules_group *groups, brp_area *area);
void check_rules_groups_list(rule *rules, rules_group *groups);
