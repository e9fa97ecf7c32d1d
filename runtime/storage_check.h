// Once-per-load check of a loaded storage's pointers, with its pattern
// fields then pointed at patterns this process compiles from their texts
// (on first use): the main storage, the script list and the per-script
// rule files.
#pragma once

#include <cstddef>

#include "records.h"

struct vorq_pattern_ref;
struct vorq_pattern_index;

// The patterns of one loaded storage (stored_regex.h), kept beside it and
// released with it. A zero-filled record owns nothing.
struct pattern_owner {
    vorq_pattern_ref *refs;      // one per pattern field, or null
    size_t count;                // refs
    vorq_pattern_index *index;   // the patterns made from them, or null
};

// Frees every pattern of `owner` and empties it; harmless when empty or null.
void vorq_release_patterns(pattern_owner *owner);

// How the loads that follow compile their patterns: `on` JIT-compiles them
// (compiled and JIT-compiled at load when `at_load`, else both on each
// pattern's first use); off leaves them all on the interpreter, as earlier
// releases ran them (compiled on first use).
// Patterns already loaded keep their form. Not exported: the tests that
// compare the two ways link the library's objects.
void vorq_set_pattern_jit(bool on, bool at_load);

// Whether the loads of the main storage that follow get a memo of their
// parameter tests by parameter text (stored_regex.h); on by default. The
// per-script rule files never get one: there can be one per script, and the
// memo's room is counted per process. Not exported: the tests that play the
// same calls both ways link the library's objects.
void vorq_set_param_memo(bool on);

// True when every pointer the run time follows from `g` stays inside the
// initialised area at `area`, and the load's own stores into the area land
// on no byte that the check read; then (and only then) the process's copy
// of every pattern record points at a pattern made from its text, compiled
// on its first use, never from the stored block. The patterns go to
// `owner`, which the caller releases with the storage (also after a
// refusal). False refuses the storage.
bool vorq_check_loaded_storage(void *area, global_data *g, pattern_owner *owner);

// The same walk for a storage whose stored compiled blocks will be run as
// they are (the compiler's verification of what it wrote): every pointer,
// those of the compiled and study blocks and of the environment names
// included, must lie inside the area; nothing is changed.
bool vorq_check_storage_pointers(void *area, global_data *g);

// True when the script list `list` (slot 0 of the area at `area`) is sound:
// the map lies in the area, and every value is the address of a base name
// that ends inside the area, is not empty and holds no "/".
bool vorq_check_script_list(void *area, typed_map *list);

// True when the rule chain from `first` (slot 0 of a script rule file at
// `area`) is sound as the main storage's rules are; its patterns go to
// `owner` as the main storage's do, which the caller releases with the
// storage (also after a refusal). With a null owner only the pointers are checked, as by
// vorq_check_storage_pointers.
bool vorq_check_script_rule_file(void *area, rule *first, pattern_owner *owner);
