// Verdicts of the patterns loaded for PCRE's JIT (compiled on first use or
// at load) against those of the interpreter alone, as earlier releases ran
// them: the rule set corpus's expressions on its payloads in both uses (a
// detection, matched from the queue's first byte, and a parameter
// expression, matched anywhere), and the patterns whose verdict PCRE's
// start-up optimisations or the interpreter's limits could change.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../tsv_columns.h"
#include "harness.h"
#include "storage_check.h"

namespace {

const char *const CORPUS = "/work/shared/corpus/crs";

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

std::vector<std::string> corpus_regexes() {
    std::ifstream in(std::string(CORPUS) + "/regexes.tsv");
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> col = tsv_columns(line);
        if (col.size() < 4 || col[3] != "1") continue;
        std::string quoted;  // inside single quotes in the YAML: a quote is written twice
        for (char c : col[2]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        out.push_back(quoted);
    }
    return out;
}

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

}  // namespace
