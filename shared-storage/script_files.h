// Per-script rule files (mksbins): the SHA-256 base names, the passes that
// fill the list file and one script's rule file, and the forked build that
// writes, restore-tests and renames them into place.
#pragma once

#include <cstddef>

#include "brp_alloc.h"
#include "records.h"

// "autorules." and 64 lowercase hexadecimal digits: 74 characters.
constexpr size_t SCRIPT_BASE_NAME_LEN = 74;
constexpr const char *SCRIPT_BASE_PREFIX = "autorules.";
constexpr const char *SCRIPT_LIST_NAME = "autorules.slist";
constexpr const char *SCRIPT_LIST_RAW_NAME = "autorules.slist.raw";
constexpr const char *SCRIPT_RULE_SUFFIX = ".srule";
constexpr const char *SCRIPT_RULE_RAW_SUFFIX = ".srule.raw";

// Writes the base name of `script` (NUL-terminated) to `out`: the digest
// covers the name's bytes and its terminating zero byte. 0, or -1 when the
// digest can't be computed (`out` is then left empty).
int script_base_name(const char *script, char out[SCRIPT_BASE_NAME_LEN + 1]);

// Result of filling one pass of a per-script file.
enum class script_pass { ok, no_root, no_name, no_entry, no_table, no_rule };

// The list file's pass in an initialised area: the zero-filled 32-byte root
// map (the area's first allocation when the area is fresh), one entry per
// entry of `names` (heap map: script -> 8-byte address of a heap base name)
// whose value is the address of an area copy of the base name, and the root
// in slot 0 of a one-slot pointer table. On a failure other than `no_root`,
// `*failed_script` names the script concerned.
script_pass fill_script_list(brp_area *area, typed_map *names, const char **failed_script);

// One rule file's pass in an initialised area: copies of the heap rules from
// `front` (newest first, chained by `next`), chained in file order, the first
// in slot 0 of a one-slot pointer table (a table made earlier stays). On
// `no_rule`, `*failed_rule` is the heap rule that did not fit.
script_pass fill_script_rules(brp_area *area, const rule *front, const rule **failed_rule);

// Builds "autorules.slist" and one ".srule" per script in the current
// directory from the rules of `rules_file` that name a script. 0 on success
// and when no rule names a script; every failure ends the process with
// status 255.
int mk_host_binfiles(const char *rules_file);
