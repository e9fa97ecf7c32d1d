// libFuzzer target for the plain list files: the input is read as each list
// file into an area and then checked as the verification does; every reader
// and check ends normally or with a numbered message, never a crash. The
// input lives in memory and the area is allocated once and set up at a size
// that follows the input (room for every reader's records of the shortest
// lines): zeroing a fresh megabyte per run cost most of the time.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "fuzz_support.h"
#include "list_files.h"
#include "records.h"
#include "verify_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_memory_input(data, size, "list");
    fatal_hook = fuzz_throw_on_fatal;
    static std::vector<unsigned char> mem;
    const size_t room = (size_t{64} << 10) + 512 * size;
    if (mem.size() < room) mem.resize(room);
    brp_area *area = mem.data();
    std::fill_n(mem.begin(), 64, 0);  // forget the last run's area so that it is set up again
    brp_malloc_init2(area, room);
    auto *g = static_cast<global_data *>(brp_calloc(area, 1, sizeof(global_data)));
    for (const char *f : {"system", "exec", "include", "fopen", "eval"})
        brp_map_set_(&g->func_dict.map, f, "es0", 4, area);
    try {
        read_file_from_map(path.c_str(), &g->black_urls, area);
        read_file_params_from_map(path.c_str(), &g->func_dict, area);
        g->rce_patterns = read_file_from_storage(path.c_str(), area);
        read_rev_ordered_set_from_file(path.c_str(), &g->exclude_files, area);
    } catch (const fuzz_fatal &) {
        free_susp_list();
        return 0;
    }
    // Each check may legitimately refuse what the reader stored (a line that
    // trims differently, a line without bars): run each on its own.
    auto guarded = [](auto &&check) {
        try {
            check();
        } catch (const fuzz_fatal &) {
            free_susp_list();
        }
    };
    guarded([&] { check_file(path.c_str(), &g->black_urls); });
    guarded([&] { check_file_param(path.c_str(), &g->func_dict); });
    guarded([&] { check_file_rce(path.c_str(), g->rce_patterns); });
    guarded([&] { check_file_rev_ordered_set(path.c_str(), &g->exclude_files); });
    return 0;
}
