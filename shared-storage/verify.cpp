// Checks of a restored storage against the sources of the current directory:
// every source entry must be found with its value, and an altered probe of it
// must not be found. The first disagreement ends the process.
#include "verify.h"

#include "storage_kinds.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "builtin_tables.h"
#include "fp_lists.h"
#include "rule_groups.h"
#include "rule_walk.h"
#include "global_data.h"
#include "messages.h"
#include "name_tables.h"
#include "verify_lists.h"

namespace {

// Prints `message`, then one line per entry of the map in its iteration
// order (values as text, or as 32-bit numbers), and ends the process.
[[noreturn]] void fail_with_dump(const char *message, typed_map *map, bool numeric) {
    fputs(message, stderr);
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(&map->map, &cur)) {
        const void *value = map_value_(&cur);
        if (numeric)
            fprintf(stderr, "Array --%s-- --> --%d--\n", key, static_cast<int32_t>(brp_load_u32(value)));
        else
            fprintf(stderr, "Array --%s-- --> --%s--\n", key, static_cast<const char *>(value));
    }
    fatal_end();
}

}  // namespace

void test_restore_data(void *storage, brp_area *area) {
    global_data *g = static_cast<global_data *>(brp_get_pointer_with_number(storage, 0));
    if (g == nullptr) fatal("[0140] Something wrong on restore pointer test\n");
    // The checksum does not cover the relocation list: a damaged one leaves
    // pointers of the building process that the checks below would follow.
    if (!storage_pointers_sound(storage, storage_kind::rules))
        fatal("[0323] The restored storage has pointers outside its area (a damaged relocation list)\n");

    check_file_rev_ordered_set(EXCLUDE_FILES_FILE, &g->exclude_files);
    check_file(BLACK_URLS_FILE, &g->black_urls);
    check_file_param(PARAMS_PATTERN_FILE, &g->func_dict);
    check_file_rce(RCE_PATTERNS_FILE, g->rce_patterns);

    if (area != nullptr) {
        if (make_transformators(RULES_YAML_FILE, &g->func_dict, area, 1))
            fail_with_dump("[0141] Something wrong in STRING PREPARE\n", &g->func_dict, false);
        if (make_groups(RULES_YAML_FILE, &g->groups_map, area, 1))
            fail_with_dump("[0142] Something wrong in STRING PREPARE\n", &g->groups_map, false);
        if (make_danger(RULES_YAML_FILE, &g->func_dict, area, 1))
            fail_with_dump("[0143] Something wrong in STRING DANGER PREPARE\n", &g->func_dict, false);
        if (make_writeloggers(RULES_YAML_FILE, &g->writeloggers, area, 1))
            fail_with_dump("[0144] Something wrong in WRITELOGGERS PREPARE\n", &g->writeloggers, true);
        if (make_signs(RULES_YAML_FILE, global_slot(g, offsetof(global_data, signs)), area, 1))
            fatal("[0190] Something wrong in signs\n");
        make_fp_list(RULES_YAML_FILE, &g->fp_list, area, 1);
    }

    if (map_get_(&g->func_dict.map, "system") == nullptr)
        fail_with_dump("[0145] Something wrong in STRING PREPARE_exec\n", &g->func_dict, false);
    if (map_get_(&g->func_dict.map, "include") == nullptr)
        fail_with_dump("[0146] Something wrong in STRING PREPARE_url\n", &g->func_dict, false);
    if (map_get_(&g->func_dict.map, "fopen") == nullptr)
        fail_with_dump("[0147] Something wrong in STRING PREPARE_file\n", &g->func_dict, false);

    test_detectors(RULES_YAML_FILE, g->detectors, area);
    test_groups_detectors(RULES_YAML_FILE, g->group_detectors);
    vorq_make_env_table(storage, global_slot(g, offsetof(global_data, env_table)), 1);
    check_rules_groups_list(g->detectors, g->group_detectors);
}
