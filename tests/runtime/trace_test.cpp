// The traced walk of the call-time chain through the public header: every
// rule the walk reaches is told with why it did or did not fire, in walk
// order, on both walks (the index walk and, while per-rule timing is on,
// the full one); the queue text a judgement started from.
#include <cstring>
#include <filesystem>
#include <vector>

#include "harness.h"
#include "whitelist_writer.h"

namespace {

using rt::rule;

struct seen {
    uint32_t outcome;
    int64_t rule_id;
    uint32_t group_id;
    uint32_t check;
    std::string text;
    std::string fp_detection;
    uint32_t origin;
    std::string script;
    uint32_t upper_cased;
};

std::vector<seen> steps;

void record(const vorq_trace_step *s, void *user) {
    ASSERT_EQ(user, &steps);
    ASSERT_EQ(s->size, sizeof(vorq_trace_step));
    steps.push_back({s->outcome, s->rule_id, s->group_id, s->check, std::string(s->text, s->text_len),
                     s->fp_detection != nullptr ? s->fp_detection : "", s->origin,
                     s->script != nullptr ? s->script : "", s->upper_cased});
}

// Runs one call traced; the trace is switched off again before returning.
vorq_check_result traced(const rt::call &c, int32_t min_level = 0) {
    steps.clear();
    vorq_trace_set(record, &steps);
    const vorq_check_result r = rt::check(c, 0, min_level);
    vorq_trace_set(nullptr, nullptr);
    return r;
}

const std::string SCRIPT = "/var/www/shop/cart.php";

// One rule per way of not firing, in one group after a disabled one, then
// the rule that fires; the call is system("ls -la") from SCRIPT on "e|i|"
// with minimum level 2.
const char *const FP_FOR_SCRIPT =
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      fp_id: 1\n"
    "      filename: /var/www/shop/cart.php\n"
    "      detection: 'e\\|i\\|'\n"
    "      check_right: 'e|i|'\n"
    "      check_wrong: 'f|'\n";

std::string every_outcome_rules() {
    const std::string lv = "level: 3\n";
    return rule(21, "c:e", lv, 2) +                                        // group 2 is disabled
           rule(1, "c:e", "level: 1") +                                    // below the minimum
           rule(2, "c:e", lv + "target: before_execution_negative") +      // request-init
           rule(3, "c:x", lv) +                                            // first byte: index
           rule(4, "r:(", lv) +                                            // did not compile
           rule(5, "c:e", lv) +                                            // whitelisted for SCRIPT
           rule(6, "s:e|x|", lv) +                                         // detection does not match
           rule(7, "c:e", lv + "script_ext: 't:.phtml'") +                 // precheck: script name
           rule(8, "c:e", lv + "funcname: exec") +                         // precheck: function
           rule(15, "c:e", lv + "check_ext: .zip") +                       // precheck: parameter's end
           rule(16, "c:e", lv + "check_mail: 1") +                         // precheck: mail
           rule(9, "c:e", lv + "check_buf: 'r:wget'") +                    // secondary: check_buf
           rule(10, "c:e", lv + "file_op_name: 't:/var/www/'") +           // secondary: file_op_name
           rule(11, "c:e", lv + "file_op_content: 't:<?php'") +            // secondary: file_op_content
           rule(12, "c:e", lv) +                                           // false positive of SCRIPT
           rule(13, "c:e", lv + "check_fp: 0") +                           // fires
           rule(14, "c:e", lv + "check_fp: 0");                            // never reached
}

TEST(RuntimeTrace, EveryRuleTheWalkReachesIsToldWithItsOutcomeInOrder) {
    rt::installation inst;
    testutil::write_file(inst.path("rules_whitelist"), wltest::v4_file({{SCRIPT, 24, {5}}}));
    rt::package p(rt::yaml(every_outcome_rules(), rt::group(2, false) + rt::group(1, true), FP_FOR_SCRIPT));
    vorq_copy_options o{p.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&o), VORQ_LOADED);
    const rt::call call{"system", "e|i|", {"ls -la"}, SCRIPT};

