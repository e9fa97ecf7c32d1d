// The byte filter of loaded patterns run as parameter tests passes over a
// text only when PCRE could not match it: every compiling expression of the
// rule set corpus, as the library compiles it for each use, against the
// corpus's payloads and benign requests and random cuts of them; every text
// the filter rules out must be a miss of the interpreter with no start-up
// optimisations and the library's match limits (the verdict as the chain
// decides it). And rows for the knowledge each test of the filter rests on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "storage_check.h"
#include "stored_regex.h"

namespace {

const char *const CORPUS = corpus::DIR;

// A loaded pattern as the load makes it, compiled (and studied) for its use
// on its first run, with its filter; freed with it.
struct loaded_pattern {
    vorq_pattern *p;
    loaded_pattern(const std::string &text, bool anchored, bool for_jit)
        : p(static_cast<vorq_pattern *>(std::calloc(1, sizeof(vorq_pattern)))) {
        p->text = text_.assign(text).c_str();
        p->len = static_cast<uint32_t>(text.size());
        p->anchored = anchored;
        p->for_jit = for_jit;
        if (vorq_pattern_ready(p)) vorq_pattern_filter_init(p);
    }
    ~loaded_pattern() {
        if (p->jit != nullptr) pcre_free_study(p->jit);
        pcre_free(p->re);
        std::free(p);
    }
    loaded_pattern(const loaded_pattern &) = delete;
    loaded_pattern &operator=(const loaded_pattern &) = delete;

