// Verdicts of the patterns loaded for PCRE's JIT (compiled on first use or
// at load) against those of the interpreter alone, as earlier releases ran
// them: the rule set corpus's expressions on its payloads in both uses (a
// detection, matched from the queue's first byte, and a parameter
// expression, matched anywhere), and the patterns whose verdict PCRE's
// start-up optimisations or the interpreter's limits could change; and the
// same for the pattern database's PCRE confirmations (compiled blocks of
// the file, matched from a parameter's first byte).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "harness.h"
#include "pattern_db_state.h"
#include "pcre_block.h"
#include "pd_writer.h"
#include "storage_check.h"
#include "stored_regex.h"

namespace {

const char *const CORPUS = corpus::DIR;

struct mode {
    const char *name;
    bool jit, at_load;
};
const mode INTERPRETED{"interpreted", false, false};
const mode JIT_MODES[] = {{"JIT on first use", true, false}, {"JIT at load", true, true}};

// Loads the package of `yaml` with patterns compiled for `m`, runs `calls`
// (each returns its verdict) and restores the default.
std::vector<int> verdicts(const rt::package &pkg, const mode &m, const std::function<void(std::vector<int> &)> &calls) {
    vorq_set_pattern_jit(m.jit, m.at_load);
    const vorq_copy_options o{pkg.storage().c_str(), nullptr};
    std::vector<int> out;
    EXPECT_EQ(vorq_make_global_copy(&o), 0) << m.name;
    calls(out);
    vorq_free_global_copy();
    vorq_set_pattern_jit(true, false);
    return out;
}

std::vector<std::string> corpus_regexes(bool quoted = true) { return corpus::regexes(quoted); }

std::vector<std::string> corpus_payloads() {
    std::vector<std::string> out;
    for (const char *name : {"payloads-decoded.txt", "benign-decoded.txt"}) {
        std::ifstream in(std::string(CORPUS) + "/" + name);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l.substr(0, 1000));
    }
    return out;
}

// Every corpus expression as a detection (group 2i+1, tried on the payload
// as queue) and as a parameter expression (group 2i+2, on the payload as
// parameter); each group is disabled and asked for by the call, so every
// call tries exactly one rule and every verdict is seen.
TEST(PatternModes, CorpusExpressionsOnItsPayloadsGiveTheInterpretersVerdicts) {
    const std::vector<std::string> regexes = corpus_regexes();
    std::vector<std::string> payloads = corpus_payloads();
    ASSERT_GT(regexes.size(), 300u);
    ASSERT_GT(payloads.size(), 3000u);
#if defined(__SANITIZE_ADDRESS__)
    // Every fourth payload under the sanitizers, which run PCRE's interpreter many times slower.
    std::vector<std::string> some;
    for (size_t i = 0; i < payloads.size(); i += 4) some.push_back(payloads[i]);
    payloads.swap(some);
#endif
    std::string rules, groups;
    for (size_t i = 0; i < regexes.size(); ++i) {
        const int g = static_cast<int>(2 * i + 1);
        rules += rt::rule(g, "r:" + regexes[i], "check_fp: 0", g) +
                 rt::rule(g + 1, "c:e", "check_buf: 'r:" + regexes[i] + "'\ncheck_fp: 0", g + 1);
        groups += rt::group(g, false) + rt::group(g + 1, false);
    }
    const rt::installation inst;  // the lock file of the load
    const rt::package pkg(rt::yaml(rules, groups));
    const auto run = [&](std::vector<int> &out) {
        for (size_t i = 0; i < regexes.size(); ++i) {
            const int g = static_cast<int>(2 * i + 1);
            for (const std::string &p : payloads) {
                std::string queue = p;
                out.push_back(static_cast<int>(rt::check_queue({"system", "", {}, ""}, queue, 0, 0, g).rule_id));
                out.push_back(static_cast<int>(rt::check({"system", "e|", {p}, ""}, 0, 0, g + 1).rule_id));
            }
        }
    };
    const std::vector<int> want = verdicts(pkg, INTERPRETED, run);
    size_t hits[2] = {0, 0};
    for (size_t k = 0; k < want.size(); ++k) hits[k % 2] += want[k] != 0;
    // Both uses must hit often, or the comparison proves little.
    RecordProperty("hits_as_queue", static_cast<int>(hits[0]));
    RecordProperty("hits_as_parameter", static_cast<int>(hits[1]));
    EXPECT_GT(hits[0], 1000u);
    EXPECT_GT(hits[1], 5000u);
    const std::vector<int> got = verdicts(pkg, JIT_MODES[0], run);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t k = 0; k < want.size(); ++k)
        if (got[k] != want[k] && differ++ < 10)
            ADD_FAILURE() << "expression " << k / 2 / payloads.size() << ", payload " << (k / 2) % payloads.size()
                          << (k % 2 ? " as parameter" : " as queue") << ": " << got[k] << " instead of " << want[k];
    EXPECT_EQ(differ, 0u);
}

