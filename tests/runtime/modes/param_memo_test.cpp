// The memo of parameter tests by text answers every rule as running PCRE
// does: the same calls played with the memo and without it give every rule
// the same verdict, on the JIT and on the interpreter, where texts come
// back across calls, differ from a remembered one in one byte (after an
// embedded NUL too), are longer than a slot holds, or reach a match limit,
// and where the load has more parameter tests than the memo has room for;
// and a new load over the same texts answers by its own rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "state.h"
#include "storage_check.h"
#include "stored_regex.h"

namespace {

// "p0042q": the text rule 42's expression matches (for `shift` 0).
std::string token(int j) {
    char b[16];
    std::snprintf(b, sizeof b, "p%04dq", j);
    return b;
}

// Expressions whose verdicts rest on PCRE's limits or verbs: the same text
// must get the same verdict at every call.
const char *const PROBES[] = {"(a+)+b", "(?:(a+)+b|a+c)", "(?:a|b)+x", "(*COMMIT)abc", "(a)?b\\1"};
constexpr int PROBE_COUNT = sizeof PROBES / sizeof PROBES[0];

// More parameter tests than the memo holds answers for: the probes, then
// token rules. Rule j's test matches token(j + shift) (a third of them in
// either case of its last letter). A rule whose test matched fails on its
// function list, one whose test missed at its parameter test: the trace
// shows each rule's verdict and the walk goes through every rule.
constexpr int TOKEN_RULES = static_cast<int>(VORQ_MEMO_PATTERNS) + 80;

std::string package_yaml(int shift) {
    std::string rules;
    for (int k = 0; k < PROBE_COUNT; ++k)
        rules += rt::rule(k + 1, "c:a", std::string("check_buf: 'r:") + PROBES[k] + "'\nfuncname: exec");
    for (int j = 1; j <= TOKEN_RULES; ++j) {
        std::string e = token(j + shift);
        if (j % 3 == 0) e = e.substr(0, 5) + "[qQ]";
        rules += rt::rule(1000 + j, "c:a", "check_buf: 'r:" + e + "'\nfuncname: exec");
    }
    return rt::yaml(rules);
}

// The verdict of every rule in one walk: 'h' its parameter test matched,
// '.' it missed, '?' anything else.
void note(const vorq_trace_step *s, void *user) {
    auto *out = static_cast<std::string *>(user);
    if (s->outcome == VORQ_TRACE_PRECHECK_FAILED && s->check == VORQ_CHECK_FUNCTION_NAME)
        *out += 'h';
    else if (s->outcome == VORQ_TRACE_SECONDARY_FAILED && s->check == VORQ_CHECK_BUF)
        *out += '.';
    else
        *out += '?';
}

// A walk over the parameter table as it stands.
std::string walk() {
    std::string out, queue = "a|";
    vorq_trace_set(note, &out);
    vorq_check_result r;
    vorq_check_chain(nullptr, &r, 0, "system", queue.data(), static_cast<int>(queue.size()), 0, 0);
    vorq_trace_set(nullptr, nullptr);
    return out;
}

std::string play(const std::vector<std::string> &params) {
    vorq_free_func_params_new();
    for (const std::string &p : params) vorq_add_func_param_new(p.data(), static_cast<int>(p.size()));
    vorq_set_cur_php_fname(nullptr, nullptr, 1);
    return walk();
}

std::vector<std::vector<std::string>> calls() {
    const std::string pad(184 - 6, 'z');
    std::string nul_a = token(11) + std::string(1, '\0') + token(12), nul_b = nul_a;
    nul_b.back() = 'r';
    std::string many;
    for (int j = 1; j <= 26; ++j) many += token(j) + " ";
    many.pop_back();  // 26 tokens, 181 bytes
    std::vector<std::vector<std::string>> out = {
        {"echo " + token(3) + " " + token(1302)},
        {"echo " + token(3) + " " + token(1302)},                 // the same text again
        {"echo " + token(3).substr(0, 5) + "r " + token(1302)},   // one byte apart
        {"echo " + token(6).substr(0, 5) + "Q", "echo " + token(6).substr(0, 5) + "q"},
        {many, "fine"},
        {"fine", many},                                           // the same texts at other places
        {pad + token(7)},                                         // 184 bytes: a slot holds it
        {"z" + pad + token(7)},                                   // 185
        {pad + token(7) + token(8)},                              // longer texts, the same first 184 bytes
        {pad + token(7) + token(9)},
        {nul_a, nul_b},
        {"", token(1)},
        {std::string(30, 'a'), std::string(28, 'a') + "c", "xyzabc", "ababx", "bab"},
        {token(1300), token(1359), token(1280 - 2)},              // numbers past the memo's room
    };
    // More texts of one length than the memo has sets, each matched by one
    // rule: many meet others in their set, and some push others out.
    for (int j = 1; j <= TOKEN_RULES; j += 10) {
        out.emplace_back();
        for (int k = j; k < j + 10 && k <= TOKEN_RULES; ++k) out.back().push_back("x" + token(k));
    }
    return out;
}

// Every call of calls() three times over, in order and then in reverse, on
// a fresh load of `pkg`: each walk's verdicts.
std::vector<std::string> play_all(const rt::package &pkg, bool memo, bool jit) {
    vorq_set_param_memo(memo);
    vorq_set_pattern_jit(jit, false);
    const vorq_copy_options o{pkg.storage().c_str(), nullptr};
    EXPECT_EQ(vorq_make_global_copy(&o), 0);
    const auto cs = calls();
    std::vector<std::string> out;
    for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < cs.size(); ++k) out.push_back(play(cs[round == 1 ? cs.size() - 1 - k : k]));
    vorq_free_global_copy();
    vorq_set_param_memo(true);
    vorq_set_pattern_jit(false, false);
    return out;
}

