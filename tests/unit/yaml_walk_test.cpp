// Unit tests of the token walk over "rules.yaml": the whole-scalar number
// conversions, the depth-counted section tracker on the shapes a section can
// take, the replay of recorded tokens, and the report of a file that the
// scanner cannot read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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
    // reach it.
    yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
    ASSERT_TRUE(w.next());
    EXPECT_TRUE(w.replaying());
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

// A token as a maker sees it after next_key or next: its position in the
// stream is implied by the order, so the type, the text and the key flag.
struct seen_token {
    int type;
    std::string text;
    bool key_flag;
    bool operator==(const seen_token &) const = default;
};

// next_key(keys), then `follow` tokens by next(), until the walk ends;
// `replayed` tells whether the walk replayed a recording.
std::vector<seen_token> jump_walk(const std::string &path, std::initializer_list<const char *> keys, int follow,
                                  bool *replayed) {
    yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
    std::vector<seen_token> out;
    const auto take = [&] { out.push_back({w.type(), std::string(w.scalar(), w.scalar_length()), w.key_flag()}); };
    while (w.next_key(keys)) {
        *replayed = w.replaying();
        take();
        for (int i = 0; i < follow && w.next(); ++i) take();
    }
    return out;
}

// The same from a fresh scan: the first key scalar (key flag set) whose text
// equals one of the keys as strcmp compares them, else the stream end.
std::vector<seen_token> jump_reference(const token_list &all, const std::vector<const char *> &keys, int follow) {
    std::vector<bool> flag(all.size());
    bool key_flag = false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].first == YAML_KEY_TOKEN) key_flag = true;
        if (all[i].first == YAML_VALUE_TOKEN) key_flag = false;
        flag[i] = key_flag;
    }
    const auto matches = [&](size_t i) {
        if (all[i].first == YAML_STREAM_END_TOKEN) return true;
        if (all[i].first != YAML_SCALAR_TOKEN || !flag[i]) return false;
        for (const char *k : keys)
            if (std::strcmp(all[i].second.c_str(), k) == 0) return true;
        return false;
    };
    std::vector<seen_token> out;
    for (size_t i = 0; i < all.size();) {
        while (!matches(i)) ++i;
        for (size_t j = i; j < all.size() && j <= i + static_cast<size_t>(follow); ++j)
            out.push_back({all[j].first, all[j].second, flag[j]});
        i += static_cast<size_t>(follow) + 1;
    }
    return out;
}

// next_key takes exactly the tokens a full walk would reach at its keys, with
// the key flag a full walk would have there, both while scanning and when
// jumping through the recorded keys: keys at every depth, in flow mappings,
// with a NUL inside (compared up to it), as values (never taken), absent.
TEST(YamlWalkReplay, NextKeyTakesTheTokensAFullWalkReachesAtThoseKeys) {
    testutil::scratch_dir dir;
    std::string text = varied_yaml(30);
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        text += "sec:\n  - a" + n + ": [x, y]\n  - deep:\n      sec: inner " + n + "\n      other: sec\n" +
                "flow" + n + ": {sec: f" + n + ", sec: g, secx: h}\n\"sec\\0tail" + n + "\": nul " + n + "\nse: short\n";
    }
    const token_list all = fresh_scan(text);
    struct row {
        const char *what;
        std::vector<const char *> keys;
        int follow;
    };
    const row rows[] = {
        {"one key at every depth", {"sec"}, 0},
        {"one key, then the tokens after it", {"sec"}, 3},
        {"one key, then the tokens up to the next one", {"sec"}, 4},
        {"either of two keys", {"sec", "k7"}, 1},
        {"a text seen only as a value", {"plain 3"}, 0},
        {"a key that is not there", {"absent"}, 2},
        {"no key: straight to the end", {}, 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new name each time: the first walk scans (and records), the second replays.
        const std::string path = dir.file("walk" + std::to_string(n++) + ".yaml");
        testutil::write_file(path, text);
        const std::vector<seen_token> want = jump_reference(all, r.keys, r.follow);
        ASSERT_FALSE(want.empty());
        std::vector<seen_token> scanned, replayed;
        bool first_replays = true, second_replays = false;
        switch (r.keys.size()) {
            case 0:
                scanned = jump_walk(path, {}, r.follow, &first_replays);
                replayed = jump_walk(path, {}, r.follow, &second_replays);
                break;
            case 1:
                scanned = jump_walk(path, {r.keys[0]}, r.follow, &first_replays);
                replayed = jump_walk(path, {r.keys[0]}, r.follow, &second_replays);
                break;
            default:
                scanned = jump_walk(path, {r.keys[0], r.keys[1]}, r.follow, &first_replays);
                replayed = jump_walk(path, {r.keys[0], r.keys[1]}, r.follow, &second_replays);
                break;
        }
        EXPECT_FALSE(first_replays);
        EXPECT_TRUE(second_replays);
        EXPECT_EQ(scanned, want);
        EXPECT_EQ(replayed, want);
    }
}

