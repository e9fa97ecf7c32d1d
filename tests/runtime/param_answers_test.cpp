// Rules that test the parameters with the same expression share its loaded
// pattern, and within one walk the first rule's answer serves the later
// ones: each rule must still see its own parameters (all of them, the first
// only with targets, one for the file operations), a new call's parameters,
// parameters changed in the middle of a walk, and a new load's patterns.
#include <string>
#include <vector>

#include "harness.h"

namespace {

using rt::call;
using rt::check;
using rt::rule;

int fired(const vorq_check_result &r) { return r.has_result ? static_cast<int>(r.rule_id) : 0; }

// Every rule below tests "evil" somewhere: rules 1 and 3 on parameters that
// a row leaves clean, so that a wrong answer carried over fires them or
// keeps rule 2 or 4 from firing.
TEST(RuntimeParamAnswers, RulesSharingAnExpressionEachTestTheirOwnParameters) {
    rt::loaded l(rt::yaml(rule(1, "c:a", "check_buf: 'r:evil'\ntarget: fpa_negative") +
                          rule(2, "c:a", "check_buf: 'r:evil'") +
                          rule(3, "c:b", "file_op_content: 'r:evil'") +
                          rule(4, "c:b", "file_op_name: 'r:evil'") +
                          rule(5, "c:c", "file_op_name: 'r:evil'") +
                          rule(6, "c:c", "check_buf: 'r:evil'")));
    ASSERT_EQ(l.rc, 0);
    struct row {
        const char *what;
        call c;
        int expect;
    } const rows[] = {
        {"targets test the first only, the next rule all", {"system", "a|", {"fine", "so evil"}, ""}, 2},
        {"targets, the first parameter", {"system", "a|", {"evil", "fine"}, ""}, 1},
        {"a new call with clean parameters of the same lengths", {"system", "a|", {"fine", "so good"}, ""}, 0},
        {"content is parameter 1, name parameter 0", {"symlink", "b|", {"evil", "fine"}, ""}, 4},
        {"content only", {"symlink", "b|", {"fine", "evil"}, ""}, 3},
        {"neither", {"symlink", "b|", {"fine", "good"}, ""}, 0},
        {"name missed, any parameter then", {"symlink", "c|", {"fine", "evil"}, ""}, 6},
        {"no parameters", {"symlink", "c|", {}, ""}, 0},
        {"one parameter, name", {"symlink", "c|", {"evil"}, ""}, 5},
    };
    // Twice over, so that each row follows a call with other answers.
    for (int round = 0; round < 2; ++round)
        for (const row &r : rows) EXPECT_EQ(fired(check(r.c)), r.expect) << r.what << ", round " << round;
}

// A trace callback that replaces the parameters at the first step: the
// later rule of the same walk must test the new ones.
struct swap_state {
    bool done = false;
};
void swap_params(const vorq_trace_step *, void *user) {
    auto *s = static_cast<swap_state *>(user);
    if (s->done) return;
    s->done = true;
    vorq_free_func_params_new();
    vorq_add_func_param_new("clean", 5);
}

TEST(RuntimeParamAnswers, ParametersChangedDuringAWalkAreTestedAgain) {
    // Rule 1 matches "evil" and then fails on its function list; rule 2
    // would fire on the answer rule 1 found.
    rt::loaded l(rt::yaml(rule(1, "c:a", "check_buf: 'r:evil'\nfuncname: exec") +
                          rule(2, "c:a", "check_buf: 'r:evil'")));
    ASSERT_EQ(l.rc, 0);
    swap_state s;
    vorq_trace_set(swap_params, &s);
    vorq_free_func_params_new();
    vorq_add_func_param_new("evil", 4);
    std::string queue = "a|";
    vorq_check_result res;
    vorq_check_chain(nullptr, &res, 0, "system", queue.data(), static_cast<int>(queue.size()), 0, 0);
    vorq_trace_set(nullptr, nullptr);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(fired(res), 0) << rt::describe(res);
    // Untraced, the same parameters fire rule 2.
    EXPECT_EQ(fired(check({"system", "a|", {"evil"}, ""})), 2);
}

TEST(RuntimeParamAnswers, ANewLoadAnswersWithItsOwnPatterns) {
    rt::loaded first(rt::yaml(rule(1, "c:a", "check_buf: 'r:evil'")));
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(fired(check({"system", "a|", {"evil"}, ""})), 1);
    // The same parameter table (no parameter added or cleared) under a
    // storage whose expression of the same length does not match it.
    const rt::package other(rt::yaml(rule(2, "c:a", "check_buf: 'r:good'") + rule(3, "c:a", "check_buf: 'r:evil'")));
    const vorq_copy_options o{other.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&o), 0);
    std::string queue = "a|";
    vorq_check_result res;
    vorq_check_chain(nullptr, &res, 0, "system", queue.data(), static_cast<int>(queue.size()), 0, 0);
    EXPECT_EQ(fired(res), 3) << rt::describe(res);
}

}  // namespace