// Patterns whose verdict the JIT alone would change: a backtracking verb
// that start-up optimisations pass over, repeated groups past the
// interpreter's recursion limit, a match the JIT stack cannot hold, and
// plain ones beside them. Each as a detection and as a parameter expression.
TEST(PatternModes, VerbsAndLimitsKeepTheInterpretersVerdicts) {
    std::string deep_ab, deep_e;
    for (int i = 0; i < 3000; ++i) deep_ab += "ab";
    for (int i = 0; i < 4000; ++i) deep_e += "e|";
    struct probe {
        const char *expression;
        std::string text;
    } const probes[] = {
        {"(*COMMIT)abc", "xyzabc"},           // unanchored: the optimised start skips to "abc"
        {"(*COMMIT)abc", "abc"},
        {"x*+(*SKIP)abc", "xxabc"},
        {"(*PRUNE)b|ab", "ab"},
        {"(?:a|b)+x", deep_ab + "x"},         // the interpreter gives up
        {"(?:a|b)+x", "abx"},
        {"(?:e\\||f\\|)+i\\|", deep_e + "i|"},
        {"((?:a|b)(?:a|b))+x", deep_ab + "x"},
        {"(a)?b\\1", "bab"},
        {"\\(*a", "((a"},
    };
    std::string rules, groups;
    for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
        const int g = static_cast<int>(2 * i + 1);
        rules += rt::rule(g, std::string("r:") + probes[i].expression, "check_fp: 0", g) +
                 rt::rule(g + 1, "c:e", std::string("check_buf: 'r:") + probes[i].expression + "'\ncheck_fp: 0", g + 1);
        groups += rt::group(g, false) + rt::group(g + 1, false);
    }
    const rt::installation inst;  // the lock file of the load
    const rt::package pkg(rt::yaml(rules, groups));
    const auto run = [&](std::vector<int> &out) {
        for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
            const int g = static_cast<int>(2 * i + 1);
            std::string queue = probes[i].text;
            out.push_back(static_cast<int>(rt::check_queue({"system", "", {}, ""}, queue, 0, 0, g).rule_id));
            out.push_back(static_cast<int>(rt::check({"system", "e|", {probes[i].text}, ""}, 0, 0, g + 1).rule_id));
        }
    };
    const std::vector<int> want = verdicts(pkg, INTERPRETED, run);
    size_t hits = 0;
    for (int v : want) hits += v != 0;
    EXPECT_GT(hits, 5u);
    EXPECT_LT(hits, want.size());
    for (const mode &m : JIT_MODES) {
        const std::vector<int> got = verdicts(pkg, m, run);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(got[k], want[k]) << m.name << ": " << probes[k / 2].expression
                                       << (k % 2 ? " as parameter" : " as detection");
    }
}

// A compiled block as the database holds it (compiled with no options),
// anchored in its header: the JIT then matches from the first byte only, as
// the interpreter does when given PCRE_ANCHORED, while the block as it was
// lets the JIT find the later match.
TEST(PatternModes, ABlockAnchoredInItsHeaderMatchesFromTheFirstByteOnJitAndInterpreter) {
    struct row {
        const char *expression, *text;
        bool hit, later;  // a match from the first byte; one further on
    } const rows[] = {
        {"abc", "abc", true, false},   {"abc", "xabc", false, true},          {"b|ab", "ab", true, false},
        {"a+b", "caab", false, true},  {"(*COMMIT)abc", "xyzabc", false, false}, {"\\d{3}", "12345", true, false},
    };
    for (const row &r : rows) {
        const char *error = nullptr;
        int offset = 0, ovector[VORQ_OVECTOR];
        pcre *compiled = pcre_compile(r.expression, 0, &error, &offset, nullptr);
        ASSERT_NE(compiled, nullptr) << r.expression;
        size_t size = 0;
        ASSERT_EQ(pcre_fullinfo(compiled, nullptr, PCRE_INFO_SIZE, &size), 0);
        auto *block = static_cast<unsigned char *>(std::malloc(size));
        std::memcpy(block, compiled, size);
        pcre_free(compiled);
        ASSERT_TRUE(vorq_sound_pcre_block(block, size)) << r.expression;
        const int len = static_cast<int>(std::strlen(r.text));
        auto *re = reinterpret_cast<pcre *>(block);
        const int interpreted = pcre_exec(re, nullptr, r.text, len, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE,
                                          ovector, VORQ_OVECTOR);
        EXPECT_EQ(interpreted > 0, r.hit) << r.expression << " on " << r.text;
        pcre_extra *unanchored = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &error);
        ASSERT_NE(unanchored, nullptr);
        const int found_later = pcre_exec(re, unanchored, r.text, len, 0, 0, ovector, VORQ_OVECTOR);
        pcre_free_study(unanchored);

        ASSERT_TRUE(vorq_pcre_block_compile_anchored(block)) << r.expression;
        pcre_extra *jit = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &error);
        ASSERT_NE(jit, nullptr);
        int has_jit = 0;
        EXPECT_EQ(pcre_fullinfo(re, jit, PCRE_INFO_JIT, &has_jit), 0);
        EXPECT_EQ(has_jit, 1) << r.expression;
        EXPECT_EQ(pcre_exec(re, jit, r.text, len, 0, 0, ovector, VORQ_OVECTOR) > 0, r.hit)
            << "JIT: " << r.expression << " on " << r.text;
        EXPECT_EQ(pcre_exec(re, nullptr, r.text, len, 0, 0, ovector, VORQ_OVECTOR) > 0, r.hit)
            << "interpreter: " << r.expression << " on " << r.text;
        EXPECT_EQ(pcre_exec(re, nullptr, r.text, len, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector,
                            VORQ_OVECTOR),
                  interpreted)
            << "the interpreter's verdict with the options given, unchanged: " << r.expression;
        if (r.later) {
            EXPECT_GT(found_later, 0) << "the block as it was matches further on: " << r.expression;
        }
        pcre_free_study(jit);
        std::free(block);
    }
}