TEST(ParamMemo, RulesGetTheVerdictsOfRunningTheirPatterns) {
    const rt::installation inst;
    const rt::package pkg(package_yaml(0));
    for (bool jit : {false, true}) {
        const uint64_t before = vorq_param_memo_answers;
        const std::vector<std::string> want = play_all(pkg, false, jit);
        ASSERT_EQ(vorq_param_memo_answers, before) << "no memo, no answer from one";
        const std::vector<std::string> got = play_all(pkg, true, jit);
        // Every call after the first has texts an earlier one had.
        EXPECT_GT(vorq_param_memo_answers, before + 10u * TOKEN_RULES);
        ASSERT_EQ(got.size(), want.size());
        size_t hits = 0;
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(want[k].size(), static_cast<size_t>(PROBE_COUNT + TOKEN_RULES)) << want[k];
            EXPECT_EQ(want[k].find('?'), std::string::npos);
            for (size_t r = 0; r < want[k].size(); ++r) {
                hits += want[k][r] == 'h';
                EXPECT_EQ(got[k][r], want[k][r]) << "jit " << jit << ", walk " << k << ", rule at " << r;
            }
        }
        EXPECT_GT(hits, 3u * 40);  // the table has something to tell apart
    }
}

TEST(ParamMemo, ANewLoadAnswersByItsOwnRules) {
    const rt::installation inst;
    const rt::package first(package_yaml(0)), second(package_yaml(1));
    const std::vector<std::string> want = play_all(second, false, true);
    vorq_set_pattern_jit(true, false);
    const vorq_copy_options a{first.storage().c_str(), nullptr}, b{second.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&a), 0);
    const auto cs = calls();
    for (int round = 0; round < 2; ++round)
        for (const auto &c : cs) play(c);
    // Replaced under a call's parameter table, then the same texts.
    play(cs[0]);
    ASSERT_EQ(vorq_make_global_copy(&b), 0);
    EXPECT_EQ(walk(), want[0]) << "the table the load found";
    for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < cs.size(); ++k) {
            const size_t at = round == 1 ? cs.size() - 1 - k : k;
            EXPECT_EQ(play(cs[at]), want[round * cs.size() + k]) << "round " << round << ", call " << at;
        }
    vorq_free_global_copy();
    vorq_set_pattern_jit(false, false);
}

// Three texts of one call that meet in one set of two slots: the third
// takes the slot of the first while the walk goes on, and each rule after
// that must still test (and remember for) each parameter's own text. The
// texts after them are calls of one parameter each, which read what the
// walk over the three remembered.
TEST(ParamMemo, TextsOfOneCallThatMeetInASet) {
    std::vector<std::string> same_set;
    const std::string a = "x" + token(2) + " " + token(5);  // matched by rules 2 and 5
    const uint32_t set = vorq_param_memo_set(a.data(), static_cast<uint32_t>(a.size()));
    same_set.push_back(a);
    for (int n = 0; same_set.size() < 4 && n < 1000000; ++n) {
        const std::string t = "y" + std::to_string(n) + " " + token(n % 3 == 0 ? 4 : 7);
        if (vorq_param_memo_set(t.data(), static_cast<uint32_t>(t.size())) == set) same_set.push_back(t);
    }
    ASSERT_EQ(same_set.size(), 4u);
    const std::vector<std::vector<std::string>> cs = {
        {same_set[0], same_set[1], same_set[2]},
        {same_set[2]}, {same_set[1]}, {same_set[0]},
        {same_set[1], same_set[2], same_set[3], same_set[0]},
        {same_set[3]}, {same_set[2]}, {same_set[0]},
    };
    const rt::installation inst;
    const rt::package pkg(package_yaml(0));
    std::vector<std::string> want[2];
    for (bool memo : {false, true}) {
        vorq_set_param_memo(memo);
        const vorq_copy_options o{pkg.storage().c_str(), nullptr};
        ASSERT_EQ(vorq_make_global_copy(&o), 0);
        for (int round = 0; round < 2; ++round)
            for (const auto &c : cs) want[memo].push_back(play(c));
        vorq_free_global_copy();
    }
    vorq_set_param_memo(true);
    ASSERT_EQ(want[1].size(), want[0].size());
    for (size_t k = 0; k < want[0].size(); ++k) EXPECT_EQ(want[1][k], want[0][k]) << "call " << k % cs.size();
}

}  // namespace
