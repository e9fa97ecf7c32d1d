// make-patterndb as a user runs it: what it refuses (rule and field named),
// what --skip-untranslatable leaves out, where it writes, and that a failed
// build leaves the old database as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Builds small packages from string pieces, runs the make-patterndb binary in them as a child
// process and checks exit status, messages and the files left on disk. The first test walks a
// table in which each row spoils rule 7 in one way, then builds the same directory twice, without
// and with the flag. The second takes one directory through a good build, a blocked rename, a
// broken rules file and a bad argument. Its steps must keep that order, because later ones use
// files left by earlier ones.
const char *const HEAD =
    "preffix:\n  - e: [system, exec]\n  - f: [fopen, fopen_wrapped, fwrite]\n"
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: all\n      app_name_id: 0\n      enabled: yes\n"
    "  - group:\n      group_id: -1\n      group_name: wide\n      app_name_id: 0\n      enabled: yes\n";

// The caller's lines follow the default detection and group_id, so a field given again stands
// twice in the rule. Rows such as "group_id: -1" count on the later value being the one used.
std::string rule(int id, const std::string &fields, bool description = true) {
    std::string s = "  - rule:\n      id: " + std::to_string(id) + "\n";
    if (description) s += "      description: rule " + std::to_string(id) + "\n";
    s += "      detection: 'c:e'\n      group_id: 1\n";
    size_t at = 0;
    // Indents each line of `fields` by six spaces to sit inside the rule. On a last line without a
    // newline find() gives npos, and substr() shortens the huge length to what is left. Empty
    // `fields` adds nothing.
    while (at < fields.size()) {
        const size_t end = fields.find('\n', at);
        s += "      " + fields.substr(at, end - at) + "\n";
        at = end == std::string::npos ? fields.size() : end + 1;
    }
    return s;
}

testutil::run_result make_patterndb(const std::vector<std::string> &args, const std::string &cwd) {
    // The working directory decides which rules.yaml is read and where relative output names land.
    std::vector<std::string> argv{MAKE_PATTERNDB_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, cwd);
}

