// Unit tests of the token walk over "rules.yaml": the whole-scalar number
// conversions, the depth-counted section tracker on the shapes a section can
// take, the replay of recorded tokens, and the report of a file that the
// scanner cannot read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "brp_alloc.h"
#include "name_tables.h"
#include "test_util.h"
#include "yaml_walk.h"

namespace {

TEST(YamlWalkConvert, ParseLongReadsTheWholeScalarInBaseZero) {
    struct row {
        const char *text;
        bool ok;
        int64_t want;
    };
    const row rows[] = {
        {"0x10", true, 16},
        {"010", true, 8},
        {"-42", true, -42},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"10 ", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        int64_t out = 12345;
        const int rc = parse_long(r.text, &out);
        if (r.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, r.want);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(out, 12345);  // untouched on failure
        }
    }
}

TEST(YamlWalkConvert, ParseUlongNegatesASignedTextAndRefusesOverflow) {
    struct row {
        const char *text;
        bool ok;
        uint64_t want;
    };
    const row rows[] = {
        {"0x10", true, 16},
        {"18446744073709551615", true, UINT64_MAX},
        {"-1", true, UINT64_MAX},
        {"-2", true, UINT64_MAX - 1},
        {"18446744073709551616", false, 0},
        {"1x", false, 0},
        {"", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        uint64_t out = 12345;
        const int rc = parse_ulong(r.text, &out);
        if (r.ok) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, r.want);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(out, 12345u);
        }
    }
}

// A scanner-error format is refused while compiling unless its conversions
// are the four arguments the walk passes, in their order.
static_assert(yaml_scan_format_ok("[0305] %s: YAML error at line %lu, column %lu: %s\n"));
static_assert(yaml_scan_format_ok("100%% %s:%lu:%lu: %s"));
static_assert(!yaml_scan_format_ok("%s:%d:%lu: %s"));       // line as int
static_assert(!yaml_scan_format_ok("%s:%lu:%lu"));          // problem missing
static_assert(!yaml_scan_format_ok("%s:%lu:%lu: %s %s"));   // one too many
static_assert(!yaml_scan_format_ok("%lu %s:%lu: %s"));      // order
static_assert(!yaml_scan_format_ok("%s:%lu:%lu: %5s"));     // width not passed

// Values seen while a depth-counted "preffix" section is on.
std::vector<std::string> section_values(const std::string &path) {
    yaml_walk w(path.c_str(), "init failed\n", "open failed\n", "%s:%lu:%lu: %s\n");
    depth_section section{"preffix"};
    std::vector<std::string> out;
    while (w.next()) {
        section.feed(w);
        if (section.on && w.is_value()) out.emplace_back(w.scalar());
    }
    return out;
}

TEST(YamlWalkSections, DepthCountedSectionFollowsTheShapeOfItsValue) {
    struct row {
        const char *what;
        const char *text;
        std::vector<std::string> want;
    };
    const row rows[] = {
        {"block sequence of mappings ends with the sequence", "preffix:\n  - a: [x, y]\n  - b: z\nafter: w\n",
         {"x", "y", "z"}},
        {"indentless sequence ends after its first entry", "preffix:\n- a: x\n- b: y\nafter: w\n", {"x"}},
        {"nested block sequence runs on into the document", "preffix:\n  - a:\n      - x\n  - b: y\nafter: w\n",
         {"x", "y", "w"}},
        {"flow mapping entry leaves the count above 0", "preffix:\n  - {a: x, b: y}\nafter: w\n", {"x", "y", "w"}},
        {"exact key, and a later listing switches it on again",
         "preffix:\n  - a: x\nPreffix:\n  - b: m\npreffix:\n  - c: y\n", {"x", "y"}},
        {"the key as a value does not switch it on", "name: preffix\nlist:\n  - a: x\n", {}},
    };
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testutil::write_file(path, r.text);
        EXPECT_EQ(section_values(path), r.want);
    }
}

