// Tests of the rule walk: what each field key stores in the rules copied into
// an area, the block-entry and script-map behaviour, danger files, private
// false-positive lists from the raw list, and the walk's messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "fp_lists.h"
#include "records.h"
#include "rev_ordered_set.h"
#include "rule_record.h"
#include "rule_walk.h"
#include "test_util.h"

namespace {

std::string text_of(const char *p) { return p != nullptr ? std::string(p) : std::string("<none>"); }

// Every key of a function map with its 32-bit value.
std::map<std::string, uint32_t> functions(typed_map *m) {
    // The copy goes into an ordered std::map, so a comparison with an expected map does not depend
    // on the order in which the cursor yields the keys.
    std::map<std::string, uint32_t> out;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(m), &cur)) out[key] = brp_load_u32(map_value_(&cur));
    return out;
}

// The address of entry i is worked out in bytes, i * sizeof(rule *), and read through brp_load_ptr
// rather than as slots[i], so the helper does not assume that the array is aligned for pointers.
rule *slot(rule **slots, int i) {
    return static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(slots) + size_t(i) * sizeof(rule *)));
}

// Detections of a chain of false-positive rules, front first.
std::vector<std::string> detections(rule *fp) {
    std::vector<std::string> out;
    for (; fp != nullptr; fp = fp->next) out.push_back(text_of(fp->detection));
    return out;
}

// The result is the name's index in the set, or a negative number when it is not there. For a
// private false-positive list the same index picks the name's chain in fp.rules, so tests must
// check it for >= 0 before they hand it to slot().
int find(const rev_ordered_set *set, const std::string &name) {
    return vorq_rev_ordered_find(set, name.c_str(), static_cast<uint32_t>(name.size()));
}

// A scratch directory that is the current directory while the test runs (the
// walk opens "rules.yaml" and the suspicious-file lists by relative name), an
// area to build into, and a raw false-positive list of the test's own: the
// process-wide list is set aside and put back afterwards.
class RuleWalk : public ::testing::Test {
protected:
    static constexpr size_t area_size = 4 << 20;
    // buf has to stay declared before area, because members are initialised in declaration order
    // and area takes its address from buf.data(). It must also never be resized: the area, the
    // rules stored in it and in_area() all rely on this one block.
    std::vector<unsigned char> buf = std::vector<unsigned char>(area_size);
    brp_area *area = buf.data();
    testutil::scratch_dir dir;
    std::string old_cwd;
    fp_raw *saved_head = nullptr;
    fp_raw *saved_tail = nullptr;