    struct expected {
        int64_t id;
        uint32_t outcome;
        uint32_t check;
    };
    // The index walk passes over rule 3 (and rule 4, whose detection never
    // matches); the full walk tries them.
    const std::vector<expected> head = {{21, VORQ_TRACE_GROUP_DISABLED, 0},
                                        {1, VORQ_TRACE_LEVEL_BELOW, 0},
                                        {2, VORQ_TRACE_REQUEST_INIT, 0}};
    const std::vector<expected> indexed = {{3, VORQ_TRACE_INDEX_SKIPPED, 0}, {4, VORQ_TRACE_INDEX_SKIPPED, 0}};
    const std::vector<expected> full = {{3, VORQ_TRACE_NO_MATCH, 0}, {4, VORQ_TRACE_DETECTION_UNUSABLE, 0}};
    const std::vector<expected> tail = {{5, VORQ_TRACE_WHITELISTED, 0},
                                        {6, VORQ_TRACE_NO_MATCH, 0},
                                        {7, VORQ_TRACE_PRECHECK_FAILED, VORQ_CHECK_SCRIPT_EXT},
                                        {8, VORQ_TRACE_PRECHECK_FAILED, VORQ_CHECK_FUNCTION_NAME},
                                        {15, VORQ_TRACE_PRECHECK_FAILED, VORQ_CHECK_PARAMS_EXT},
                                        {16, VORQ_TRACE_PRECHECK_FAILED, VORQ_CHECK_MAIL},
                                        {9, VORQ_TRACE_SECONDARY_FAILED, VORQ_CHECK_BUF},
                                        {10, VORQ_TRACE_SECONDARY_FAILED, VORQ_CHECK_FILE_OP_NAME},
                                        {11, VORQ_TRACE_SECONDARY_FAILED, VORQ_CHECK_FILE_OP_CONTENT},
                                        {12, VORQ_TRACE_FALSE_POSITIVE, 0},
                                        {13, VORQ_TRACE_FIRED, 0}};
    for (int timing = 0; timing < 2; ++timing) {
        vorq_counter_saver_set_active(timing, timing);
        const vorq_check_result r = traced(call, 2);
        vorq_counter_saver_set_active(0, 0);
        EXPECT_EQ(r.rule_id, 13) << rt::describe(r);
        std::vector<expected> want = head;
        for (const expected &e : timing ? full : indexed) want.push_back(e);
        for (const expected &e : tail) want.push_back(e);
        ASSERT_EQ(steps.size(), want.size()) << "timing " << timing;
        for (size_t i = 0; i < want.size(); ++i) {
            const seen &s = steps[i];
            EXPECT_EQ(s.rule_id, want[i].id) << "step " << i << ", timing " << timing;
            EXPECT_EQ(s.outcome, want[i].outcome) << "rule " << s.rule_id << ", timing " << timing;
            EXPECT_EQ(s.check, want[i].check) << "rule " << s.rule_id;
            EXPECT_EQ(s.group_id, s.rule_id == 21 ? 2u : 1u) << "rule " << s.rule_id;
            EXPECT_EQ(s.origin, static_cast<uint32_t>(VORQ_TRACE_FROM_GROUP));
            // Rule 13 has no false-positive check: passing its tests, it
            // upper-cased the newest letter, and its step says so.
            EXPECT_EQ(s.text, s.rule_id == 13 ? "E|i|" : "e|i|") << "rule " << s.rule_id;
            EXPECT_EQ(s.upper_cased, s.rule_id == 13 ? 1u : 0u) << "rule " << s.rule_id;
        }
        EXPECT_EQ(steps[steps.size() - 2].fp_detection, "e\\|i\\|") << "the entry that matched";
    }
    // No trace asked: the callback is not called, the verdict is the same.
    steps.clear();
    EXPECT_EQ(rt::check(call, 0, 2).rule_id, 13);
    EXPECT_TRUE(steps.empty());
}

