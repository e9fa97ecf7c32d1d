// libFuzzer target for the pattern-database reader: any .rules.v2 must be
// refused by vorq_pd_database_init, or load and then survive the function
// report, descriptors, checks of every reported entry with a few calls'
// inputs, the request-init check and the release.
//
// The engines inside Hyperscan databases are trusted beyond their header and
// checksum (see docs/decisions.md), so the bytes of every database region of
// the seed are put back after the mutation: the fuzzer moves offsets, lists,
// masks, texts and headers, not the engines themselves. The compiled code of
// the PCRE entries is trusted the same way beyond its header: the seed's
// code bytes, each block's size and name-table placement (which say where
// the code starts) and the PCRE table (the header's offset of it and the
// entry offsets in it) are put back too, so the fuzzer changes the entries'
// bits and the blocks' other header fields but cannot point an entry at
// bytes of its own making. The unit tests damage the rest of the header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pd_writer.h"
#include "vorq.h"

namespace {

// The seed's database regions and bytes, read once from the seed fixture.
struct seed_regions {
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> regions;
};

const seed_regions &seed() {
    static seed_regions s = [] {
        seed_regions r;
        FILE *f = std::fopen(FUZZ_FIXTURES_DIR "/patterndb/seed.rules.v2", "rb");
        if (f == nullptr) return r;
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.bytes.append(buf, n);
        std::fclose(f);
        // Hyperscan databases start at multiples of 64 with their magic.
        for (uint64_t at = 0; at + 12 <= r.bytes.size(); at += PD_DB_ALIGN) {
            uint32_t magic, length;
            std::memcpy(&magic, &r.bytes[at], 4);
            std::memcpy(&length, &r.bytes[at + 8], 4);
            if (magic == 0xdbdbdbdbu && at + 104 + length <= r.bytes.size()) {
                r.regions.push_back({at, 104 + static_cast<uint64_t>(length)});
                at += (104 + length) / PD_DB_ALIGN * PD_DB_ALIGN;
            }
        }
        // The PCRE table: where the header names it, its entry offsets, and
        // in each block the size field and the code after the name table.
        auto u64_at = [&r](uint64_t at) {
            uint64_t v = 0;
            if (at <= r.bytes.size() && r.bytes.size() - at >= 8) std::memcpy(&v, &r.bytes[at], 8);
            return v;
        };
        const uint64_t table = u64_at(offsetof(pd_header, pcre_table));
        r.regions.push_back({offsetof(pd_header, pcre_table), 8});
        for (uint64_t i = 0; !pd_is_none(table) && !pd_is_none(u64_at(table + 8 * i)); ++i) {
            r.regions.push_back({table + 8 * i, 16});  // this offset and the next one (or the end)
            const uint64_t code = u64_at(table + 8 * i) + PD_PCRE_CODE_OFFSET;
            if (code + 64 > r.bytes.size()) continue;
            uint32_t size;
            uint16_t entry_size, count;
            std::memcpy(&size, &r.bytes[code + 4], 4);
            std::memcpy(&entry_size, &r.bytes[code + 36], 2);
            std::memcpy(&count, &r.bytes[code + 38], 2);
            const uint64_t names = 64 + uint64_t(entry_size) * count;
            r.regions.push_back({code + 4, 4});   // size
            r.regions.push_back({code + 34, 6});  // name table offset, entry size and count: where the code starts
            if (names < size && code + size <= r.bytes.size()) r.regions.push_back({code + names, size - names});
        }
        return r;
    }();
    return s;
}

void report(const char *, const char *, int, int, const void *entry) {
    char out[3];
    vorq_pd_database_make_info(entry, out);
    vorq_pd_database_is_write_log(entry);
    vorq_pd_database_is_args_requirde(entry);
    static const char *const params[][2] = {{"cmd=abc", "r"}, {"http://bad.example/x", "rb"}, {"../../etc/passwd", "w"}};
    for (const auto &p : params) {
        vorq_free_func_params_new();
        vorq_add_func_param_new(p[0], static_cast<int>(std::strlen(p[0])));
        vorq_add_func_param_new(p[1], static_cast<int>(std::strlen(p[1])));
        vorq_set_cur_php_fname("/var/www/vendor/index.php", nullptr, 0);
        char buf[] = "e|i|f|";
        vorq_check_result r;
        vorq_pd_database_check(&r, entry, buf, 6, 1, 0, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    for (const auto &[at, len] : seed().regions)
        if (at + len <= bytes.size()) std::memcpy(&bytes[at], &seed().bytes[at], len);
    const std::string &path = fuzz_write_input(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "fuzz.rules.v2");
    vorq_pd_set_v2_database_paths(path.c_str(), "/nonexistent/.rules.v2");
    if (vorq_pd_database_init()) {
        vorq_pd_database_func_foreach(report);
        vorq_check_result r;
        vorq_pd_database_check_rinit(&r, 0, 0, "", 0);
        vorq_get_current_db_sig();
    }
    vorq_pd_database_deinit();
    return 0;
}