    // The filter's answer, with the text's set of bytes as the parameter
    // table makes it.
    bool may_match(const std::string &s) const {
        uint64_t present[4] = {0, 0, 0, 0};
        for (unsigned char c : s) present[c >> 6] |= uint64_t{1} << (c & 63);
        return vorq_pattern_may_match(p, s.data(), static_cast<uint32_t>(s.size()), present);
    }
    // The verdict as the chain decides it: the interpreter, no start-up
    // optimisations, the library's limits, anchored when matched from the
    // first byte.
    bool matches(const std::string &s) const {
        int ovector[VORQ_OVECTOR];
        return pcre_exec(p->re, vorq_match_limits(), s.data(), static_cast<int>(s.size()), 0,
                         PCRE_NO_START_OPTIMIZE | (p->anchored ? PCRE_ANCHORED : 0), ovector, VORQ_OVECTOR) > 0;
    }

private:
    std::string text_;
};

std::vector<std::string> corpus_regexes() { return corpus::regexes(false); }

// The corpus's texts cut to what a parameter slot keeps, and a random cut
// of each (a part from anywhere, so that texts lose their first bytes, their
// required characters and their length).
std::vector<std::string> corpus_texts() {
    std::vector<std::string> whole;
    for (const char *name : {"payloads.txt", "payloads-decoded.txt", "benign.txt"}) {
        std::ifstream in(std::string(CORPUS) + "/" + name);
        for (std::string l; std::getline(in, l);) whole.push_back(l.substr(0, 1023));
    }
    std::mt19937 rng(2718);
    std::vector<std::string> out = whole;
    for (const std::string &t : whole) {
        if (t.empty()) continue;
        const size_t from = rng() % t.size();
        out.push_back(t.substr(from, rng() % (t.size() - from + 1)));
    }
    return out;
}

struct use {
    const char *name;
    bool anchored, for_jit;
};
// A parameter expression (anywhere) and a pattern matched from the first
// byte, each compiled for the JIT (anchoring compiled in) and for the
// interpreter alone.
const use USES[] = {{"anywhere, JIT", false, true},
                    {"anywhere, interpreter", false, false},
                    {"from the first byte, JIT", true, true},
                    {"from the first byte, interpreter", true, false}};

TEST(ParamFilter, CorpusTextsTheFilterPassesOverAreMissesOfEveryCorpusExpression) {
    const std::vector<std::string> regexes = corpus_regexes();
    std::vector<std::string> texts = corpus_texts();
    ASSERT_GT(regexes.size(), 300u);
    ASSERT_GT(texts.size(), 13000u);
#if defined(__SANITIZE_ADDRESS__)
    // Every eighth text under the sanitizers, which run PCRE's interpreter many times slower.
    std::vector<std::string> some;
    for (size_t i = 0; i < texts.size(); i += 8) some.push_back(texts[i]);
    texts.swap(some);
#endif
    for (const use &u : USES) {
        size_t filtered = 0, passed_over = 0, hits = 0, wrong = 0;
        for (const std::string &re : regexes) {
            const loaded_pattern lp(re, u.anchored, u.for_jit);
            if (lp.p->re == nullptr) continue;
            filtered += lp.p->filter == VORQ_FILTER_ON;
            for (const std::string &t : texts) {
                if (lp.may_match(t)) {
                    hits += u.anchored && lp.matches(t);  // the anchored runs are cheap: count their hits
                    continue;
                }
                ++passed_over;
                if (lp.matches(t) && wrong++ < 10)
                    ADD_FAILURE() << u.name << ": " << re << " matches a text its filter passed over: " << t;
            }
        }
        EXPECT_EQ(wrong, 0u) << u.name;
        // The filter must have something to prove: most expressions get
        // one, and it passes over most texts.
        RecordProperty(std::string("passed_over ") + u.name, static_cast<int>(passed_over));
        EXPECT_GT(filtered, regexes.size() * 3 / 4) << u.name;
        EXPECT_GT(passed_over, regexes.size() * texts.size() / 2) << u.name;
        if (u.anchored) {
            EXPECT_GT(hits, 100u) << u.name;
        }
    }
}

// What each test of the filter rests on: both cases of a caseless required
// or first character, the first byte of a pattern matched from there, the
// shortest match, and the patterns that get no filter.
TEST(ParamFilter, EachTestOfTheFilterHoldsForTheTextsPcreMatches) {
    struct row {
        const char *expression, *text;
        bool anchored;
        bool may_match;  // the filter's answer
    } const rows[] = {
        {"abc", "xxabcxx", false, true},
        {"abc", "xxabxcx", false, true},       // every byte there: PCRE decides
        {"abc", "xyz", false, false},          // no first byte, no required character
        {"(?i)select", "SELECT 1", false, true},
        {"(?i)select", "SELEC", false, false},  // shorter than every match
        {"[Ss]elect\\s+\\w", "xSELECT  q", false, true},  // required "t" in the other case
        {"(?i:x)yz", "Xyz", false, true},       // first character in the other case
        {"(?i)a.*z", "AzZ", false, true},
        {"\\d{4}-\\d\\d", "12-345", false, false},
        {"abc", "abcdef", true, true},
        {"abc", "zabc", true, false},           // matched from the first byte, which no match begins with
        {"(?i)abc", "Abc", true, true},
        {"[ab]c|d", "dx", true, true},
        {"[ab]c|d", "xd", true, false},
        {"(a)\\1b", "aab", false, true},
        {"(a)\\1b", "ab", false, false},        // a back reference counts in the shortest match
        {"(?<=x)abc", "xabc", false, true},
        {"x*", "", false, true},                // matches the empty text: no first byte, no length
        {"(*COMMIT)abc", "", false, true},      // a verb: no filter
        {"(?C1)abc", "", false, true},          // a callout: no filter
        {"a(?=b)", "ab", false, true},
    };
    for (const row &r : rows) {
        for (bool for_jit : {true, false}) {
            const loaded_pattern lp(r.expression, r.anchored, for_jit);
            ASSERT_NE(lp.p->re, nullptr) << r.expression;
            EXPECT_EQ(lp.may_match(r.text), r.may_match)
                << r.expression << " on \"" << r.text << "\"" << (for_jit ? " (JIT)" : " (interpreter)");
            if (!r.may_match) {
                EXPECT_FALSE(lp.matches(r.text)) << r.expression << " on \"" << r.text << "\"";
            }
        }
    }
    // A pattern that does not compile gets no filter and never runs.
    const loaded_pattern broken("a(", false, true);
    EXPECT_EQ(broken.p->re, nullptr);
    EXPECT_EQ(broken.p->filter, VORQ_FILTER_UNKNOWN);
}

}  // namespace
