// libFuzzer target for the YAML walk: any bytes given as "rules.yaml" are
// read by every name-table maker in fill and then check mode; each ends
// normally or with a numbered message, never a crash or an endless walk.
#include <cstdint>
#include <vector>

#include "brp_alloc.h"
#include "builtin_tables.h"
#include "fuzz_support.h"
#include "name_tables.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_write_input(data, size, "rules.yaml");
    fatal_hook = fuzz_throw_on_fatal;
    std::vector<unsigned char> mem(1 << 18);
    brp_area *area = mem.data();
    brp_malloc_init2(area, mem.size());
    auto *g = static_cast<global_data *>(brp_calloc(area, 1, sizeof(global_data)));
    try {
        for (int mode = 0; mode <= 1; ++mode) {
            make_transformators(path.c_str(), &g->func_dict, area, mode);
            make_danger(path.c_str(), &g->func_dict, area, mode);
            make_groups(path.c_str(), &g->groups_map, area, mode);
            make_writeloggers(path.c_str(), &g->writeloggers, area, mode);
            make_signs(path.c_str(), reinterpret_cast<unsigned char *>(g) + offsetof(global_data, signs), area, mode);
            if (mode == 0) make_old_format(&g->old_format_map, &g->old_convert_map, &g->func_dict, area);
        }
    } catch (const fuzz_fatal &) {
    }
    return 0;
}