TEST(RuntimeTrace, PerScriptRulesAreToldWithTheNameOfTheirFile) {
    // The main storage has one rule that the call does not fire; the
    // per-script file of "*" holds two rules.
    testutil::scratch_dir sources;
    testutil::write_file(sources.file("rules.yaml"),
                         rt::yaml(rule(31, "c:f", "script: '*'") + rule(32, "c:e", "script: '*'")));
    const testutil::run_result made = testutil::run_make_storage({"mksbins", "rules.yaml"}, sources.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    rt::installation inst;
    const std::string dir = inst.path("phpzelta.compiled.rules/");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(sources.file("autorules.slist"), dir + "autorules.slist");
    const std::string star = testutil::script_rule_base("*") + ".srule";
    std::filesystem::copy_file(sources.file(star), dir + star);
    rt::package p(rt::yaml(rule(1, "s:e|x|")));
    vorq_copy_options o{p.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&o), VORQ_LOADED);

    const vorq_check_result r = traced({"system", "e|", {"id"}, "/var/www/a.php"});
    EXPECT_EQ(r.rule_id, 32);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].rule_id, 1);
    EXPECT_EQ(steps[0].outcome, static_cast<uint32_t>(VORQ_TRACE_NO_MATCH));
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(steps[i].rule_id, static_cast<int64_t>(30 + i));
        EXPECT_EQ(steps[i].origin, static_cast<uint32_t>(VORQ_TRACE_FROM_SCRIPT));
        EXPECT_EQ(steps[i].script, "*");
        EXPECT_EQ(steps[i].group_id, 0u);
    }
    EXPECT_EQ(steps[1].outcome, static_cast<uint32_t>(VORQ_TRACE_NO_MATCH));
    EXPECT_EQ(steps[2].outcome, static_cast<uint32_t>(VORQ_TRACE_FIRED));
}

TEST(RuntimeTrace, TheJudgedQueueIsTheTextTheWalkStartedFrom) {
    // Rule 1 turns the newest letter to upper case and fires.
    rt::loaded l(rt::yaml(rule(1, "c:e", "check_fp: 0")));
    vorq_queue_buffer_init(0);
    char out[16];
    vorq_free_func_params_new();
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), -1) << "nothing judged for this table";
    vorq_add_func_param_new("id", 2);
    vorq_queue_buffer_add('i');
    vorq_queue_buffer_add('e');
    vorq_check_result r;
    vorq_check_chain(nullptr, &r, 0, "system", vorq_queue_buffer_string(), vorq_queue_buffer_string_len(), 0, 0);
    ASSERT_EQ(r.rule_id, 1);
    EXPECT_EQ(std::string(vorq_queue_buffer_string()), "E|i|") << "the walk upper-cased the newest letter";
    ASSERT_EQ(vorq_judged_queue(out, sizeof out), 4);
    EXPECT_EQ(std::string(out, 4), "e|i|") << "the judged text, as it was before";
    EXPECT_EQ(vorq_judged_queue(out, 2), 4) << "a short buffer gets the head, the length is the whole";
    EXPECT_EQ(std::string(out, 2), "e|");
    EXPECT_EQ(vorq_judged_queue(nullptr, 0), 4);
    EXPECT_EQ(vorq_judged_queue(nullptr, 4), -1);

    vorq_queue_buffer_add('f');
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), -1) << "the queue changed since";
    vorq_check_chain(nullptr, &r, 0, "fopen", vorq_queue_buffer_string(), vorq_queue_buffer_string_len(), 0, 0);
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), 6);
    vorq_free_func_params_new();
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), -1) << "the table is being filled for another call";

    std::string own = "e|";
    vorq_check_chain(nullptr, &r, 0, "system", own.data(), 2, 0, 0);
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), -1) << "a text of the caller's is not read again";

    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/index.php");
    EXPECT_EQ(vorq_judged_queue(out, sizeof out), 0) << "the request-init chain judges the empty text";
    vorq_queue_buffer_init(0);
}

}  // namespace