TEST(YamlWalk, EmptyFileIsWalkedToItsEnd) {
    testutil::scratch_dir dir;
    std::vector<unsigned char> buf(1 << 16);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    for (const char *text : {"", "# only a comment\n"}) {
        SCOPED_TRACE(text);
        testutil::write_file(dir.file("rules.yaml"), text);
        typed_map func_dict{};
        EXPECT_EQ(make_transformators(dir.file("rules.yaml").c_str(), &func_dict, buf.data(), 0), 0);
        const uint32_t entries = func_dict.map.entry_count;  // packed: read by value
        EXPECT_EQ(entries, 0u);
    }
}

// A token as the makers see it: its type and its scalar's text (NUL bytes included).
using token_list = std::vector<std::pair<int, std::string>>;

token_list walk_tokens(yaml_walk &w) {
    token_list out;
    while (w.next()) out.emplace_back(w.type(), std::string(w.scalar(), w.scalar_length()));
    return out;
}

token_list walk_file(const std::string &path) {
    yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
    return walk_tokens(w);
}

// The reference: libyaml's scanner run directly over the bytes.
token_list fresh_scan(const std::string &text) {
    yaml_parser_t parser;
    EXPECT_TRUE(yaml_parser_initialize(&parser));
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    token_list out;
    for (bool end = false; !end;) {
        yaml_token_t t;
        if (!yaml_parser_scan(&parser, &t)) {
            ADD_FAILURE() << "scan error: " << parser.problem;
            break;
        }
        std::string scalar;
        if (t.type == YAML_SCALAR_TOKEN)
            scalar.assign(reinterpret_cast<const char *>(t.data.scalar.value), t.data.scalar.length);
        out.emplace_back(t.type, scalar);
        end = t.type == YAML_STREAM_END_TOKEN;
        yaml_token_delete(&t);
    }
    yaml_parser_delete(&parser);
    return out;
}

// Every kind of token and scalar a rule package holds, numbered so that the
// text runs well past the scanner's and stdio's read-ahead buffers.
std::string varied_yaml(int blocks) {
    std::string text = "%YAML 1.1\n---\n";
    for (int i = 0; i < blocks; ++i) {
        const std::string n = std::to_string(i);
        text += "k" + n + ":\n  - plain " + n + "\n  - 'single ''q'' " + n + "'\n  - \"esc\\0nul\\t" + n +
                "\"\n  - {a: [x" + n + ", y], b: }\n  - &a" + n + " anchored\n  - *a" + n + "\n  - |\n    lit " + n +
                "\n    line\n  - >-\n    folded " + n + "\n    text\n  - ''\n";
    }
    return text;
}

TEST(YamlWalkReplay, ReplayedTokensEqualAFreshScan) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    const std::string text = varied_yaml(2000);
    testutil::write_file(path, text);
    const token_list want = fresh_scan(text);
    ASSERT_GT(want.size(), 50000u);

    EXPECT_EQ(walk_file(path), want);  // scans and records
    // The second walk decides to replay at its first token; from then on it
    // no longer reads the file, so bytes changed in place behind it do not
    // reach it (a scanning walk reads them: they lie beyond its read-ahead).
    yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
    ASSERT_TRUE(w.next());
    token_list replayed{{w.type(), std::string(w.scalar(), w.scalar_length())}};
    {
        FILE *f = fopen(path.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, static_cast<long>(text.find("plain 1000")), SEEK_SET), 0);
        ASSERT_EQ(fwrite("PLAIN", 1, 5, f), 5u);
        ASSERT_EQ(fclose(f), 0);
    }
    const token_list rest = walk_tokens(w);
    replayed.insert(replayed.end(), rest.begin(), rest.end());
    EXPECT_EQ(replayed, want);
}

