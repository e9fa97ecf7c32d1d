// Rules whitelist reader: what a version-3 or version-4 file puts into the
// map and the entry pointers, the lookup order, the buffer's life, and the
// refusal of damaged files without reading past their bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brp_map.h"
#include "records.h"
#include "rules_whitelist.h"
#include "test_util.h"
#include "whitelist_writer.h"

namespace {

using testutil::scratch_dir;
using testutil::write_file;

using namespace wltest;

// Offset of the count byte of entry `k` of a version-4 file.
size_t v4_count_offset(const std::vector<v4_entry> &entries, size_t k) {
    size_t off = 4;
    for (size_t i = 0; i < k; i++) off += 2 + entries[i].field_len + 1 + 4 * entries[i].items.size();
    return off + 2 + entries[k].field_len;
}

// A version-4 file of exactly `n` bytes (n >= 60): two entries whose name
// fields take up the room.
std::string v4_file_of_size(size_t n) {
    const uint16_t first = n > 70000 ? 60000 : 10;
    const auto second = static_cast<uint16_t>(n - 4 - (2 + first + 1 + 4) - (2 + 1 + 4));
    std::string f = v4_file({{"x", first, {1}}, {"y", second, {2}}});
    EXPECT_EQ(f.size(), n);
    return f;
}

// ---- fixture: one scratch map, process state reset around every test ----

class RulesWhitelist : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        wl_buffer_alloc = std::malloc;
    }
    void reset() {
        vorq_free_rules_whitelist(&map);
        map = typed_map{};
        wl_global_entry = nullptr;
        wl_current_entry = nullptr;
        wl_api_ver = 3;
        vorq_free_wl_buffer();
    }

    // Writes `bytes` as a file, reads it into `map` and returns the dump.
    std::string load(const std::string &bytes) {
        const std::string path = dir.file("wl.bin");
        write_file(path, bytes);
        return load_path(path);
    }
    std::string load_path(const std::string &path) {
        const std::string out = dir.file("dump.yaml");
        int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        vorq_read_whitelist_from_file2(&map, path.c_str(), fd);
        close(fd);
        return testutil::read_file(out);
    }
    // The stored entry pointer of `name`, or null.
    const unsigned char *entry(const char *name) {
        void *v = map_get_(tmap(&map), name);
        return v == nullptr ? nullptr : static_cast<const unsigned char *>(brp_load_ptr(v));
    }
    void select(const char *name) { wl_current_entry = entry(name); }
    static std::vector<uint32_t> u32s(const unsigned char *p, size_t n) {
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; i++) v[i] = brp_load_u32(p + 4 * i);
        return v;
    }

    scratch_dir dir;
    typed_map map{};
};

TEST(RulesWhitelistComp, OrdersDescendingForSortAndSearch) {
    struct row { uint32_t a, b; int want; };
    for (const row &r : {row{1, 2, 1}, row{2, 1, -1}, row{7, 7, 0}, row{0, 0xFFFFFFFFu, 1}, row{0xFFFFFFFFu, 0, -1}}) {
        EXPECT_EQ(vorq_wl_item_comp(&r.a, &r.b), r.want) << r.a << " vs " << r.b;
    }
    // At unaligned addresses too.
    unsigned char raw[9] = {};
    brp_store_u32(raw + 1, 5);
    brp_store_u32(raw + 5, 9);
    EXPECT_EQ(vorq_wl_item_comp(raw + 1, raw + 5), 1);
}