    // The area must be ready before a test calls build(), and the old directory has to be read
    // before chdir() or TearDown could not return to it. The ASSERT macros stop at the first
    // failed step, and the test body is then not run.
    void SetUp() override {
        ASSERT_EQ(brp_malloc_init2(area, area_size), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        saved_head = fp_raw_head;
        saved_tail = fp_raw_tail;
        // Head and tail are cleared together, so that entries appended by fill_raw_list() start a
        // list of their own and are not linked behind the saved one.
        fp_raw_head = fp_raw_tail = nullptr;
    }
    void TearDown() override {
        for (fp_raw *e = fp_raw_head; e != nullptr;) {
            // The link is read before the entry is freed, since e->next is gone afterwards.
            // Entries in this list are heap blocks, each with two heap strings; filename or
            // detection may be null (entries 5 and 6 of fp_section lack one), which free()
            // accepts.
            fp_raw *next = e->next;
            std::free(e->filename);
            std::free(e->detection);
            std::free(e);
            e = next;
        }
        fp_raw_head = saved_head;
        fp_raw_tail = saved_tail;
        // TearDown runs before the fixture's members are destroyed, so the process has left the
        // scratch directory by the time dir goes away.
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }

    static void write(const std::string &name, const std::string &text) { testutil::write_file(name, text); }

    // Fills the raw list from the "fp_rules" section of rules.yaml, as the
    // build does before the rule walk.
    void fill_raw_list() {
        // The list passed in is only a place for the call's direct result and is dropped. What the
        // tests use is the side effect on fp_raw_head and fp_raw_tail, which the rule walk
        // searches for check_fp_list.
        fp_rule_list list{};
        ASSERT_EQ(make_fp_list("rules.yaml", &list, area, 0), 0);
    }

    // The range is half open: the address just past the last byte of buf does not count as inside.
    // A null pointer fails too, so the check also proves that a pointer was set.
    bool in_area(const void *p) const {
        auto *b = static_cast<const unsigned char *>(p);
        return b >= buf.data() && b < buf.data() + buf.size();
    }

    // Walks rules.yaml into the area; the stored rules in list order.
    std::vector<rule *> build(const std::string &yaml) {
        // Each call overwrites rules.yaml in the scratch directory. The area is set up once per
        // test and is not reset here, so a test that loops over a table needs room in it for the
        // rules of all its rows.
        write("rules.yaml", yaml);
        std::vector<rule *> out;
        // The null third argument means that there is no script map, so rules with a script key
        // stay in the returned list as well. The vector holds pointers into the area, not copies.
        for (rule *r = make_detectors("rules.yaml", area, nullptr); r != nullptr; r = r->next) {
            EXPECT_TRUE(in_area(r));
            out.push_back(r);
        }
        return out;
    }
    // One rule with the given field lines (each indented for the rule's mapping).
    rule *build_one(const std::string &fields) {
        // The rule starts with id 1, so a row that gives its own id tests a repeated key. Six
        // spaces put each field line at the depth of that id. For "level: 1\nlevel: 2" the loop
        // cuts at 8, then at the end, 17, and stops with start at 18.
        std::string yaml = "rules:\n  - rule:\n      id: 1\n";
        size_t start = 0;
        while (start < fields.size()) {
            size_t end = fields.find('\n', start);
            // The last line has no newline of its own; without this, end would stay npos and end +
            // 1 would wrap to 0, so the loop would start again from the front.
            if (end == std::string::npos) end = fields.size();
            yaml += "      " + fields.substr(start, end - start) + "\n";
            start = end + 1;
        }
        const std::vector<rule *> rules = build(yaml);
        EXPECT_EQ(rules.size(), 1u) << yaml;
        // Null is returned when no rule was stored, so callers assert on the pointer before they
        // read a field.
        return rules.empty() ? nullptr : rules[0];
    }
};

// ---------------------------------------------------------------------------
// Field values
// ---------------------------------------------------------------------------

TEST_F(RuleWalk, DetectionKindsAndAnchoring) {
    struct row {
        const char *value;
        int kind;
        const char *detection;  // nullptr: none
        int rc;
        const char *string;     // literal prefix, nullptr: none
        char ch;
    };
    // A value without a kind prefix is taken as a pattern, and "^" is put in front unless it is
    // already there: "abc" and "r:^abc" both give "^abc", and an empty pattern gives just "^". A
    // pattern that does not compile keeps its text and reports -1. The quotes matter for 'r:' and
    // 'c:', where a plain YAML scalar could not end in a colon.
    const row rows[] = {
        {"'r:abc'", 0, "^abc", 1, nullptr, 0},
        {"abc", 0, "^abc", 1, nullptr, 0},
        {"'r:^abc'", 0, "^abc", 1, nullptr, 0},
        {"'r:'", 0, "^", 1, nullptr, 0},
        {"'r:a('", 0, "^a(", -1, nullptr, 0},
        {"'s:abc'", 1, nullptr, 0, "abc", 0},
        {"'c:x'", 2, nullptr, 0, nullptr, 'x'},
        {"'c:'", 2, nullptr, 0, nullptr, 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.value);
        rule *r = build_one(std::string("detection: ") + c.value);
        ASSERT_NE(r, nullptr);
        // The unary plus hands the macro a temporary value instead of a reference to the field
        // itself, and promotes small integers to int, so a char-sized field is printed as a number
        // when the check fails.
        EXPECT_EQ(+r->detection_kind, c.kind);
        EXPECT_EQ(text_of(r->detection), text_of(c.detection));
        EXPECT_EQ(+r->detection_rc, c.rc);
        EXPECT_EQ(text_of(r->detection_string), text_of(c.string));
        EXPECT_EQ(+r->detection_string_len, c.string ? std::strlen(c.string) : 0u);
        EXPECT_EQ(+r->detection_char, c.ch);
        // Only rc 1 comes with compiled code, which must lie in the area together with the rule.
        // Both 0 (no pattern compiled) and -1 (compilation failed) leave the code pointer null.
        if (c.rc == 1) {
            EXPECT_TRUE(in_area(r->detection_code));
            EXPECT_GT(+r->detection_code_size, 0u);
        } else {
            EXPECT_EQ(+r->detection_code, nullptr);
        }
    }
}

TEST_F(RuleWalk, SecondaryTestsNeedKindLetterAndColon) {
    struct row {
        const char *value;
        int kind;
        const char *text;
        int rc;
    };
    // The kinds are numbered differently from detection_kind: here 0 means unset, 1 a literal and
    // 2 a pattern, whereas a detection uses 0 for a pattern and 1 for a literal. At least one byte
    // has to follow the colon, so "r:" stores nothing although the same value is accepted as a
    // detection.
    const row rows[] = {
        {"'r:'", 0, nullptr, 0},   // two bytes: ignored
        {"'ab:c'", 0, nullptr, 0}, // ':' not second
        {"'t:abc'", 1, "abc", 0},
        {"'r:a('", 2, "a(", -1},
        {"'r:a+b'", 2, "a+b", 1},
    };
    // rule_re fields of a rule by their key.
    const std::map<std::string, std::function<const rule_re *(const rule *)>> fields = {
        {"check_buf", [](const rule *r) { return &r->check_buf; }},
        {"file_op_name", [](const rule *r) { return &r->file_op_name; }},
        {"file_op_content", [](const rule *r) { return &r->file_op_content; }},
    };
    // Each key is run against every row, so the three rule_re fields must behave alike, and a
    // value stored under the wrong key shows up in the inner loop over the other fields.
    for (const auto &[key, get] : fields) {
        for (const row &c : rows) {
            SCOPED_TRACE(key + ": " + c.value);
            rule *r = build_one(key + ": " + c.value);
            ASSERT_NE(r, nullptr);
            const rule_re *re = get(r);
            EXPECT_EQ(+re->kind, c.kind);
            EXPECT_EQ(text_of(re->text), text_of(c.text));
            EXPECT_EQ(+re->len, c.text ? std::strlen(c.text) : 0u);
            EXPECT_EQ(+re->rc, c.rc);
            EXPECT_EQ(re->code != nullptr, c.rc == 1);
            // The other two tests stay unset, and patterns get no "^".
            for (const auto &[other, get_other] : fields)
                if (other != key) {
                    EXPECT_EQ(+get_other(r)->kind, 0) << other;
                }
            EXPECT_EQ(+r->detection, nullptr);
        }
    }
    // script_ext follows the same rows but is kept in separate fields of the rule instead of a
    // rule_re, so it cannot go through the getter table above.
    for (const row &c : rows) {
        SCOPED_TRACE(std::string("script_ext: ") + c.value);
        rule *r = build_one(std::string("script_ext: ") + c.value);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(+r->script_ext_kind, c.kind);
        EXPECT_EQ(text_of(r->script_ext), text_of(c.text));
        EXPECT_EQ(+r->script_ext_len, c.text ? std::strlen(c.text) : 0u);
        EXPECT_EQ(+r->script_ext_rc, c.rc);
        EXPECT_EQ(r->script_ext_code != nullptr, c.rc == 1);
        EXPECT_EQ(+r->check_buf.kind, 0);
    }
}

TEST_F(RuleWalk, ScalarFields) {
    using getter = std::function<std::string(const rule *)>;
    // Every getter turns its field into a string, which lets one table hold expectations for
    // numbers, texts and combinations of several fields.
    const getter action = [](const rule *r) { return std::to_string(r->action); };
    const getter no_fp = [](const rule *r) { return std::to_string(r->no_fp_check); };
    const getter block = [](const rule *r) { return std::to_string(r->check_block); };
    const getter level = [](const rule *r) { return std::to_string(r->level); };
    const getter target = [](const rule *r) { return std::to_string(r->target); };
    struct row {
        // One or more field lines separated by "\n". Their order is part of the case, since
        // several keys depend on what an earlier line has stored.
        const char *fields;
        getter get;
        const char *expected;
    };
    // Action names are matched by case, and also inside a longer value: BLOCK_LOG gives LOG (0)
    // and KILL_BLOCK gives BLOCK (1), so LOG goes before BLOCK and BLOCK before KILL. A target
    // list adds up: 2 for fpa_negative and 8 for before_execution_negative make 10, and the
    // unknown name adds nothing. A flow sequence applies its items in turn, so [3, 4] leaves 4.
    // The id is unsigned 64-bit, hence -3 reads back as 2^64 - 3.
    const row rows[] = {
        {"action: LOG", action, "0"},
        {"action: BLOCK", action, "1"},
        {"action: KILL", action, "2"},
        {"action: BLOCK_LOG", action, "0"},
        {"action: KILL_BLOCK", action, "1"},
        {"action: kill", action, "4"},
        {"level: 1", action, "4"},  // no action key: none
        {"check_fp: no", no_fp, "1"},
        {"check_fp: false", no_fp, "1"},
        {"check_fp: yes", no_fp, "1"},
        {"check_fp: 0", no_fp, "1"},
        {"check_fp: 1", no_fp, "0"},
        {"check_block: yes", block, "1"},
        {"check_block: true", block, "1"},
        {"check_block: 1", block, "0"},
        {"check_block_excl: yes\ncheck_block: 1", block, "2"},
        {"check_block_excl: yes\ncheck_block: no", block, "0"},
        {"check_block_excl: yes\ncheck_block: 0", block, "0"},
        {"check_block: yes\ncheck_block_excl: yes", block, "2"},
        {"check_block_excl: yes\ncheck_block: yes", block, "1"},
        {"check_block: yes\ncheck_block_excl: no", block, "1"},
        {"level: 12abc", level, "12"},
        {"level: abc", level, "0"},
        {"level: 1\nlevel: 2", level, "2"},
        {"level: [3, 4]", level, "4"},
        {"level: 3\nbogus: 7", level, "3"},  // an unknown key takes the field away
        {"check_right: x\ncheck_wrong: y\nlevel: 5", level, "5"},
        {"target: 'fpa_negative, before_execution_negative,bogus'", target, "10"},
        {"target: fpa_notblock_postitive_script_negative", target, "1"},
        {"target: fpa_negative_only\ntarget: fpa_negative", target, "2"},
        {"target: FPA_NEGATIVE", target, "0"},
        {"check_mail: -7", [](const rule *r) { return std::to_string(r->check_mail); }, "-7"},
        {"group_id: 42", [](const rule *r) { return std::to_string(r->group_id); }, "42"},
        {"id: -3", [](const rule *r) { return std::to_string(r->id); }, "18446744073709551613"},
        {"check_ext: .php\ncheck_ext: .inc",
         [](const rule *r) { return text_of(r->check_ext) + "/" + std::to_string(r->check_ext_len); }, ".inc/4"},
        {"description: first\ndescription: second", [](const rule *r) { return text_of(r->description); }, "second"},
        // A later detection of another kind leaves the literal prefix in place.
        {"detection: 's:abc'\ndetection: 'r:x'",
         [](const rule *r) {
             // The expected "0^xabc" reads as kind 0, pattern "^x" and the prefix "abc" left from
             // the first line. Code that uses detection_string therefore has to look at
             // detection_kind first.
             return std::to_string(r->detection_kind) + text_of(r->detection) + text_of(r->detection_string);
         },
         "0^xabc"},
        {"detection: 'r:a'\ndetection: 'b'", [](const rule *r) { return text_of(r->detection); }, "^b"},
        {"check_buf: 'r:a'\ncheck_buf: 't:bc'",
         [](const rule *r) {
             // "1bc0-" stands for kind 1, text "bc", rc 0 and no code: a literal given after a
             // pattern must clear the result and the compiled code of that pattern.
             return std::to_string(r->check_buf.kind) + text_of(r->check_buf.text) + std::to_string(r->check_buf.rc) +
                    (r->check_buf.code == nullptr ? "-" : "+");
         },
         "1bc0-"},
        {"script_ext: 'r:a'\nscript_ext: 'r:b('",
         [](const rule *r) {
             // "b(-1-" stands for text "b(", rc -1 and no code. When the second pattern fails to
             // compile, the code of the first must not stay behind next to the new text.
             return text_of(r->script_ext) + std::to_string(r->script_ext_rc) + (r->script_ext_code == nullptr ? "-" : "+");
         },
         "b(-1-"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.fields);
        rule *r = build_one(c.fields);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(c.get(r), c.expected);
    }
}

TEST_F(RuleWalk, FunctionNamesEnterEachNameOnce) {
    struct row {
        const char *fields;
        std::map<std::string, uint32_t> expected;
    };
    // Names are split at commas and trimmed, and a second funcname line adds to the map instead of
    // replacing it. Pieces of no length are dropped, so ",,eval," gives only "eval"; a piece made
    // of a space is not empty before trimming, so " , " enters the name "" once.
    const row rows[] = {
        {"funcname: 'system, exec,system'", {{"system", 1}, {"exec", 1}}},
        {"funcname: system\nfuncname: ',,eval,'", {{"system", 1}, {"eval", 1}}},
        {"funcname: [fopen, include]", {{"fopen", 1}, {"include", 1}}},
        {"funcname: ' , '", {{"", 1}}},
        {"level: 1", {}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.fields);
        rule *r = build_one(c.fields);
        ASSERT_NE(r, nullptr);
        // The map exists even for a rule without any function names; has_functions, not a null
        // map, tells the two cases apart.
        ASSERT_NE(+r->function_map, nullptr);
        EXPECT_TRUE(in_area(r->function_map));
        EXPECT_EQ(functions(r->function_map), c.expected);
        EXPECT_EQ(+r->has_functions, c.expected.empty() ? 0 : 1);
    }
}

// ---------------------------------------------------------------------------
// The list and its block entries
// ---------------------------------------------------------------------------

TEST_F(RuleWalk, RulesAreStoredInFileOrder) {
    const std::vector<rule *> rules = build(
        "signs: 1\n"
        "rules:\n"
        "  - rule:\n      id: 10\n      funcname: a\n"
        "  - rule:\n      id: 20\n      script: x.php\n"  // no script map: stays in the list
        "  - rule:\n      id: 30\n      level: 3\n");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(+rules[0]->id, 10u);
    EXPECT_EQ(+rules[1]->id, 20u);
    EXPECT_EQ(+rules[2]->id, 30u);
    EXPECT_EQ(+rules[2]->level, 3);
    EXPECT_EQ(+rules[2]->next, nullptr);
}

TEST_F(RuleWalk, EmptyRulesSectionStoresNothing) {
    // The last text does have a block entry, but no "rules" key comes before it, so the entry
    // starts no rule.
    for (const char *yaml : {"rules:\n", "rules: []\n", "signs: 1\nrules:\n", "groups:\n  - a: [b]\n"}) {
        SCOPED_TRACE(yaml);
        EXPECT_TRUE(build(yaml).empty());
    }
}

// Every block entry after "rules" starts a rule: the entries of a field's block
// sequence and of a later section give empty rules, which take the values.
TEST_F(RuleWalk, LaterBlockEntriesStartEmptyRules) {
    // Three dashes give three rules. The first holds id 1, and "system" and "exec" each go to the
    // rule that their own dash opened, with funcname still the current field. The level line comes
    // after the end of the sequence and reaches none of them.
    std::vector<rule *> rules = build(
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "      funcname:\n"
        "        - system\n"
        "        - exec\n"
        "      level: 5\n");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(+rules[0]->id, 1u);
    EXPECT_TRUE(functions(rules[0]->function_map).empty());
    EXPECT_EQ((functions(rules[1]->function_map)), (std::map<std::string, uint32_t>{{"system", 1}}));
    EXPECT_EQ((functions(rules[2]->function_map)), (std::map<std::string, uint32_t>{{"exec", 1}}));
    for (rule *r : rules) EXPECT_EQ(+r->level, 0);  // after the sequence's end no rule is open
    for (size_t i = 1; i < rules.size(); ++i) {
        EXPECT_EQ(+rules[i]->id, 0u);
        EXPECT_EQ(+rules[i]->group_id, 0u);
        EXPECT_EQ(+rules[i]->action, RULE_ACTION_NONE);
    }

    // The two entries under the later section become rules of their own. Their action must be NONE
    // rather than LOG, which shows that a new rule starts from defaults and takes nothing over
    // from the rule before it.
    rules = build(
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "      action: LOG\n"
        "writeloggers:\n"
        "  - a\n"
        "  - b\n");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(+rules[0]->action, RULE_ACTION_LOG);
    for (size_t i = 1; i < rules.size(); ++i) {
        EXPECT_EQ(+rules[i]->id, 0u);
        EXPECT_EQ(+rules[i]->action, RULE_ACTION_NONE);
        ASSERT_NE(+rules[i]->function_map, nullptr);
        EXPECT_TRUE(functions(rules[i]->function_map).empty());
        EXPECT_EQ(+rules[i]->has_functions, 0);
    }
}

TEST_F(RuleWalk, ScriptRulesGoToTheMapNewestFirst) {
    write("rules.yaml",
          "rules:\n"
          "  - rule:\n      id: 1\n      script: a.php\n      funcname: f1\n"
          "  - rule:\n      id: 2\n      funcname: f2\n"
          "  - rule:\n      id: 3\n      script: a.php\n"
          "  - rule:\n      id: 4\n      script: b.php\n      script: c.php\n"  // given again: moves
          "  - rule:\n      id: 5\n      script: ''\n"                          // empty: not a script rule
          "  - rule:\n      id: 6\n      script: d.php\n      script: d.php\n");
    typed_map scripts{};
    // With a null area there is no stored list, so the call returns null, and rules 2 and 5, which
    // have no script, appear in neither result. The script rules belong to the caller, who
    // releases them below with free_rule().
    EXPECT_EQ(make_detectors("rules.yaml", nullptr, &scripts), nullptr);

    std::map<std::string, std::vector<uint64_t>> got;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(&scripts), &cur)) {
        auto *r = static_cast<rule *>(brp_load_ptr(map_value_(&cur)));
        for (; r != nullptr; r = r->next) got[key].push_back(r->id);
    }
    // Rule 3 comes before rule 1 because a new rule is put at the front of its script's chain.
    // Rule 4 was moved from b.php to c.php, and b.php must not remain as a key with an empty
    // chain. Rule 6 names d.php twice but is linked once; a second link to itself would make the
    // chain endless.
    const std::map<std::string, std::vector<uint64_t>> want{{"a.php", {3, 1}}, {"c.php", {4}}, {"d.php", {6}}};
    EXPECT_EQ(got, want);
    // The rules keep their fields (and are the caller's to release).
    cur = map_iter_();
    while (const char *key = map_next_(tmap(&scripts), &cur)) {
        // A map value holds the pointer to the first rule of the chain, read with brp_load_ptr;
        // the other rules hang off next.
        auto *r = static_cast<rule *>(brp_load_ptr(map_value_(&cur)));
        if (std::string(key) == "a.php" && r->next != nullptr) {
            EXPECT_EQ((functions(r->next->function_map)), (std::map<std::string, uint32_t>{{"f1", 1}}));
        }
        while (r != nullptr) {
            // The successor is taken before free_rule() gives up the rule that holds the link.
            rule *next = r->next;
            free_rule(r);
            r = next;
        }
    }
    // The map goes last, because the loop above still reads its keys and the chain heads from it.
    map_deinit_(tmap(&scripts));
}