// A pattern database whose "system" entry scans the parameters with one
// Hyperscan match per expression on any text, each confirmed by that
// expression's PCRE entry on the parameter; the detection of expression i
// needs only its entry's bit and is in group i + 1, disabled, so a call
// that asks for that group tries exactly that confirmation. Bits below 64
// are confirmed at the scan's match, the others when a detection needs
// them: `first_bit` chooses which path the entries take.
std::string confirmation_database(const std::vector<std::string> &expressions, uint32_t first_bit) {
    pdw::database d;
    d.first_pcre_id = 1000;
    d.words = (first_bit + static_cast<uint32_t>(expressions.size())) / 64 + 1;
    std::vector<pdw::hs_pattern> any;
    pdw::function f{"system", 'e', PD_SCAN_PARAMS};
    for (size_t i = 0; i < expressions.size(); ++i) {
        const uint32_t bit = first_bit + static_cast<uint32_t>(i);
        any.push_back({"^.", d.first_pcre_id + static_cast<unsigned>(i), 0});
        d.pcre.push_back({bit, expressions[i]});
        f.detections.push_back({static_cast<int32_t>(i + 1), {bit}, PD_ACTION_BLOCK, 0,
                                pdw::group{static_cast<int32_t>(i + 1), 0, 0}});
    }
    f.params_db = d.add_db(any);
    d.functions.push_back(f);
    return pdw::write(d).bytes;
}

// Loads the database `bytes` with its confirmations compiled for `m`, runs
// `calls` on its "system" entry and restores the default. `jitted` receives
// how many confirmations had JIT code at the end.
std::vector<int> pd_verdicts(const std::string &bytes, const mode &m,
                             const std::function<void(const void *, std::vector<int> &)> &calls, size_t *jitted) {
    vorq_set_pd_pattern_jit(m.jit, m.at_load);
    const rt::installation inst;
    pdw::publish(inst.path(".rules.v2"), bytes);
    std::vector<int> out;
    EXPECT_EQ(vorq_make_global_copy(nullptr), 0) << m.name;
    EXPECT_EQ(vorq_get_database_version(), 1) << m.name;
    static const void *entry;
    entry = nullptr;
    vorq_func_foreach([](const char *name, const char *, int, int, const void *e) {
        if (std::string(name) == "system") entry = e;
    });
    EXPECT_NE(entry, nullptr) << m.name;
    if (entry != nullptr) calls(entry, out);
    *jitted = 0;
    for (uint32_t i = 0; i < pd.pcre_count; ++i) *jitted += pd.pcre_forms[i].jit != nullptr;
    vorq_free_global_copy();
    vorq_set_pd_pattern_jit(true, false);
    return out;
}

// The rule id that a call of "system" with `param` asking for `group` gets.
int pd_verdict(const void *entry, const std::string &param, int32_t group) {
    vorq_free_func_params_new();
    vorq_add_func_param_new(param.data(), static_cast<int>(param.size()));
    char buffer[] = "e|";
    vorq_check_result r;
    vorq_pd_database_check(&r, entry, buffer, 2, 0, 0, group);
    return r.has_result ? r.rule_id : 0;
}