TEST_F(RulesWhitelist, Version3StoresSortedEntriesAndTheAllScriptsEntry) {
    const std::string dump = load(v3_file({
        {"/www/a.php", {3, 0, 9, 1}},
        {"/www/zero.php", {}},
        {"", {4, 8}},          // the all-scripts entry
        {"", {6}},             // a second one goes into the map under ""
        {"/www/a.php", {2}},   // the later entry of a name wins
    }));
    EXPECT_EQ(wl_api_ver, 3u);
    EXPECT_EQ(tmap(&map)->entry_count, 3u);
    const unsigned char *base = wl_buffer + 4;
    // Values point at the 32-slot array inside the buffer.
    EXPECT_EQ(entry("/www/a.php"), base + 4 * 4228 + 4100);
    EXPECT_EQ(entry("/www/zero.php"), base + 1 * 4228 + 4100);
    EXPECT_EQ(entry(""), base + 3 * 4228 + 4100);
    ASSERT_EQ(wl_global_entry, base + 2 * 4228 + 4100);
    // Nonempty entries are sorted descending, zeros last; also the one that
    // the later entry replaced in the map.
    std::vector<uint32_t> want_first(32, 0);
    want_first[0] = 9, want_first[1] = 3, want_first[2] = 1;
    EXPECT_EQ(u32s(base + 4100, 32), want_first);
    std::vector<uint32_t> want_global(32, 0);
    want_global[0] = 8, want_global[1] = 4;
    EXPECT_EQ(u32s(wl_global_entry, 32), want_global);
    // The dump shows file order, before sorting, zeros skipped.
    EXPECT_NE(dump.find("\"/www/a.php\":\n# rules padding ok ["), std::string::npos);
    EXPECT_NE(dump.find("]\n- 3\n- 9\n- 1\n\"/www/zero.php\": []\n\"\":\n"), std::string::npos) << dump;
}

TEST_F(RulesWhitelist, DumpNamesTheItemAddressAndItsAlignment) {
    // Items of the first entry at offset 4+2+3+1 = 10 (bad), of the second at
    // 14+2+5+1 = 22 (bad), of the third at 26+2+7+1 = 36 (ok).
    const std::string dump = load(v4_file({{"a", 3, {5}}, {"b", 5, {0}}, {"c", 7, {1, 2}}}));
    char want[512];
    std::snprintf(want, sizeof want,
                  "---\n# API_VER: 4\n\"a\":\n# rules bad padding warning [%p]\n- 5\n"
                  "\"b\":\n# rules bad padding warning [%p]\n- 0\n"
                  "\"c\":\n# rules padding ok [%p]\n- 1\n- 2\n...\n",
                  static_cast<void *>(wl_buffer + 10), static_cast<void *>(wl_buffer + 22),
                  static_cast<void *>(wl_buffer + 36));
    EXPECT_EQ(dump, want);
}

TEST_F(RulesWhitelist, Version3LookupFollowsCurrentThenAllScripts) {
    load(v3_file({{"all.php", {}}, {"some.php", {40, 5, 17}}, {"", {100, 0, 3}}}));
    struct row { const char *script; uint32_t rule; int want; };
    const row rows[] = {
        {"all.php", 1, 1}, {"all.php", 123456, 1},                     // all slots 0: every rule
        {"some.php", 5, 1}, {"some.php", 17, 1}, {"some.php", 40, 1},
        {"some.php", 6, 0}, {"some.php", 100, 1}, {"some.php", 3, 1},   // 100 and 3 for all scripts
        {nullptr, 100, 1}, {nullptr, 3, 1}, {nullptr, 5, 0},           // no current entry
        {"missing.php", 17, 0},
    };
    for (const row &r : rows) {
        wl_current_entry = nullptr;
        if (r.script) select(r.script);
        EXPECT_EQ(vorq_is_file_white_listed(r.rule), r.want) << (r.script ? r.script : "(none)") << " " << r.rule;
    }
}

