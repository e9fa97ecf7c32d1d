// The rule walk over the "rules" section: heap rules built field by field,
// copied into the area in file order; and the self-test walk after a restore.
#pragma once

#include "brp_alloc.h"
#include "records.h"

// With an area: the first stored rule (null for no rule). With no area:
// null; rules naming a script go to `script_map` (heap map: script name ->
// 8-byte address of its first heap rule, newest first), the others are released.
rule *make_detectors(const char *path, brp_area *area, typed_map *script_map);

// Reads the whole "rules" section again and compares nothing.
void test_detectors(const char *path, rule *detectors, brp_area *area);
