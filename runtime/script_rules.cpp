// Per-script rules and the exclude-list pattern as the loader and the chains
// see them. The readers of the per-script rule files and of the compiled
// exclude-list pattern are not built yet: no script list is loaded, every
// script has no rules of its own, and no exclude-list pattern is loaded, so
// the exclude-list check never passes.
#include "state.h"

namespace {

int exclude_list_opt = 1;  // the exclude-list option, on by default

}  // namespace

extern "C" {

vorq_timespec stat_rgx_time;  // time of the pattern file as last loaded; none yet

void vorq_set_exclude_list_opt(int value) { exclude_list_opt = value; }

}  // extern "C"

void vorq_load_script_rules(void) {}

void vorq_free_script_rules(void) {}

script_rule_record *vorq_get_script_rules(const char *, const char *) { return nullptr; }

const void *vorq_exclude_list_pattern(void) { return nullptr; }

int vorq_exclude_list_opt(void) { return exclude_list_opt; }