TEST_F(RulesWhitelist, Version4LookupFollowsCurrentThenAllScripts) {
    load(v4_file({
        {"none.php", 9, {}},          // count 0: whitelists nothing of its own
        {"zero.php", 9, {0}},         // one item, 0: every rule
        {"odd.php", 8, {3, 30, 12}},  // items at an odd offset
        {"", 2, {50, 7}},
        {"", 1, {61}},                // second empty-named entry: under ""
    }));
    ASSERT_EQ(wl_api_ver, 4u);
    ASSERT_NE(wl_global_entry, nullptr);
    EXPECT_EQ(wl_global_entry[0], 2);
    ASSERT_NE(entry(""), nullptr);
    EXPECT_EQ(entry("")[0], 1);
    EXPECT_NE(reinterpret_cast<uintptr_t>(entry("odd.php") + 1) % 4, 0u);
    EXPECT_EQ(u32s(entry("odd.php") + 1, 3), (std::vector<uint32_t>{30, 12, 3}));
    struct row { const char *script; uint32_t rule; int want; };
    const row rows[] = {
        {"none.php", 1, 0}, {"none.php", 50, 1}, {"none.php", 7, 1},
        {"zero.php", 1, 1}, {"zero.php", 999, 1},
        {"odd.php", 3, 1}, {"odd.php", 12, 1}, {"odd.php", 30, 1}, {"odd.php", 4, 0}, {"odd.php", 50, 1},
        {"", 61, 1}, {"", 50, 1}, {"", 62, 0},
        {nullptr, 7, 1}, {nullptr, 61, 0},
    };
    for (const row &r : rows) {
        wl_current_entry = nullptr;
        if (r.script) select(r.script);
        EXPECT_EQ(vorq_is_file_white_listed(r.rule), r.want) << (r.script ? r.script : "(none)") << " " << r.rule;
    }
}

TEST_F(RulesWhitelist, NewReadClearsEntriesOfThePreviousRead) {
    load(v4_file({{"a.php", 6, {0}}, {"", 1, {8}}}));
    select("a.php");
    ASSERT_EQ(vorq_is_file_white_listed(1), 1);
    vorq_free_rules_whitelist(&map);
    EXPECT_EQ(wl_global_entry, nullptr);
    EXPECT_NE(wl_current_entry, nullptr);  // the free leaves the current entry
    load(v4_file({{"b.php", 6, {2}}, {"", 1, {9}}}));
    // The old current entry pointed at bytes that now hold another file.
    EXPECT_EQ(wl_current_entry, nullptr);
    EXPECT_EQ(vorq_is_file_white_listed(1), 0);
    EXPECT_EQ(vorq_is_file_white_listed(9), 1);  // the new all-scripts entry

    // Without a free in between, the new file's all-scripts entry still wins.
    map_deinit_(tmap(&map));
    map = typed_map{};
    load(v4_file({{"", 1, {11}}}));
    EXPECT_EQ(vorq_is_file_white_listed(9), 0);
    EXPECT_EQ(vorq_is_file_white_listed(11), 1);
}

TEST_F(RulesWhitelist, FreeRulesWhitelistSkipsNullAndZeroRecords) {
    load(v4_file({{"", 1, {8}}}));
    ASSERT_NE(wl_global_entry, nullptr);
    vorq_free_rules_whitelist(nullptr);
    typed_map zero{};
    vorq_free_rules_whitelist(&zero);
    EXPECT_NE(wl_global_entry, nullptr);  // neither touched the state

    load(v4_file({{"a.php", 6, {1}}, {"b.php", 6, {2}}}));
    ASSERT_EQ(tmap(&map)->entry_count, 2u);
    vorq_free_rules_whitelist(&map);
    const unsigned char z[sizeof map] = {};
    EXPECT_EQ(std::memcmp(&map, z, sizeof map), 0);
}

TEST_F(RulesWhitelist, BufferMovesToTheHeapAtItsSizeAndBack) {
    const unsigned char *home = wl_buffer;
    ASSERT_EQ(wl_buffer_size, 100000u);
    struct step { size_t size; bool heap; uint32_t capacity; };
    for (const step &s : {step{99999, false, 100000}, step{100000, true, 100000}, step{100001, true, 100001},
                          step{200, true, 100001}}) {
        vorq_free_rules_whitelist(&map);
        load(v4_file_of_size(s.size));
        EXPECT_EQ(wl_buffer != home, s.heap) << s.size;
        EXPECT_EQ(wl_buffer_size, s.capacity) << s.size;
        EXPECT_EQ(tmap(&map)->entry_count, 2u) << s.size;
        select("y");
        EXPECT_EQ(vorq_is_file_white_listed(2), 1) << s.size;
    }
    vorq_free_wl_buffer();
    EXPECT_EQ(wl_buffer, home);
    EXPECT_EQ(wl_buffer_size, 100000u);
    vorq_free_wl_buffer();  // a second call does nothing
    EXPECT_EQ(wl_buffer, home);
}