TEST(MakePatterndb, RefusesWhatItCannotExpressNamingRuleAndField) {
    struct row {
        const char *what;
        std::string fields;
        std::string sections;                    // added before "rules_group"
        std::vector<std::pair<std::string, std::string>> lists;
        std::string field;                       // named in the refusal
        bool description = true;
    };
    // Two false-positive scripts of which one ends with the other: the
    // lookup's binary search can miss the shorter one.
    const std::string fp = "fp_rules:\n  - fp_rule:\n      fp_id: 1\n      filename: /a.php\n      detection: 'e'\n"
                           "  - fp_rule:\n      fp_id: 2\n      filename: /x/a.php\n      detection: 'e'\n";
    // One that a danger-files rule's upper-cased queue ("E...") can meet.
    const std::string fp_upper = "fp_rules:\n  - fp_rule:\n      fp_id: 1\n      filename: /a.php\n      detection: '[eE]'\n";
    // `field` is the name the refusal must print, which need not be one the row wrote: "funcname:
    // system" alone expects check_fp, since rule 7 does not turn the global list off there.
    const std::vector<row> rows = {
        {"own false-positive list, one script an ending of another", "check_fp_list: 1, 2", fp, {}, "check_fp_list"},
        {"global false-positive list, one script an ending of another", "funcname: system", fp, {}, "check_fp"},
        {"script-negative target with an exclude list", "target: fpa_notblock_postitive_script_negative", "",
         {{"exclude_files_list", "/a.php\n"}}, "target"},
        {"request-init rule", "target: before_execution_negative", "", {}, "target"},
        {"danger files and a false positive on the upper-cased queue", "danger_files: up", fp_upper,
         {{"suspicious_files_list.up", "x.php\n"}}, "check_fp"},
        {"script expression matching an empty name", "script_ext: 'r:x*'", "", {}, "script_ext"},
        {"quoted run in a parameter expression", "check_buf: 'r:\\Qa)'", "", {}, "check_buf"},
        {"extended mode in file_op_name", "file_op_name: 'r:(?x) a # c'", "", {}, "file_op_name"},
        {"no description", "action: BLOCK", "", {}, "description", false},
        {"read-mode test on a second fopen function", "target: fpa_negative_only", "", {}, "target"},
        {"group id above 2^31 (written -1)", "group_id: -1", "", {}, "group_id"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testutil::scratch_dir d;
        // The extra sections go between the prefixes and the groups, so HEAD is cut at
        // "rules_group" and its first part is written out again. Rule 10 shares any fp_rules with
        // rule 7 but carries "check_fp: 0", and must stay translatable in each row.
        std::string yaml = "preffix:\n  - e: [system, exec]\n  - f: [fopen, fopen_wrapped, fwrite]\n" + r.sections +
                           std::string(HEAD).substr(std::string(HEAD).find("rules_group")) + "rules:\n" +
                           rule(10, "check_fp: 0") + rule(7, r.fields, r.description);
        testutil::write_file(d.file("rules.yaml"), yaml);
        for (const auto &[name, content] : r.lists) testutil::write_file(d.file(name), content);
        testutil::write_file(d.file(".rules.v2"), "old database");

        const testutil::run_result refused = make_patterndb({}, d.path());
        EXPECT_EQ(refused.status, 255);
        EXPECT_NE(refused.err.find("[0387] Rule 7: " + r.field + " cannot be translated"), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("[0388] 1 rules cannot be translated"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("Rule 10:"), std::string::npos) << "rule 10 is translatable";
        EXPECT_EQ(testutil::read_file(d.file(".rules.v2")), "old database");
        EXPECT_FALSE(fs::exists(d.file(".rules.v2.raw")));

        // Same directory and same inputs, so the flag alone makes the difference: rule 7 is
        // dropped, rule 10 is built and the old content is replaced.
        const testutil::run_result skipped = make_patterndb({"--skip-untranslatable"}, d.path());
        EXPECT_EQ(skipped.status, 0) << skipped.err;
        EXPECT_NE(skipped.out.find("for 1 of 2 rules (1 left out, 0 can never fire)"), std::string::npos)
            << skipped.out;
        // The explicit length 8 is needed because the expected bytes begin with a zero; without it
        // the string would come out empty.
        EXPECT_EQ(testutil::read_file(d.file(".rules.v2")).substr(0, 8), std::string("\x00\x36\x00\x36\x00\x36\x00\x36", 8));
    }
}

TEST(MakePatterndb, WritesWhereToldAndLeavesTheOldFileOnFailure) {
    testutil::scratch_dir d;
    // Rule 2 has an unclosed parenthesis. Unlike rule 7 above it is not refused: it counts as a
    // rule that can never fire, and the exit status stays 0.
    testutil::write_file(d.file("rules.yaml"), std::string(HEAD) + "rules:\n" + rule(1, "check_fp: 0") +
                                                   rule(2, "detection: 'r:('\ncheck_fp: 0"));
    fs::create_directories(d.file("out"));

    const testutil::run_result ok = make_patterndb({"-o", "out/db.v2"}, d.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Two functions under e and three under f give 2 + 3 = 5 entries, all from rule 1.
    EXPECT_EQ(ok.out, "[0394] out/db.v2: 5 detection entries for 1 of 2 rules (0 left out, 1 can never fire)\n")
        << "rule 1 in each of the five functions; rule 2's expression does not compile";
    EXPECT_TRUE(fs::exists(d.file("out/db.v2")));
    EXPECT_FALSE(fs::exists(d.file(".rules.v2")));

    // A directory in the way of the rename: the build fails, the directory stays, no temporary file.
    fs::create_directories(d.file("blocked/.rules.v2/x"));
    const testutil::run_result blocked = make_patterndb({"-o", "blocked/.rules.v2"}, d.path());
    EXPECT_EQ(blocked.status, 255);
    EXPECT_NE(blocked.err.find("[0392] Can't rename blocked/.rules.v2.raw to blocked/.rules.v2"), std::string::npos)
        << blocked.err;
    EXPECT_TRUE(fs::is_directory(d.file("blocked/.rules.v2/x")));
    EXPECT_FALSE(fs::exists(d.file("blocked/.rules.v2.raw")));

    // A broken "rules.yaml" stops the compiler's walk before anything is written.
    testutil::write_file(d.file("out/db.v2"), "old");
    // The open bracket makes this a YAML syntax error, not a rule that fails translation. "old"
    // has replaced the first run's database, so that any rewrite would show.
    testutil::write_file(d.file("rules.yaml"), std::string(HEAD) + "rules:\n  - rule: [\n");
    const testutil::run_result broken = make_patterndb({"-o", "out/db.v2"}, d.path());
    EXPECT_EQ(broken.status, 255);
    EXPECT_EQ(testutil::read_file(d.file("out/db.v2")), "old");

    // rules.yaml is still broken here, so an error text equal to the usage line alone shows that
    // the argument is refused before the rules are parsed.
    const testutil::run_result usage = make_patterndb({"mkbin"}, d.path());
    EXPECT_EQ(usage.status, 255);
    EXPECT_EQ(usage.err, "[0380] Usage: make-patterndb [-o FILE] [--skip-untranslatable] [--bits FILE] (unknown argument mkbin)\n");
}

}  // namespace