// A walk replays only a file whose bytes are the recorded ones: an edit that
// keeps the size, a shorter and a longer file are scanned again, and give the
// tokens of what is on disk now.
TEST(YamlWalkReplay, EditedFileIsScannedAgain) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    const std::string original = varied_yaml(20);
    std::string same_size = original;
    same_size[same_size.find("plain 7")] = 'P';
    struct row {
        const char *what;
        std::string text;
    };
    const row rows[] = {
        {"one byte changed, same size", same_size},
        {"cut short", original.substr(0, original.find("k9:"))},
        {"appended to", original + "extra: value\n"},
    };
    testutil::write_file(path, original);
    ASSERT_EQ(walk_file(path), fresh_scan(original));
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testutil::write_file(path, r.text);
        EXPECT_EQ(walk_file(path), fresh_scan(r.text));
    }
}

std::string regex_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The file is named with the line and column (both from 1) of the first
// offending character; the scanner's problem text follows. The alarm turns a
// walk that never ends into a failure instead of a hang.
TEST(YamlWalkDeathTest, UnreadableFileStopsTheBuildWithItsPosition) {
    struct row {
        const char *what;
        std::string text;
        unsigned line, column;
    };
    const row rows[] = {
        {"flow sequence cut short", "a: [b", 1, 4},
        {"flow end without start", "a: ]\n", 1, 4},
        {"mismatched flow end", "a:\n  - [b}\n", 2, 7},
        {"tab indentation", "a:\n  b: c\n\td: e\n", 3, 1},
        {"NUL and 0xFF bytes", std::string("a: b\nc: d\0\xff\n", 11), 2, 5},
        {"invalid UTF-8", "a: b\nc: \xff\n", 2, 4},
        {"unterminated quote", "key: 'unterminated", 1, 19},
    };
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    std::vector<unsigned char> buf(1 << 16);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testutil::write_file(path, r.text);
        typed_map func_dict{};
        const std::string want = "^\\[0300\\] " + regex_escape(path) + ": YAML error at line " + std::to_string(r.line) +
                                 ", column " + std::to_string(r.column) + ": [^\n]+\n$";
        EXPECT_EXIT(
            {
                alarm(10);
                make_transformators(path.c_str(), &func_dict, buf.data(), 0);
            },
            testing::ExitedWithCode(255), want);
    }
}

// Nesting of flow collections is bounded: the deepest allowed file is walked
// to its end, and the first level beyond the bound stops the walk at its
// position, also in a file deep enough to make an unbounded scan take
// minutes (the alarm turns that into a failure).
TEST(YamlWalkDeathTest, FlowNestingDeeperThanTheBoundIsRefusedAtItsPosition) {
    const size_t bound = YAML_MAX_FLOW_DEPTH;
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    auto nested = [](size_t depth, const char *open, const char *close) {
        std::string t = "a: ";
        for (size_t i = 0; i < depth; ++i) t += open;
        t += "x";
        for (size_t i = 0; i < depth; ++i) t += close;
        return t + "\n";
    };
    testutil::write_file(path, nested(bound, "[", "]"));
    const auto walk_all = [&] {
        alarm(10);
        yaml_walk w(path.c_str(), "init failed\n", "open failed\n", "%s:%lu:%lu: %s\n");
        while (w.next()) {
        }
    };
    walk_all();  // the bound itself is allowed

    struct row {
        const char *what;
        std::string text;
        unsigned line, column;
    };
    const row rows[] = {
        {"sequences one level too deep", nested(bound + 1, "[", "]"), 1, static_cast<unsigned>(4 + bound)},
        {"mappings one level too deep", nested(bound + 1, "{b: ", "}"), 1, static_cast<unsigned>(4 + 4 * bound)},
        {"on a later line", "b: c\n" + nested(bound + 1, "[", "]"), 2, static_cast<unsigned>(4 + bound)},
        {"40,000 levels", nested(40000, "[", "]"), 1, static_cast<unsigned>(4 + bound)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testutil::write_file(path, r.text);
        const std::string want = "^\\[0366\\] " + regex_escape(path) + ": YAML error at line " +
                                 std::to_string(r.line) + ", column " + std::to_string(r.column) +
                                 ": flow collections nested deeper than 256 levels\n$";
        EXPECT_EXIT(walk_all(), testing::ExitedWithCode(255), want);
    }
}

}  // namespace