TEST_F(RulesWhitelist, FailedHeapAllocationLoadsNothing) {
    load(v4_file({{"keep.php", 9, {4}}}));
    select("keep.php");
    const unsigned char *home = wl_buffer;
    wl_api_ver = 3;  // a marker: the failed read must not set it
    wl_buffer_alloc = [](size_t) -> void * { return nullptr; };
    typed_map kept{};
    std::swap(map, kept);
    EXPECT_EQ(load(v4_file_of_size(100000)), "---\n...\n");
    EXPECT_EQ(tmap(&map)->entry_count, 0u);
    EXPECT_EQ(wl_api_ver, 3u);
    EXPECT_EQ(wl_buffer, home);
    EXPECT_EQ(wl_buffer_size, 100000u);
    // The previous buffer and its entries are still good.
    std::swap(map, kept);
    wl_api_ver = 4;
    EXPECT_NE(wl_current_entry, nullptr);
    EXPECT_EQ(vorq_is_file_white_listed(4), 1);
}

// A file that shrinks between its size and its read: the allocation hook,
// which runs between the two, cuts the file in half.
std::string g_shrink_path;
TEST_F(RulesWhitelist, ShortReadLoadsNothing) {
    g_shrink_path = dir.file("wl.bin");
    wl_buffer_alloc = [](size_t n) -> void * {
        EXPECT_EQ(truncate(g_shrink_path.c_str(), static_cast<off_t>(n / 2)), 0);
        return std::malloc(n);
    };
    wl_api_ver = 7;
    EXPECT_EQ(load(v4_file_of_size(100000)), "---\n...\n");
    EXPECT_EQ(tmap(&map)->entry_count, 0u);
    EXPECT_EQ(wl_api_ver, 7u);
}

TEST_F(RulesWhitelist, FilesThatCarryNoEntries) {
    struct row { const char *what; std::string bytes; std::string dump; uint32_t ver_after; };
    const std::string one_v3 = v3_file({{"a.php", {1}}});
    const row rows[] = {
        {"empty", "", "---\n...\n", 7},
        {"shorter than the version word", std::string("\x04\x00\x00", 3), "---\n...\n", 7},
        {"unknown version", le32(5) + std::string(64, '\1'), "---\n# API_VER: 5\n...\n", 5},
        {"version 3, one byte too many", one_v3 + "x", "---\n# API_VER: 3\n...\n", 3},
        {"version 3, one byte short", one_v3.substr(0, one_v3.size() - 1), "---\n# API_VER: 3\n...\n", 3},
        {"version 4, header only", le32(4), "---\n# API_VER: 4\n...\n", 4},
        {"version 4, one length byte", le32(4) + "\x03", "---\n# API_VER: 4\n...\n", 4},
        {"version 4, count 0 ends the file", v4_file({{"a.php", 6, {}}}), "---\n# API_VER: 4\n...\n", 4},
    };
    for (const row &r : rows) {
        reset();
        wl_api_ver = 7;
        EXPECT_EQ(load(r.bytes), r.dump) << r.what;
        EXPECT_EQ(tmap(&map)->entry_count, 0u) << r.what;
        EXPECT_EQ(wl_global_entry, nullptr) << r.what;
        EXPECT_EQ(wl_api_ver, r.ver_after) << r.what;
    }
}

TEST_F(RulesWhitelist, MissingFileChangesNothing) {
    load(v4_file({{"a.php", 6, {1}}}));
    const std::string before = load_path(dir.file("no-such-file"));
    EXPECT_EQ(before, "");
    EXPECT_EQ(vorq_read_whitelist_from_file2(&map, dir.file("no-such-file").c_str(), -1), 0);
    EXPECT_EQ(tmap(&map)->entry_count, 1u);
    EXPECT_EQ(wl_api_ver, 4u);
}