// A recording made before any walk is what the first walk replays, and a
// file edited after it is scanned again.
TEST(YamlWalkReplay, PrerecordedFileIsReplayedUntilEdited) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    const std::string text = varied_yaml(200);
    testutil::write_file(path, text);
    yaml_walk::prerecord(path.c_str());
    {
        yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
        ASSERT_TRUE(w.next());
        EXPECT_TRUE(w.replaying());
        token_list replayed{{w.type(), std::string(w.scalar(), w.scalar_length())}};
        const token_list rest = walk_tokens(w);
        replayed.insert(replayed.end(), rest.begin(), rest.end());
        EXPECT_EQ(replayed, fresh_scan(text));
    }
    std::string edited = text;
    edited[edited.find("plain 100")] = 'P';
    testutil::write_file(path, edited);
    yaml_walk w(path.c_str(), "[test] init\n", "[test] open\n", "[test] %s %lu %lu %s\n");
    ASSERT_TRUE(w.next());
    EXPECT_FALSE(w.replaying());
    token_list scanned{{w.type(), std::string(w.scalar(), w.scalar_length())}};
    const token_list rest = walk_tokens(w);
    scanned.insert(scanned.end(), rest.begin(), rest.end());
    EXPECT_EQ(scanned, fresh_scan(edited));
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

// Prerecording is silent and never ends the process: a file that it cannot
// open or scan leaves the report to the first walk, whose message is then the
// whole of standard error.
TEST(YamlWalkDeathTest, PrerecordLeavesEveryFailureToTheFirstWalk) {
    struct row {
        const char *what;
        std::string text;  // empty: the path is a directory
        std::string message;
    };
    const row rows[] = {
        {"scanner error", "a: b\nc: \xff\n", "\\[0300\\] PATH: YAML error at line 2, column 4: [^\n]+\n"},
        {"unbalanced flow", "a: ]\n", "\\[0300\\] PATH: YAML error at line 1, column 4: [^\n]+\n"},
        {"nested too deep", "a: " + std::string(YAML_MAX_FLOW_DEPTH + 1, '['),
         "\\[0366\\] PATH: YAML error at line 1, column [0-9]+: [^\n]+\n"},
        {"not a regular file", "", "\\[0360\\] PATH is not a regular file[^\n]+\n"},
    };
    testutil::scratch_dir dir;
    std::vector<unsigned char> buf(1 << 16);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = dir.file("case" + std::to_string(n++));
        if (r.text.empty())
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            testutil::write_file(path, r.text);
        std::string want = "^" + r.message + "$";
        want.replace(want.find("PATH"), 4, regex_escape(path));
        typed_map func_dict{};
        EXPECT_EXIT(
            {
                alarm(10);
                yaml_walk::prerecord(path.c_str());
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
