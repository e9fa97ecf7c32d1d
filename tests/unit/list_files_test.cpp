// Tests of the black URL, params and RCE pattern list readers: line trimming
// and the 4096-byte line buffer, list masks, the compiled pattern chain, full
// areas, missing files, and that two passes store the same bytes.
#include <gtest/gtest.h>

#include <pcre.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "list_files.h"
#include "test_util.h"

namespace {

struct test_area {
    std::vector<unsigned char> buf;
    explicit test_area(size_t size = 1 << 20) : buf(size) { EXPECT_EQ(brp_malloc_init2(buf.data(), size), 0); }
    brp_area *get() { return buf.data(); }
};

// Every key of a map with its 32-bit value.
std::map<std::string, uint32_t> int_entries(typed_map *m) {
    std::map<std::string, uint32_t> out;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(m), &cur)) out[key] = brp_load_u32(map_value_(&cur));
    return out;
}

// ---------------------------------------------------------------------------
// Black URL list
// ---------------------------------------------------------------------------

struct black_url_case {
    const char *name;
    std::string content;
    std::map<std::string, uint32_t> expected;
};

TEST(ListBlackUrls, LinesBecomeEntriesWithValueOne) {
    const std::string a4095(4095, 'a');
    const black_url_case cases[] = {
        {"spaces around", "   example.com  \n", {{"example.com", 1}}},
        {"single character", "x\n", {{"x", 1}}},
        {"blank lines", "\n   \n\r\n \t \n", {}},
        {"hash is part of the entry", "a#b\n# c\n", {{"a#b", 1}, {"# c", 1}}},
        {"leading tab is kept", "\tevil.org\n", {{"\tevil.org", 1}}},
        {"trailing blanks of four kinds", "a \t\r\n", {{"a", 1}}},
        {"inner blanks are kept", "a b\n", {{"a b", 1}}},
        {"repeated entry", "dup\ndup\n", {{"dup", 1}}},
        {"last line without line feed", "one\ntwo", {{"one", 1}, {"two", 1}}},
        {"line longer than the buffer", std::string(5000, 'a') + "\n", {{a4095, 1}, {std::string(905, 'a'), 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::scratch_dir dir;
        testutil::write_file(dir.file("black_urls_list"), c.content);
        test_area area;
        typed_map map{};
        read_file_from_map(dir.file("black_urls_list").c_str(), &map, area.get());
        EXPECT_EQ(int_entries(&map), c.expected);
        EXPECT_EQ(map.map.entry_count, c.expected.size());
    }
}

TEST(ListBlackUrls, FullAreaEndsWithMessage0001) {
    testutil::scratch_dir dir;
    std::string content;
    for (int i = 0; i < 50; ++i) content += "host" + std::to_string(i) + ".example\n";
    testutil::write_file(dir.file("black_urls_list"), content);
    EXPECT_EXIT(
        {
            test_area area(400);
            typed_map map{};
            read_file_from_map(dir.file("black_urls_list").c_str(), &map, area.get());
            std::exit(0);
        },
        testing::ExitedWithCode(255), "^\\[0001\\] Something wrong on file or url init\n$");
}

// ---------------------------------------------------------------------------
// Params list
// ---------------------------------------------------------------------------

// A func_dict as the name tables leave it: "<letter>s0" per function.
struct func_dict_fixture {
    test_area area;
    typed_map dict{};
    func_dict_fixture() {
        for (const auto &[name, desc] : {std::pair{"fopen", "fs0"}, {"system", "es0"}, {"mail", "ms0"}})
            EXPECT_EQ(brp_map_set_(tmap(&dict), name, desc, static_cast<int32_t>(std::strlen(desc) + 1), area.get()),
                      0);
    }
    std::string desc(const char *name) {
        const void *v = map_get_(tmap(&dict), name);
        return v ? static_cast<const char *>(v) : "<absent>";
    }
};

TEST(ListParams, ListNamesSetTheFlagCharacter) {
    struct row {
        const char *content;
        const char *fopen, *system;
    };
    const row rows[] = {
        {"fopen:black_urls_list,rce_patterns_list\n", "fs6", "es0"},
        {"fopen:suspicious_files_list log_check_list\n", "fs9", "es0"},
        {"fopen: suspicious_files_list,black_urls_list,rce_patterns_list,log_check_list\n", "fs?", "es0"},
        {"fopen:log_check_list,black_urls_list\n", "fs:", "es0"},  // mask 10
        {"fopen\n", "fs0", "es0"},                                 // only a name
        {"fopen:\n", "fs0", "es0"},                                // no list
        {"fopen:black_urls_list\nfopen:rce_patterns_list\n", "fs4", "es0"},  // the last line wins
        {"   system black_urls_list\n", "fs0", "es2"},
        {"fopen:bogus,,black_urls_list\n", "fs2", "es0"},          // unknown and empty tokens
        {"fopen:::black_urls_list\r\n", "fs2", "es0"},             // colons are skipped
        {"fopen:black_urls_list\t\n", "fs0", "es0"},               // a tab does not end a token
        {"fopen:rce_patterns_list:log_check_list\n", "fs0", "es0"},  // a colon does not end one either
        {"fopen\tblack_urls_list\n", "fs0", "es0"},                // a tab does not end the name
        {":black_urls_list\n", "fs0", "es0"},                      // no name
        {"fopen:black_urls_list", "fs2", "es0"},                   // no line feed
        {"unknown:black_urls_list\nfopen rce_patterns_list\n", "fs4", "es0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.content);
        testutil::scratch_dir dir;
        testutil::write_file(dir.file("params_pattern_list"), r.content);
        func_dict_fixture f;
        read_file_params_from_map(dir.file("params_pattern_list").c_str(), &f.dict, f.area.get());
        EXPECT_EQ(f.desc("fopen"), r.fopen);
        EXPECT_EQ(f.desc("system"), r.system);
        EXPECT_EQ(f.desc("mail"), "ms0");
        EXPECT_EQ(f.desc("unknown"), "<absent>");
        EXPECT_EQ(f.dict.map.entry_count, 3u);
    }
}

TEST(ListParams, ShortDescriptorIsLeftWhole) {
    // A descriptor of two characters has no flag position: writing one would
    // overwrite its terminator.
    func_dict_fixture f;
    ASSERT_EQ(brp_map_set_(tmap(&f.dict), "odd", "ab", 3, f.area.get()), 0);
    const std::vector<unsigned char> before = f.area.buf;
    const char line[] = "odd:black_urls_list\n";
    EXPECT_EQ(add_params_value_item_map(line, sizeof line - 1, &f.dict, f.area.get()), 0);
    EXPECT_EQ(f.desc("odd"), "ab");
    EXPECT_EQ(f.area.buf, before);
}

// ---------------------------------------------------------------------------
// RCE pattern list
// ---------------------------------------------------------------------------

struct rce_view {
    std::string pattern;
    int32_t rc, log;
};

std::vector<rce_view> chain(const rce_pattern *r) {
    std::vector<rce_view> out;
    for (; r != nullptr; r = r->next) out.push_back({r->pattern, r->rc, r->log});
    return out;
}

bool operator==(const rce_view &a, const rce_view &b) {
    return a.pattern == b.pattern && a.rc == b.rc && a.log == b.log;
}
void PrintTo(const rce_view &v, std::ostream *os) { *os << "{" << v.pattern << ", rc " << v.rc << ", log " << v.log << "}"; }

TEST(ListRce, LinesBecomeAChainInFileOrder) {
    testutil::scratch_dir dir;
    testutil::write_file(dir.file("rce_patterns_list"),
                         "\n"                     // blank first line
                         "  a|log|abc \t\r\n"     // trimmed, log mode
                         "x|y|d+e\n"
                         "   \n"                  // blank line in the middle
                         "a|log|(unclosed\n"      // does not compile: stays in the chain
                         "plain\n"                // no bar: the whole line
                         "one|bar\n"              // one bar: the whole line
                         "a|log|b|c\n"            // further bars belong to the pattern
                         "a|LOG|q\n"              // the mode is compared exactly
                         "||\n");                 // empty pattern
    test_area area;
    const rce_pattern *head = read_file_from_storage(dir.file("rce_patterns_list").c_str(), area.get());
    const std::vector<rce_view> expected = {
        {"abc", 1, 1},   {"d+e", 1, 0},     {"(unclosed", -1, 1}, {"plain", 1, 0},
        {"one|bar", 1, 0}, {"b|c", 1, 1},   {"q", 1, 0},          {"", 1, 0},
    };
    EXPECT_EQ(chain(head), expected);
}

// A record's fields read into an aligned local: records in an area lie at
// any address, and the test macros take their arguments by reference.
struct rce_fields {
    const char *pattern;
    const unsigned char *code;
    uint64_t code_size;
    const unsigned char *study;
    uint64_t study_size;
    int32_t rc, log;
    const rce_pattern *next;
};
rce_fields fields_of(const rce_pattern *r) {
    return {r->pattern, r->code, r->code_size, r->study, r->study_size, r->rc, r->log, r->next};
}

TEST(ListRce, StoredCodeIsTheLibrarysFormAndMatches) {
    testutil::scratch_dir dir;
    testutil::write_file(dir.file("rce_patterns_list"), "m|log|ab+c\nm|n|.*\nm|n|(x\n");
    test_area area;
    const rce_pattern *head = read_file_from_storage(dir.file("rce_patterns_list").c_str(), area.get());
    ASSERT_NE(head, nullptr);
    const rce_fields r = fields_of(head);

    // The code copy is byte for byte what the library compiles.
    const char *err = nullptr;
    int off = 0;
    pcre *ref = pcre_compile("ab+c", 0, &err, &off, nullptr);
    ASSERT_NE(ref, nullptr);
    size_t ref_size = 0;
    ASSERT_EQ(pcre_fullinfo(ref, nullptr, PCRE_INFO_SIZE, &ref_size), 0);
    ASSERT_EQ(r.code_size, ref_size);
    EXPECT_EQ(std::memcmp(r.code, ref, ref_size), 0);
    pcre_extra *ref_extra = pcre_study(ref, 0, &err);
    size_t ref_study = 0;
    ASSERT_EQ(pcre_fullinfo(ref, ref_extra, PCRE_INFO_STUDYSIZE, &ref_study), 0);
    pcre_free_study(ref_extra);
    pcre_free(ref);

    // The study block: the flags word of the extra block, nothing that points
    // into this process.
    ASSERT_GT(ref_study, sizeof(unsigned long));
    ASSERT_EQ(r.study_size, ref_study);
    ASSERT_NE(r.study, nullptr);
    unsigned long flags = 0;
    std::memcpy(&flags, r.study, sizeof flags);
    EXPECT_EQ(flags, static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
    for (size_t i = sizeof flags; i < r.study_size; ++i) EXPECT_EQ(r.study[i], 0) << "byte " << i;

    // The stored block is usable as the run time uses it.
    pcre_extra stored{};
    std::memcpy(&stored, r.study, std::min(sizeof stored, static_cast<size_t>(r.study_size)));
    int ov[30];
    EXPECT_GT(pcre_exec(reinterpret_cast<const pcre *>(r.code), &stored, "abbbc", 5, 0,
                        PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30),
              0);
    EXPECT_LT(pcre_exec(reinterpret_cast<const pcre *>(r.code), &stored, "xabc", 4, 0,
                        PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30),
              0);

    // ".*" studies to nothing: code, no study block.
    ASSERT_NE(r.next, nullptr);
    const rce_fields any = fields_of(r.next);
    EXPECT_EQ(any.rc, 1);
    EXPECT_NE(any.code, nullptr);
    EXPECT_EQ(any.study, nullptr);
    EXPECT_EQ(any.study_size, 0u);

    // A pattern that does not compile: no code, no study.
    ASSERT_NE(any.next, nullptr);
    const rce_fields bad = fields_of(any.next);
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.code, nullptr);
    EXPECT_EQ(bad.code_size, 0u);
    EXPECT_EQ(bad.study, nullptr);
    EXPECT_EQ(bad.next, nullptr);
}

TEST(ListRce, AreaWithoutRoomGivesNoChain) {
    testutil::scratch_dir dir;
    std::string content;
    for (int i = 0; i < 40; ++i) content += "a|log|pattern" + std::to_string(i) + "\n";
    testutil::write_file(dir.file("rce_patterns_list"), content);
    test_area area(2000);
    EXPECT_EQ(read_file_from_storage(dir.file("rce_patterns_list").c_str(), area.get()), nullptr);

    // The record fits, its pattern text does not.
    test_area tiny(150);
    int out_of_room = 0;
    const std::string line = "a|log|" + std::string(60, 'p') + "\n";
    EXPECT_EQ(add_file_value_item_storage(nullptr, line.c_str(), line.size(), tiny.get(), &out_of_room), nullptr);
    EXPECT_EQ(out_of_room, 1);
}

// ---------------------------------------------------------------------------
// Missing files
// ---------------------------------------------------------------------------

TEST(ListMissingFiles, TargetsStayAsTheyWere) {
    testutil::scratch_dir dir;
    // A dangling symbolic link is as missing as an absent name.
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    for (const std::string &path : {dir.file("absent"), dir.file("dangling")}) {
        SCOPED_TRACE(path);
        func_dict_fixture f;
        const std::vector<unsigned char> before = f.area.buf;
        typed_map black{};
        read_file_from_map(path.c_str(), &black, f.area.get());
        read_file_params_from_map(path.c_str(), &f.dict, f.area.get());
        EXPECT_EQ(read_file_from_storage(path.c_str(), f.area.get()), nullptr);
        const typed_map zero{};
        EXPECT_EQ(std::memcmp(&black, &zero, sizeof zero), 0);
        EXPECT_EQ(f.area.buf, before);  // nothing allocated, no flag changed
    }
}

// ---------------------------------------------------------------------------
// Determinism: two passes over the same files store the same bytes
// ---------------------------------------------------------------------------

// A PCRE allocator that never hands out an address twice and fills every
// block with a varying byte, so that anything the readers copied from the
// library's heap that is not part of the pattern shows up as a difference.
std::vector<void *> *pcre_blocks = nullptr;
unsigned char pcre_fill = 0;
void *varying_malloc(size_t n) {
    void *p = std::malloc(n);
    if (p) std::memset(p, ++pcre_fill, n);
    pcre_blocks->push_back(p);
    return p;
}
void deferred_free(void *) {}

TEST(ListDeterminism, TwoPassesInOneBufferStoreTheSameBytes) {
    testutil::scratch_dir dir;
    testutil::write_file(dir.file("black_urls_list"), "evil.org\n  x \n\tbad\n");
    testutil::write_file(dir.file("params_pattern_list"), "fopen:black_urls_list,log_check_list\nsystem rce_patterns_list\n");
    testutil::write_file(dir.file("rce_patterns_list"), "a|log|ab+c\n\nb|x|[xy]z\nc|d|(bad\nplain.*\n");
    testutil::write_file(dir.file("exclude_files_list"), "a.php\n# c\nx/a.php\nb.txt\n");

    std::vector<void *> blocks;
    pcre_blocks = &blocks;
    void *(*old_malloc)(size_t) = pcre_malloc;
    void (*old_free)(void *) = pcre_free;
    pcre_malloc = varying_malloc;
    pcre_free = deferred_free;

    std::vector<unsigned char> buf(1 << 18);
    auto pass = [&] {
        std::memset(buf.data(), 0, buf.size());
        EXPECT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
        auto *g = static_cast<global_data *>(brp_calloc(buf.data(), 1, GLOBAL_DATA_SIZE));
        EXPECT_NE(g, nullptr);
        EXPECT_EQ(brp_map_set_(tmap(&g->func_dict), "fopen", "fs0", 4, buf.data()), 0);
        EXPECT_EQ(brp_map_set_(tmap(&g->func_dict), "system", "es0", 4, buf.data()), 0);
        read_file_from_map(dir.file("black_urls_list").c_str(), &g->black_urls, buf.data());
        read_file_params_from_map(dir.file("params_pattern_list").c_str(), &g->func_dict, buf.data());
        g->rce_patterns = read_file_from_storage(dir.file("rce_patterns_list").c_str(), buf.data());
        read_rev_ordered_set_from_file(dir.file("exclude_files_list").c_str(), &g->exclude_files, buf.data());
        const rce_pattern *chain_head = g->rce_patterns;
        const uint32_t excluded = g->exclude_files.count;
        EXPECT_NE(chain_head, nullptr);
        EXPECT_EQ(excluded, 2u);
        return buf;
    };
    const std::vector<unsigned char> first = pass();
    const std::vector<unsigned char> second = pass();

    pcre_malloc = old_malloc;
    pcre_free = old_free;
    for (void *p : blocks) std::free(p);
    pcre_blocks = nullptr;

    ASSERT_EQ(first.size(), second.size());
    size_t differing = 0;
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i] != second[i]) ++differing;
    EXPECT_EQ(differing, 0u);
}

// ---------------------------------------------------------------------------
// Scale
// ---------------------------------------------------------------------------

TEST(ListScale, HundredThousandBlackUrls) {
    testutil::scratch_dir dir;
    std::string content;
    for (int i = 0; i < 100000; ++i) content += "host" + std::to_string(i) + ".example.com\n";
    testutil::write_file(dir.file("black_urls_list"), content);
    test_area area(64u << 20);
    typed_map map{};
    const auto start = std::chrono::steady_clock::now();
    read_file_from_map(dir.file("black_urls_list").c_str(), &map, area.get());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(map.map.entry_count, 100000u);
    EXPECT_NE(map_get_(tmap(&map), "host99999.example.com"), nullptr);
    EXPECT_LT(seconds, 10.0);  // a hang guard, not a timing test
}

}  // namespace