TEST_F(RulesWhitelist, NamesWithoutNulInTheirFieldAreSkipped) {
    // Version 3: a name filling all 4096 bytes; the neighbours are kept.
    std::string dump = load(v3_file({{"a.php", {1}}, {std::string(4096, 'n'), {2}}, {"c.php", {3}}}));
    EXPECT_EQ(tmap(&map)->entry_count, 2u);
    EXPECT_NE(entry("a.php"), nullptr);
    EXPECT_NE(entry("c.php"), nullptr);
    EXPECT_EQ(dump.find("nnnn"), std::string::npos);
    // Version 4: a declared length without NUL, and a length of 0; the walk
    // goes on after each.
    reset();
    dump = load(v4_file({{"abc", 3, {1}}, {"", 0, {2}}, {"d.php", 6, {4}}}));
    EXPECT_EQ(tmap(&map)->entry_count, 1u);
    EXPECT_NE(entry("d.php"), nullptr);
    EXPECT_EQ(wl_global_entry, nullptr);
    // As a quoted name: the dump also prints addresses, whose hex digits can spell "abc".
    EXPECT_EQ(dump.find("\"abc\""), std::string::npos);
}

// Every prefix of one good version-4 file, parsed from a heap block of exactly
// its size (so the sanitizer sees any read past it): the entries read are
// those that the layout says fit.
TEST_F(RulesWhitelist, Version4PrefixesReadOnlyWhatFits) {
    const std::vector<v4_entry> entries = {
        {"a.php", 6, {1, 2}}, {"b.php", 7, {}}, {"c.php", 9, {3}}, {"d.php", 6, {}}, {"e.php", 6, {5, 6, 7}},
    };
    const std::string good = v4_file(entries);
    for (size_t n = 4; n <= good.size(); n++) {
        size_t want = 0;
        for (size_t k = 0; k < entries.size(); k++) {
            const size_t count_at = v4_count_offset(entries, k);
            const size_t end = count_at + 1 + 4 * entries[k].items.size();
            // Read when its items fit and its count byte is not the last byte.
            if (end <= n && count_at + 1 < n) want++;
            else break;
        }
        std::vector<unsigned char> block(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        typed_map m{};
        vorq_parse_whitelist_data_ver4(block.data(), static_cast<uint32_t>(n), &m, -1);
        EXPECT_EQ(tmap(&m)->entry_count, want) << "prefix " << n;
        map_deinit_(tmap(&m));
    }
}

TEST_F(RulesWhitelist, Version4LyingCountsStopTheWalk) {
    // An entry claiming 255 items with only 3 behind it, and a name length
    // far past the end: the earlier entry stays, nothing past the block is read.
    struct row { const char *what; std::string tail; };
    const std::string first = v4_file({{"a.php", 6, {1}}});
    const row rows[] = {
        {"count past the end", le16(2) + std::string("b\0", 2) + "\xFF" + le32(1) + le32(2) + le32(3)},
        {"name past the end", le16(0xFFFF) + "abc"},
        {"name ends at the end", le16(4) + std::string("b\0\0\0", 4)},
    };
    for (const row &r : rows) {
        const std::string bytes = first + r.tail;
        std::vector<unsigned char> block(bytes.begin(), bytes.end());
        typed_map m{};
        vorq_parse_whitelist_data_ver4(block.data(), static_cast<uint32_t>(block.size()), &m, -1);
        EXPECT_EQ(tmap(&m)->entry_count, 1u) << r.what;
        EXPECT_NE(map_get_(tmap(&m), "a.php"), nullptr) << r.what;
        map_deinit_(tmap(&m));
    }
}

TEST_F(RulesWhitelist, ExportedTexts) {
    EXPECT_STREQ(STR_WL_INCOMPATIBLE, "error: incompatible rules whitelist file %lu\n");
    EXPECT_STREQ(STR_WL_CORRUPTED, "warning: rules whitelist file might be corrupted\n");
}

}  // namespace
