// libFuzzer target for the rules whitelist reader: the input is written as a
// file, read as whatever version its first word names and then parsed as
// version 3 and version 4 from a block of exactly its size, dumped to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brp_map.h"
#include "fuzz_support.h"
#include "records.h"
#include "rules_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int null_fd = open("/dev/null", O_WRONLY);
    const std::string &path = fuzz_write_input(data, size, "whitelist");

    // Through the file, as the run time and rwldump read it.
    typed_map map{};
    vorq_read_whitelist_from_file2(&map, path.c_str(), null_fd);
    wl_current_entry = static_cast<const unsigned char *>(
        map_get_(tmap(&map), "a") ? brp_load_ptr(map_get_(tmap(&map), "a")) : nullptr);
    for (uint32_t id : {0u, 1u, 7u, 0xFFFFFFFFu}) (void)vorq_is_file_white_listed(id);
    wl_current_entry = nullptr;
    vorq_free_rules_whitelist(&map);
    wl_global_entry = nullptr;  // also when the map stayed empty

    // Both parsers on a heap copy of exactly the input's size, so that the
    // sanitizer catches any byte read past it, whatever the version word says.
    if (size <= UINT32_MAX) {
        std::vector<unsigned char> block(data, data + size);
        for (int ver : {3, 4}) {
            typed_map m{};
            if (ver == 3)
                vorq_parse_whitelist_data_ver3(block.data(), static_cast<uint32_t>(size), &m, null_fd);
            else
                vorq_parse_whitelist_data_ver4(block.data(), static_cast<uint32_t>(size), &m, null_fd);
            wl_global_entry = nullptr;  // points into the block, which goes away
            vorq_free_rules_whitelist(&m);
            block.assign(data, data + size);  // the parser sorted items in place
        }
    }
    vorq_free_wl_buffer();
    return 0;
}
