// The fill of the global data record: each slot is built by its maker, in an
// order where later makers can rely on earlier ones (the params flags and the
// danger marks need the function map, the old-format tables the finished one).
#include "global_data.h"

#include <cstddef>
#include <cstring>

#include "builtin_tables.h"
#include "fp_lists.h"
#include "list_files.h"
#include "messages.h"
#include "name_tables.h"
#include "rule_groups.h"
#include "rule_walk.h"

void fill_params_list_full(const char *rce_file, const char *black_urls_file, const char *params_file,
                           const char *yaml_file, const char *exclude_file, brp_area *area, global_data *g) {
    memset(&g->func_dict, 0, sizeof g->func_dict);
    make_transformators(yaml_file, &g->func_dict, area, 0);

    memset(&g->black_urls, 0, sizeof g->black_urls);
    memset(g->reserved, 0, sizeof g->reserved);
    read_file_from_map(black_urls_file, &g->black_urls, area);

    read_file_params_from_map(params_file, &g->func_dict, area);
    int rce_full = 0;
    g->rce_patterns = read_file_from_storage(rce_file, area, &rce_full);
    // Said here: the next maker would otherwise fail on the full area with
    // its own, unrelated message.
    if (rce_full != 0) fatal("[0367] No room for the RCE pattern list %s in the storage area: it is too long\n", rce_file);
    make_danger(yaml_file, &g->func_dict, area, 0);

    make_fp_list(yaml_file, &g->fp_list, area, 0);
    g->detectors = make_detectors(yaml_file, area, nullptr);
    g->group_detectors = make_groups_detectors(yaml_file, area);

    make_groups(yaml_file, &g->groups_map, area, 0);

    memset(&g->old_format_map, 0, sizeof g->old_format_map);
    memset(&g->old_convert_map, 0, sizeof g->old_convert_map);
    make_old_format(&g->old_format_map, &g->old_convert_map, &g->func_dict, area);

    make_writeloggers(yaml_file, &g->writeloggers, area, 0);
    make_signs(yaml_file, global_slot(g, offsetof(global_data, signs)), area, 0);
    vorq_make_env_table(area, global_slot(g, offsetof(global_data, env_table)), 0);
    fill_rules_groups_list(g->detectors, g->group_detectors, area);

    read_rev_ordered_set_from_file(exclude_file, &g->exclude_files, area);
}
