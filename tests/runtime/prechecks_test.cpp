// The secondary tests of a rule through the public header: script and
// parameter extensions, parameter expressions, file operations, function
// names, suspicious files, the mail heuristic, the malware directory with
// check_block rules, targets, false-positive lists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "harness.h"
#include "pd_writer.h"

namespace {

using rt::call;
using rt::check;
using rt::rule;

// Replaces the shared parameter list that the library entry points read. The old list is freed
// first, because adding appends and parameters of an earlier call would otherwise shift the
// indexes. Needed before entry points called directly, which take no parameters of their own.
void set_params(const std::vector<std::string> &params) {
    vorq_free_func_params_new();
    for (const std::string &p : params) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
}

struct case_row {
    const char *what;
    call c;
    int expect;  // rule id, 0 for none
};

// Runs each row through rt::check and folds "no result" into 0, which works because the rules in
// these tests are numbered from 1. A mismatch is reported with the row's label and doesn't stop
// the rows after it.
void run_rows(const std::vector<case_row> &rows) {
    for (const case_row &r : rows) {
        const vorq_check_result res = check(r.c);
        EXPECT_EQ(res.has_result ? res.rule_id : 0, r.expect) << r.what << ": " << rt::describe(res);
    }
}

TEST(RuntimePrechecks, ScriptAndParameterExtensions) {
    // Each rule has its own letter, and a row picks its rule by starting the buffer with that
    // letter: "a|" goes with c:a. An expected 0 therefore means that the rule's secondary test
    // refused the call, not that the buffer was foreign to it.
    rt::loaded l(rt::yaml(rule(1, "c:a", "script_ext: 't:.phtml'") + rule(2, "c:b", "script_ext: 'r:\\.php[57]$'") +
                          rule(3, "c:c", "check_ext: .php.suspected")));
    // Both forms of script_ext look at the current script, so an empty script name can't satisfy
    // them. The expression accepts old.php5 but not old.php6, as its class holds 5 and 7.
    // check_ext looks at the parameters instead: "/tmp/x.php.suspected.bak" contains the extension
    // but doesn't end with it, so rule 3 stays silent.
    run_rows({
        {"literal suffix", {"system", "a|", {"x"}, "/var/www/up/x.phtml"}, 1},
        {"other suffix", {"system", "a|", {"x"}, "/var/www/up/x.php"}, 0},
        {"no current script", {"system", "a|", {"x"}, ""}, 0},
        {"expression", {"system", "b|", {"x"}, "/var/www/old.php5"}, 2},
        {"expression misses", {"system", "b|", {"x"}, "/var/www/old.php6"}, 0},
        {"a parameter ends with it", {"system", "c|", {"a", "/tmp/x.php.suspected"}, ""}, 3},
        {"no parameter ends with it", {"system", "c|", {"/tmp/x.php.suspected.bak"}, ""}, 0},
        {"no parameters", {"system", "c|", {}, ""}, 0},
    });
}

TEST(RuntimePrechecks, ParameterExpressionsAndFileOperations) {
    // The "t:" and "r:" prefixes choose between a literal and an expression, and the two are
    // anchored differently for check_buf: the literal must start a parameter, the expression may
    // match inside one. Rule 3 adds a target, which narrows the test to parameter 0.
    rt::loaded l(rt::yaml(rule(1, "c:a", "check_buf: 'r:(wget|curl)\\s'") + rule(2, "c:b", "check_buf: 't:/tmp/'") +
                          rule(3, "c:c", "check_buf: 'r:wget'\ntarget: fpa_negative") +
                          rule(4, "c:d", "file_op_name: 't:/var/www/'") +
                          rule(5, "c:f", "file_op_content: 'r:<\\?php'") + rule(6, "c:g", "funcname: exec, system")));
    // The rows come in pairs that differ in one point, mostly the position of the matching text.
    // "/tmp/a" as parameter 1 fires rule 2, while "cat /tmp/a" has the literal in the middle and
    // doesn't. For the file operations the index is fixed: the name is read from parameter 0 and
    // the content from parameter 1, so swapping the two symlink arguments gives no result.
    run_rows({
        {"expression anywhere in any parameter", {"system", "a|", {"ls", "cd /; wget http://x"}, ""}, 1},
        {"expression nowhere", {"system", "a|", {"ls", "cat x"}, ""}, 0},
        {"no parameters", {"system", "a|", {}, ""}, 0},
        {"literal is a prefix", {"system", "b|", {"x", "/tmp/a"}, ""}, 2},
        {"literal elsewhere is not", {"system", "b|", {"cat /tmp/a"}, ""}, 0},
        {"with targets only parameter 0", {"system", "c|", {"wget x"}, ""}, 3},
        {"with targets parameter 1 is not tested", {"system", "c|", {"ls", "wget x"}, ""}, 0},
        {"file name is parameter 0", {"symlink", "d|", {"/var/www/a", "/etc/x"}, ""}, 4},
        {"file name as parameter 1 does not count", {"symlink", "d|", {"/etc/x", "/var/www/a"}, ""}, 0},
        {"content is parameter 1", {"file_put_contents", "f|", {"a.php", "<?php eval($x);"}, ""}, 5},
        {"content with one parameter", {"file_put_contents", "f|", {"<?php eval($x);"}, ""}, 0},
        {"function listed", {"exec", "g|", {"x"}, ""}, 6},
        {"function not listed", {"passthru", "g|", {"x"}, ""}, 0},
    });
}

TEST(RuntimePrechecks, SuspiciousFiles) {
    // The word after danger_files selects the list by the suffix of its name: "shells" goes with
    // suspicious_files_list.shells. That list has one entry per line, here a directory ending and
    // a file name.
    rt::loaded l(rt::yaml(rule(1, "c:i", "danger_files: shells")),
                 {{"suspicious_files_list.shells", "/uploads/\nc99.php\n"}});
    run_rows({
        {"ending of a parameter", {"include", "i|", {"/var/www/c99.php"}, ""}, 1},
        {"a directory ending", {"include", "i|", {"/var/www/uploads/"}, ""}, 1},
        {"not in the list", {"include", "i|", {"/var/www/index.php"}, ""}, 0},
        {"parameters of 4 bytes are not looked up", {"include", "i|", {"/up"}, ""}, 0},
    });
    // The first byte of the buffer is upper-cased when the rule fires.
    set_params({"/x/c99.php"});
    // The buffer has to be writable storage owned by the test, since the chain changes it in
    // place. The chain is called directly so that the buffer can be read back afterwards.
    std::string buf = "i|";
    vorq_check_result r;
    vorq_check_chain(nullptr, &r, 0, "include", buf.data(), 2, 0, 0);
    EXPECT_EQ(buf, "I|");
}

TEST(RuntimePrechecks, MailHeuristic) {
    // No parameter below starts with "never-tested", so check_buf could not pass. That the rule
    // still fires shows that check_mail leaves the other test out of the decision.
    rt::loaded l(rt::yaml(rule(1, "c:u", "check_mail: 1\ncheck_buf: 't:never-tested'")));
    // The position of the port depends on the function: parameter 1 for fsockopen and pfsockopen,
    // the text after the colon of parameter 0 for stream_socket_client, parameter 2 for
    // socket_connect. The whole port is compared, so "465" counts and "4650" doesn't. mail counts
    // without any parameter.
    struct row {
        const char *func;
        std::vector<std::string> params;
        int expect;
    } rows[] = {
        {"mail", {}, 1},
        {"fsockopen", {"smtp.example", "465"}, 1},
        {"fsockopen", {"smtp.example", "4650"}, 0},
        {"fsockopen", {"smtp.example", ""}, 0},
        {"fsockopen", {"smtp.example:25"}, 0},
        {"pfsockopen", {"smtp.example", "587"}, 1},
        {"stream_socket_client", {"smtp.example:587"}, 1},
        {"stream_socket_client", {"tcp://smtp.example:587"}, 0},
        {"stream_socket_client", {"smtp.example:80"}, 0},
        {"socket_connect", {"sock", "1.2.3.4", "25"}, 1},
        {"socket_connect", {"sock", "25"}, 0},
        {"curl_exec", {"smtp.example", "25"}, 0},
    };
    for (const row &r : rows) {
        // The heuristic receives just the function name and takes the parameters from the shared
        // list, so the list must be filled before the call.
        set_params(r.params);
        EXPECT_EQ(vorq_check_mail_heuristic(r.func), r.expect) << r.func << " " << r.params.size();
        // A check_mail rule is decided by the heuristic alone.
        EXPECT_EQ(check({r.func, "u|", r.params, ""}).rule_id, r.expect ? 1 : 0) << r.func;
    }
}

TEST(RuntimePrechecks, ReadModeOpen) {
    // The mode is parameter 1. "r" and "rb" count as read mode, while a "+" in either makes the
    // answer 0 because the file can then be written. The function name needn't be exactly "fopen":
    // "fopen_wrapper" is accepted too, "file" is not.
    struct row {
        const char *func;
        const char *mode;
        int expect;
    } rows[] = {{"fopen", "r", 1}, {"fopen", "rb", 1}, {"fopen", "rb+", 0}, {"fopen", "r+", 0},
                {"fopen", "w", 0}, {"fopen_wrapper", "r", 1}, {"file", "r", 0}};
    for (const row &r : rows) {
        set_params({"/etc/hosts", r.mode});
        EXPECT_EQ(vorq_target_wp_core_check_fopen(r.func), r.expect) << r.func << " " << r.mode;
    }
    // With the mode left out there is no parameter 1 to judge, and the open is not reported as
    // read mode, although PHP itself requires the argument.
    set_params({"/etc/hosts"});
    EXPECT_EQ(vorq_target_wp_core_check_fopen("fopen"), 0);
}

TEST(RuntimePrechecks, Targets) {
    // Parameters named in the exclude list change the verdict of rules with
    // targets; bit 2 wins over bits 1 and 4; bit 8 alone never fires here.
    rt::loaded l(rt::yaml(rule(1, "c:a", "target: fpa_negative") +
                          rule(2, "c:b", "target: fpa_notblock_postitive_script_negative") +
                          rule(3, "c:c", "target: fpa_negative_only") +
                          rule(4, "c:d", "target: fpa_negative, fpa_notblock_postitive_script_negative") +
                          rule(5, "c:f", "target: before_execution_negative")),
                 {{"exclude_files_list", "/var/www/trusted\n/wp-admin/upgrade.php\n"}});
    // Matches the second line of the exclude list by its end: the leading "/site" plays no part.
    const std::string excluded = "/site/wp-admin/upgrade.php";
    // For bit 1 an excluded parameter isn't enough when a script is set; the script must be
    // excluded as well. "/var/www/trusted/a.php" passes because its directory ends with a list
    // entry, while "/var/www/a.php" lets rule 2 fire. The "d|" row carries both bits and fires on
    // a read-mode open, which bit 1 alone would let pass.
    run_rows({
        {"bit 2, ordinary parameter", {"fopen", "a|", {"/tmp/x"}, ""}, 1},
        {"bit 2, excluded parameter", {"fopen", "a|", {excluded}, ""}, 0},
        {"bit 1, read-mode open", {"fopen", "b|", {"/tmp/x", "r"}, ""}, 0},
        {"bit 1, ordinary parameter", {"fopen", "b|", {"/tmp/x", "w"}, ""}, 2},
        {"bit 1, excluded parameter, no script", {"fopen", "b|", {excluded, "w"}, ""}, 0},
        {"bit 1, excluded parameter, ordinary script", {"fopen", "b|", {excluded, "w"}, "/var/www/a.php"}, 2},
        {"bit 1, excluded parameter, excluded script", {"fopen", "b|", {excluded, "w"}, "/var/www/trusted/a.php"}, 0},
        {"bit 4, read-mode open", {"fopen", "c|", {"/tmp/x", "rb"}, ""}, 0},
        {"bit 4, write", {"fopen", "c|", {"/tmp/x", "w"}, ""}, 3},
        {"bit 4, excluded parameter", {"fopen", "c|", {excluded, "w"}, ""}, 0},
        {"bits 2 and 1: bit 2 decides, a read-mode open passes", {"fopen", "d|", {"/tmp/x", "r"}, ""}, 4},
        {"bit 8: request-init only", {"fopen", "f|", {"/tmp/x"}, ""}, 0},
    });
    // The request-init chain's target: the script (or its directory) is not excluded.
    vorq_check_result r;
    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/a.php");
    EXPECT_EQ(r.rule_id, 5);
    // r still holds rule 5 from the call before, so an empty result here also shows that the chain
    // resets the result when nothing fires.
    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/trusted/a.php");
    EXPECT_EQ(r.has_result, 0u);
}

// The exclude-files set as the host asks it: by name, matched as the
// targets match (by the end of the path, or of its directory), answering
// as the root's set does through vorq_target_detection_by_map_reverse.
TEST(RuntimePrechecks, ScriptExcluded) {
    EXPECT_EQ(vorq_script_excluded("/var/www/trusted/a.php"), 0) << "nothing loaded";
    rt::loaded l(rt::yaml(rule(1, "c:e")), {{"exclude_files_list", "/var/www/trusted\n/wp-admin/upgrade.php\n"}});
    // The set is reached by a fixed byte offset into the root, so a change to the root's layout
    // before that field must be carried over to this number.
    const void *set = static_cast<const char *>(vorq_get_global_data()) + 2368;  // the root's exclude_files
    struct row {
        const char *name;
        int expect;
    } rows[] = {
        {"/site/wp-admin/upgrade.php", 1}, {"/var/www/trusted/a.php", 1}, {"/var/www/trusted", 1},
        {"/var/www/a.php", 0},             {"/wp-admin/upgrade.php.bak", 0}, {"", 0},
    };
    // The lookup by name and the lookup in the root's own set are compared on the same inputs, so
    // the two can't drift apart unnoticed.
    for (const row &r : rows) {
        EXPECT_EQ(vorq_script_excluded(r.name), r.expect) << r.name;
        EXPECT_EQ(vorq_script_excluded(r.name), vorq_target_detection_by_map_reverse(r.name, set)) << r.name;
    }
    EXPECT_EQ(vorq_script_excluded(nullptr), 0);
    // Releases the copy while l is still in scope, to show that the answer follows the copy in use
    // and isn't remembered from the lookups above.
    vorq_free_global_copy();
    EXPECT_EQ(vorq_script_excluded("/var/www/trusted/a.php"), 0) << "released";
    // A pattern database has no such set (its exclude list is a scan).
    vorq_pd_set_v2_database_paths("", "");
    pdw::publish(l.inst.path(".rules.v2"), pdw::write(pdw::database{}).bytes);
    // Asserted, together with the version, because the expected 0 would also come back with
    // nothing loaded and would then prove nothing about the pattern database.
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    ASSERT_EQ(vorq_get_database_version(), 1);
    EXPECT_EQ(vorq_script_excluded("/var/www/trusted/a.php"), 0) << "pattern database";
}

// A malware directory holding entries named by the SHA-256 of absolute paths.
struct malware_dir {
    testutil::scratch_dir dir;
    testutil::scratch_dir site;
    // Marks a path by creating an empty entry whose name is the hash of the path text; the content
    // of the marked file plays no part. The array holds the 64 hex digits of a SHA-256 and the
    // terminator.
    void mark(const std::string &absolute) const {
        char hex[65];
        vorq_get_sha256(absolute.c_str(), hex);
        testutil::write_file(dir.file(hex), "");
    }
};

TEST(RuntimePrechecks, MarkedFilesAndCheckBlockRules) {
    // All three rules list include and differ in what they add to the malware directory test: rule
    // 1 nothing, rule 2 an action, rule 3 a suspicious-file list. The buffers "i|", "j|" and "k|"
    // select them in turn.
    rt::loaded l(rt::yaml(rule(1, "c:i", "check_block: yes\nfuncname: include") +
                          rule(2, "c:j", "check_block_excl: yes\naction: BLOCK\nfuncname: include") +
                          rule(3, "c:k", "check_block_excl: yes\nfuncname: include\ndanger_files: up"),
                          "" /*one group*/),
                 {{"suspicious_files_list.up", "x.php\n"}});
    malware_dir m;
    const std::string bad = m.site.file("bad.php");
    const std::string link = m.site.file("innocent.php");
    testutil::write_file(bad, "<?php");
    ASSERT_EQ(symlink(bad.c_str(), link.c_str()), 0);
    m.mark(bad);
    // Just a path: no file is written there. It gives relative parameters their base directory and
    // serves as the unmarked file until it is marked further down.
    const std::string script = m.site.file("index.php");

    // Without a malware directory the inclusion precheck never passes.
    vorq_set_malware_directory_config(nullptr);
    // The same call fires rule 1 once the directory is configured, so the missing directory is the
    // sole reason for the empty result.
    EXPECT_EQ(check({"include", "i|", {bad}, script}).has_result, 0u);

    vorq_set_malware_directory_config(m.dir.path().c_str());
    // The link's own path has no entry, so its row can fire only by following the link to bad.php.
    // "bad.php" alone is joined to the directory of the script. Without a current script even the
    // absolute, marked path gives no result.
    run_rows({
        {"marked file", {"include", "i|", {bad}, script}, 1},
        {"relative to the script's directory", {"include", "i|", {"bad.php"}, script}, 1},
        {"a link whose target is marked", {"include", "i|", {link}, script}, 1},
        {"an unmarked file", {"include", "i|", {script}, script}, 0},
        {"function not listed", {"require", "i|", {bad}, script}, 0},
        {"no current script", {"include", "i|", {bad}, ""}, 0},
    });
    // check_block_excl with an action blocks through the exclusion rule.
    const vorq_check_result excl = check({"include", "j|", {bad}, script});
    EXPECT_EQ(excl.rule_id, 2);
    EXPECT_EQ(excl.block_mode, 2u);
    // Without an action the blocking mode stays what the action gave; and
    // the suspicious-file list has the last word.
    EXPECT_EQ(check({"include", "k|", {bad}, script}).has_result, 0u);
    const std::string up = m.site.path() + "/uploads/";
    std::filesystem::create_directories(up);
    testutil::write_file(up + "x.php", "");
    // The file now meets both conditions of rule 3: it is marked, and its path ends with the list
    // entry "x.php". The marked bad.php above met just the first and gave no result.
    m.mark(up + "x.php");
    const vorq_check_result k = check({"include", "k|", {up + "x.php"}, script});
    EXPECT_EQ(k.rule_id, 3);
    EXPECT_EQ(k.block_mode, 0u);

    // The request-init form: the script itself, never an "index.php".
    EXPECT_EQ(vorq_precheck_params_for_inclusion_rinit(bad.c_str()), 1);
    EXPECT_EQ(vorq_precheck_params_for_inclusion_rinit(link.c_str()), 1);
    m.mark(script);
    // index.php has an entry of its own by now, so the 0 comes from its name and not from a
    // missing mark.
    EXPECT_EQ(vorq_precheck_params_for_inclusion_rinit(script.c_str()), 0);
    EXPECT_EQ(vorq_precheck_params_for_inclusion_rinit(nullptr), 0);
    // An empty path switches the precheck off: bad.php is still marked and answered 1 a few lines
    // above.
    vorq_set_malware_directory_config("");
    EXPECT_EQ(vorq_precheck_params_for_inclusion_rinit(bad.c_str()), 0);
}

// A script finds its entry by the end of its path, and "***" is the list for scripts without one.
// The detection is an expression, hence the escaped bars; check_right is a buffer that it matches
// and check_wrong one that it doesn't. The detection 'A' stands for the empty buffer. Entry 5 is
// the one that a rule below names as its own list.
const char *const FP_SECTION =
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      fp_id: 1\n"
    "      filename: /app/cron.php\n"
    "      detection: 'e\\|i\\|'\n"
    "      check_right: 'e|i|'\n"
    "      check_wrong: 'f|'\n"
    "  - fp_rule:\n"
    "      fp_id: 2\n"
    "      filename: '***'\n"
    "      detection: 'e\\|f\\|'\n"
    "      check_right: 'e|f|'\n"
    "      check_wrong: 'i|'\n"
    "  - fp_rule:\n"
    "      fp_id: 3\n"
    "      filename: '***'\n"
    "      detection: 'A'\n"
    "      check_right: 'A'\n"
    "      check_wrong: 'B'\n"
    "  - fp_rule:\n"
    "      fp_id: 4\n"
    "      filename: /app/boot.php\n"
    "      detection: 'A'\n"
    "      check_right: 'A'\n"
    "      check_wrong: 'B'\n"
    "  - fp_rule:\n"
    "      fp_id: 5\n"
    "      filename: /app/own.php\n"
    "      detection: 'e\\|'\n"
    "      check_right: 'e|'\n"
    "      check_wrong: 'f|'\n";

TEST(RuntimePrechecks, FalsePositiveLists) {
    // Rule 2 names entry 5 as its list, so the other entries don't apply to it: "e|i|" from
    // cron.php is a false positive for rule 1 through entry 1, but still fires rule 2.
    rt::loaded l(rt::yaml(rule(1, "c:e", "funcname: system") + rule(2, "c:e", "funcname: exec\ncheck_fp_list: 5"), "",
                          FP_SECTION));
    struct row {
        const char *script;
        const char *buf;
        int wildcard;
        int expect;
    } rows[] = {
        {"/var/www/app/cron.php", "e|i|", 0, 1},  // the script's own entry
        {"/var/www/app/cron.php", "e|f|", 1, 0},  // its list alone decides: "***" is not consulted
        {"/var/www/other.php", "e|f|", 0, 0},     // no entry, no wildcard
        {"/var/www/other.php", "e|f|", 1, 1},     // no entry: the "***" list
        {"/var/www/other.php", "", 1, 0},         // "A" entries of "***" are skipped
        {"/var/www/app/boot.php", "", 0, 1},      // an "A" entry: the empty buffer
        {"/var/www/app/boot.php", "e|", 0, 0},
    };
    for (const row &r : rows) {
        // vorq_check_fp gets the buffer but no script, so the current script has to be set first;
        // it decides which list is searched.
        vorq_set_cur_php_fname(r.script, nullptr, 0);
        EXPECT_EQ(vorq_check_fp(r.buf, static_cast<int>(std::strlen(r.buf)), r.wildcard), r.expect)
            << r.script << " [" << r.buf << "] wildcard " << r.wildcard;
    }
    // The chain asks without the wildcard, with the rule's own list first.
    run_rows({
        {"global list entry of the script", {"system", "e|i|", {"x"}, "/var/www/app/cron.php"}, 0},
        {"global list, other buffer", {"system", "e|f|", {"x"}, "/var/www/app/cron.php"}, 1},
        {"no wildcard in the chain", {"system", "e|f|", {"x"}, "/var/www/other.php"}, 1},
        {"a rule's own list replaces the global one", {"exec", "e|i|", {"x"}, "/var/www/app/cron.php"}, 2},
        {"the own list's entry", {"exec", "e|", {"x"}, "/var/www/app/own.php"}, 0},
    });
}

TEST(RuntimePrechecks, RequestInitFalsePositiveOnTheEmptyBuffer) {
    rt::loaded l(rt::yaml(rule(1, "c:e", "target: before_execution_negative"), "", FP_SECTION));
    vorq_check_result r;
    // The script is given twice: as the current script, by which the false-positive entry is
    // found, and as the argument of the chain, which the target tests. Both must name the same
    // file.
    vorq_set_cur_php_fname("/var/www/index.php", nullptr, 0);
    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/index.php");
    // Entry 3 is an "A" entry under "***", yet the rule fires: the request-init chain doesn't fall
    // back to the wildcard list either.
    EXPECT_EQ(r.rule_id, 1);
    vorq_set_cur_php_fname("/var/www/app/boot.php", nullptr, 0);
    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/app/boot.php");
    EXPECT_EQ(r.has_result, 0u) << "the script's \"A\" entry marks the request-init case as a false positive";
}

TEST(RuntimePrechecks, MissingOrEmptyFile) {
    testutil::scratch_dir d;
    testutil::write_file(d.file("empty"), "");
    testutil::write_file(d.file("full"), "x");
    // Sets the base for the relative name tested last: "full" is then found beside index.php,
    // which itself needn't exist.
    vorq_set_cur_php_fname(d.file("index.php").c_str(), nullptr, 0);
    // 1 means that there is nothing to read: a null or empty name is answered like a missing file
    // or one of zero bytes. One byte of content is enough for 0.
    EXPECT_EQ(vorq_check_null_file_size(nullptr), 1);
    EXPECT_EQ(vorq_check_null_file_size(""), 1);
    EXPECT_EQ(vorq_check_null_file_size(d.file("missing").c_str()), 1);
    EXPECT_EQ(vorq_check_null_file_size(d.file("empty").c_str()), 1);
    EXPECT_EQ(vorq_check_null_file_size(d.file("full").c_str()), 0);
    EXPECT_EQ(vorq_check_null_file_size("full"), 0) << "relative to the script's directory";
}

}  // namespace