// Every corpus expression as a confirmation, tried on every payload as the
// parameter; the confirmations come to the JIT on their first use.
TEST(PatternModes, DatabaseConfirmationsOfTheCorpusGiveTheInterpretersVerdicts) {
    const std::vector<std::string> regexes = corpus_regexes(false);
    std::vector<std::string> payloads = corpus_payloads();
    ASSERT_GT(regexes.size(), 300u);
#if defined(__SANITIZE_ADDRESS__)
    std::vector<std::string> some;
    for (size_t i = 0; i < payloads.size(); i += 4) some.push_back(payloads[i]);
    payloads.swap(some);
#endif
    const std::string bytes = confirmation_database(regexes, 64);
    const auto run = [&](const void *entry, std::vector<int> &out) {
        for (size_t i = 0; i < regexes.size(); ++i)
            for (const std::string &p : payloads) out.push_back(pd_verdict(entry, p, static_cast<int32_t>(i + 1)));
    };
    size_t jitted = 0;
    const std::vector<int> want = pd_verdicts(bytes, INTERPRETED, run, &jitted);
    EXPECT_EQ(jitted, 0u) << "the interpreter alone";
    size_t hits = 0;
    for (int v : want) hits += v != 0;
    RecordProperty("hits", static_cast<int>(hits));
    EXPECT_GT(hits, 1000u) << "the confirmations must hit often, or the comparison proves little";
    const std::vector<int> got = pd_verdicts(bytes, JIT_MODES[0], run, &jitted);
    EXPECT_GT(jitted, regexes.size() * 9 / 10) << "nearly every confirmation runs on the JIT";
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t k = 0; k < want.size(); ++k)
        if (got[k] != want[k] && differ++ < 10)
            ADD_FAILURE() << "expression " << k / payloads.size() << " (" << regexes[k / payloads.size()]
                          << "), payload " << k % payloads.size() << ": " << got[k] << " instead of " << want[k];
    EXPECT_EQ(differ, 0u);
}

// The probes of the walk's test above as confirmations, confirmed at the
// scan's match (bits below 64) and when the detection needs them: the
// verbs and limits keep the interpreter's verdicts in every mode.
TEST(PatternModes, DatabaseConfirmationsWithVerbsAndLimitsKeepTheInterpretersVerdicts) {
    std::string deep_ab, deep_e;
    for (int i = 0; i < 3000; ++i) deep_ab += "ab";
    for (int i = 0; i < 4000; ++i) deep_e += "e|";
    // Each with the interpreter's verdict from the first byte.
    struct probe {
        const char *expression;
        std::string text;
        bool hit;
    } const probes[] = {
        {"(*COMMIT)abc", "xyzabc", false},
        {"(*COMMIT)abc", "abc", true},
        {"x*+(*SKIP)abc", "xxabc", true},
        {"(*PRUNE)b|ab", "ab", false},       // backtracking onto (*PRUNE) ends the attempt
        {"(?:a|b)+x", deep_ab + "x", false},  // the interpreter gives up
        {"(?:a|b)+x", "abx", true},
        {"(?:e\\||f\\|)+i\\|", deep_e + "i|", false},
        {"((?:a|b)(?:a|b))+x", deep_ab + "x", false},
        {"(a)?b\\1", "bab", false},          // an unset group's reference fails
        {"\\(*a", "((a", true},
        {"abc", "xabc", false},                // anchored at the first byte
        {".*abc", "xxabc", true},
    };
    std::vector<std::string> expressions;
    for (const probe &p : probes) expressions.push_back(p.expression);
    // Twice: a confirmation's run after a hit takes another way than the first.
    const size_t n = expressions.size();
    const auto run = [&](const void *entry, std::vector<int> &out) {
        for (size_t k = 0; k < 2 * n; ++k) out.push_back(pd_verdict(entry, probes[k % n].text, static_cast<int32_t>(k % n + 1)));
    };
    for (uint32_t first_bit : {16u, 64u}) {
        const std::string bytes = confirmation_database(expressions, first_bit);
        size_t jitted = 0;
        const std::vector<int> want = pd_verdicts(bytes, INTERPRETED, run, &jitted);
        ASSERT_EQ(want.size(), 2 * n);
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(want[k], probes[k % n].hit ? static_cast<int>(k % n + 1) : 0)
                << "interpreted, first bit " << first_bit << ": " << probes[k % n].expression;
        for (const mode &m : JIT_MODES) {
            const std::vector<int> got = pd_verdicts(bytes, m, run, &jitted);
            EXPECT_EQ(jitted, n) << m.name;
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < want.size(); ++k)
                EXPECT_EQ(got[k], want[k]) << m.name << ", first bit " << first_bit << ": " << probes[k % n].expression;
        }
    }
}

}  // namespace