// ---------------------------------------------------------------------------
// Danger files
// ---------------------------------------------------------------------------

TEST_F(RuleWalk, DangerFilesReduceAcrossFiles) {
    // Each item of danger_files is the suffix of a file name: "one" opens
    // suspicious_files_list.one in the current directory. The text after "#" in the second file
    // must not become part of the name.
    write("suspicious_files_list.one", "/var/www/x.php\nshell.php\n");
    write("suspicious_files_list.two", "/tmp/upload/shell.php\nother.php # note\n");
    const std::set<std::string> both{"/var/www/x.php", "shell.php", "other.php"};
    struct row {
        const char *fields;
        std::set<std::string> expected;
    };
    // Listed together, the two files are reduced as one set: "/tmp/upload/shell.php" is dropped
    // because the shorter "shell.php" already covers it, in whichever order the files come. With
    // two danger_files lines the later one replaces the set, so the long path survives there. An
    // item whose file does not exist adds no names and does not stop the walk.
    const row rows[] = {
        {"danger_files: 'one, two'", both},
        {"danger_files: 'two,one'", both},
        {"danger_files: 'missing, one'", {"/var/www/x.php", "shell.php"}},
        {"danger_files: one\ndanger_files: two", {"/tmp/upload/shell.php", "other.php"}},
        {"danger_files: one\ndanger_files: missing", {}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.fields);
        rule *r = build_one(c.fields);
        ASSERT_NE(r, nullptr);
        // The flag records that the key was given, not that names were found: the last row expects
        // 1 together with an empty set.
        EXPECT_EQ(+r->has_danger_files, 1);
        EXPECT_EQ(+r->danger_files.count, c.expected.size());
        for (const std::string &name : c.expected) EXPECT_GE(find(&r->danger_files, name), 0) << name;
        if (c.expected.count("shell.php") != 0) {
            EXPECT_LT(find(&r->danger_files, "/tmp/upload/shell.php"), 0);
        }
    }
    rule *r = build_one("level: 1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+r->has_danger_files, 0);
    EXPECT_EQ(+r->danger_files.count, 0u);
}

// ---------------------------------------------------------------------------
// Private false-positive lists
// ---------------------------------------------------------------------------

const char *const fp_section =
    "fp_rules:\n"
    "  - fp_rule:\n      fp_id: 1\n      filename: a.php\n      detection: x1\n      check_wrong: q\n"
    "  - fp_rule:\n      fp_id: 2\n      filename: a.php\n      detection: x2\n      check_wrong: q\n"
    "  - fp_rule:\n      fp_id: 3\n      filename: b.php\n      detection: y+\n      check_wrong: q\n"
    "  - fp_rule:\n      fp_id: 5\n      detection: z\n"
    "  - fp_rule:\n      fp_id: 6\n      filename: c.php\n      check_wrong: q\n"
    "  - fp_rule:\n      fp_id: 1\n      filename: later.php\n      detection: never\n      check_wrong: q\n";

TEST_F(RuleWalk, CheckFpListBuildsPrivateListsFromTheRawList) {
    write("rules.yaml", fp_section);
    fill_raw_list();
    fill_raw_list();  // a second pass repeats the entries; the first match is used
    const std::string head = std::string(fp_section) + "rules:\n  - rule:\n      id: 1\n      check_fp_list: ";

    // Items 1 and 2 share a.php, so two items make one file name with a chain of two rules. The
    // second entry with fp_id 1, for later.php, is never reached. The fp_rules entries before
    // "rules" start no rules, so the list still holds one.
    std::vector<rule *> rules = build(head + "'1, 2'\n");
    ASSERT_EQ(rules.size(), 1u);
    rule *r = rules[0];
    EXPECT_EQ(+r->fp.count, 2);
    EXPECT_EQ(+r->fp.files.count, 1u);
    ASSERT_EQ(find(&r->fp.files, "a.php"), 0);
    ASSERT_NE(+r->fp.rules, nullptr);
    EXPECT_TRUE(in_area(r->fp.rules));
    EXPECT_EQ(detections(slot(r->fp.rules, 0)), (std::vector<std::string>{"x2", "x1"}));
    // A null slot after the last name ends the array: one name means that slot 1 is null, and two
    // names further down mean that slot 2 is.
    EXPECT_EQ(slot(r->fp.rules, 1), nullptr);
    rule *fp = slot(r->fp.rules, 0);
    EXPECT_TRUE(in_area(fp));
    EXPECT_EQ(+fp->detection_rc, 1);
    EXPECT_TRUE(in_area(fp->detection_code));

    // Repeated identifiers count; each name's list holds its items, newest first.
    rules = build(head + "'3,1,3'\n");
    ASSERT_EQ(rules.size(), 1u);
    r = rules[0];
    EXPECT_EQ(+r->fp.count, 3);
    EXPECT_EQ(+r->fp.files.count, 2u);
    // The set decides the order of its names, so both indices are looked up instead of assumed.
    const int a = find(&r->fp.files, "a.php"), b = find(&r->fp.files, "b.php");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(detections(slot(r->fp.rules, a)), (std::vector<std::string>{"x1"}));
    EXPECT_EQ(detections(slot(r->fp.rules, b)), (std::vector<std::string>{"y+", "y+"}));
    EXPECT_EQ(slot(r->fp.rules, 2), nullptr);

    // An entry without a detection gives a rule that matches nothing.
    rules = build(head + "6\n");
    // Entry 6 has a file name but no detection. Its rule is still linked in, so the name is found,
    // and rc -1 with null code marks that there is no pattern to run.
    ASSERT_EQ(rules.size(), 1u);
    r = rules[0];
    ASSERT_EQ(find(&r->fp.files, "c.php"), 0);
    fp = slot(r->fp.rules, 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(+fp->detection, nullptr);
    EXPECT_EQ(+fp->detection_rc, -1);
    EXPECT_EQ(+fp->detection_code, nullptr);

    // Given twice: the later list replaces the earlier one.
    rules = build(head + "'1,2'\n      check_fp_list: 3\n");
    // The count is 1 and not 3, and a.php is gone from the set, so nothing of the first list is
    // carried into the second.
    ASSERT_EQ(rules.size(), 1u);
    r = rules[0];
    EXPECT_EQ(+r->fp.count, 1);
    EXPECT_EQ(find(&r->fp.files, "b.php"), 0);
    EXPECT_LT(find(&r->fp.files, "a.php"), 0);
    EXPECT_EQ(detections(slot(r->fp.rules, 0)), (std::vector<std::string>{"y+"}));
}

TEST_F(RuleWalk, CheckFpListMessages) {
    struct row {
        const char *items;
        bool fp_rules;  // whether the raw list is filled first
        const char *message;
    };
    // Each item is checked for being a positive number before the raw list is looked at: "0" gives
    // message 0021 even when that list is empty, while "1" then gives 0020. A good first item does
    // not help, as in "1,-1", and a blank item prints as nothing. For "2, 5" entry 5 has no file
    // name, hence "(null)", followed by the whole item text. The line break before "$" is part of
    // the expected message.
    const row rows[] = {
        {"0", true, R"(^\[0021\] Something wrong on functions list for rules creation\. Incorrect fp_rules list 0
$)"},
        {"'1,-1'", true, R"(^\[0021\] Something wrong on functions list for rules creation\. Incorrect fp_rules list -1
$)"},
        {"'1, ,2'", true, R"(^\[0021\] Something wrong on functions list for rules creation\. Incorrect fp_rules list 
$)"},
        {"0", false, R"(^\[0021\] Something wrong on functions list for rules creation\. Incorrect fp_rules list 0
$)"},
        {"99", true, R"(^\[0019\] Something wrong on functions list for rules creation\. Incorrect fp_rules list 99\. But fp not exists
$)"},
        {"1", false, R"(^\[0020\] Something wrong on functions list for rules creation\. Incorrect fp_rules list 1\. But fps not exists
$)"},
        {"'2, 5'", true, R"(^\[0023\] Something wrong with yaml generator\. Can't find info for \(null\), fp_rule 2, 5
$)"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.items);
        const std::string yaml =
            (c.fp_rules ? std::string(fp_section) : std::string()) + "rules:\n  - rule:\n      check_fp_list: " + c.items + "\n";
        write("rules.yaml", yaml);
        // The raw list is filled in the child only, so every row starts from an empty one.
        EXPECT_EXIT(
            {
                if (c.fp_rules) fill_raw_list();
                make_detectors("rules.yaml", area, nullptr);
            },
            testing::ExitedWithCode(255), c.message);
    }
}

// ---------------------------------------------------------------------------
// Opening, scanner errors, and the self-test walk
// ---------------------------------------------------------------------------

TEST_F(RuleWalk, OpenAndScannerMessages) {
    // These two checks have to come before the write below, as they need rules.yaml not to exist
    // yet. The message numbers, 0010 and 0029, tell which of the two walks failed to open it.
    EXPECT_EXIT(make_detectors("rules.yaml", area, nullptr), testing::ExitedWithCode(255),
                "^\\[0010\\] Failed to open file!\n$");
    EXPECT_EXIT(test_detectors("rules.yaml", nullptr, nullptr), testing::ExitedWithCode(255),
                "^\\[0029\\] Failed to open file!\n$");
    // "bad" is indented by five spaces, which matches no open mapping level, and its bracket is
    // never closed, so the scanner fails after a rule has already been started.
    write("rules.yaml", "rules:\n  - rule:\n      id: 1\n     bad: [x\n");
    EXPECT_EXIT(make_detectors("rules.yaml", area, nullptr), testing::ExitedWithCode(255),
                "^\\[0310\\] rules\\.yaml: YAML error at line [0-9]+, column [0-9]+: .+\n$");
    // The argument order differs between the walks: make_detectors takes the area second,
    // test_detectors takes the rule list second and the area third.
    EXPECT_EXIT(test_detectors("rules.yaml", nullptr, area), testing::ExitedWithCode(255),
                "^\\[0311\\] rules\\.yaml: YAML error at line [0-9]+, column [0-9]+: .+\n$");
}

TEST_F(RuleWalk, SelfTestAcceptsAnEditedSource) {
    const std::vector<rule *> rules = build("rules:\n  - rule:\n      id: 1\n      level: 2\n");
    ASSERT_EQ(rules.size(), 1u);
    // The new text differs from the stored rules in id, in the number of rules and in a detection
    // that does not compile. The self-test walk must return normally all the same; if it exited,
    // the test program would end here.
    write("rules.yaml", "rules:\n  - rule:\n      id: 7\n      detection: 'r:a('\n  - rule:\n      id: 8\n");
    test_detectors("rules.yaml", rules[0], area);
    // rules[0] still points at the rule that build() stored in the area, so these checks would
    // notice if the second walk had written the new id 7 into it or cleared its level.
    EXPECT_EQ(+rules[0]->id, 1u);  // nothing is changed
    EXPECT_EQ(+rules[0]->level, 2);
}

}  // namespace
