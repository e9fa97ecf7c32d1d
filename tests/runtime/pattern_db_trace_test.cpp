// The traced judgement of the pattern database through the public header,
// on a database that make-patterndb built from a two-rule package: the state
// after each scan, and per entry its rule, mask, missing bits and PCRE
// confirmations, for a call that fires and one that misses by one bit.
#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "harness.h"

namespace {

using bits = std::vector<unsigned>;

bits bits_of(const uint64_t *words, uint32_t n) {
    bits out;
    for (uint32_t w = 0; w < n; ++w)
        for (unsigned b = 0; b < 64; ++b)
            if (words[w] & (1ull << b)) out.push_back(64 * w + b);
    return out;
}

// What a step said, copied out of the callback.
struct step {
    uint32_t kind, scan, outcome, clearing;
    int32_t param;
    int64_t rule_id;
    bits state, mask, missing, confirmed, refused;
};

std::vector<step> steps;

void record(const vorq_pd_trace_step *s, void *user) {
    ASSERT_EQ(user, &steps);
    ASSERT_EQ(s->size, sizeof(vorq_pd_trace_step));
    step t{s->kind, s->scan, s->outcome, s->clearing, s->param, s->rule_id, bits_of(s->state, s->words), {}, {}, {}, {}};
    if (s->kind == VORQ_PD_STEP_ENTRY) {
        t.mask = bits_of(s->mask, s->words);
        t.missing = bits_of(s->missing, s->words);
        t.confirmed = bits_of(s->confirmed, s->words);
        t.refused = bits_of(s->refused, s->words);
    }
    steps.push_back(t);
}

// The bits of `after` that `before` lacks.
bits added(const bits &before, const bits &after) {
    bits out;
    for (unsigned b : after)
        if (std::find(before.begin(), before.end(), b) == before.end()) out.push_back(b);
    return out;
}

const step *entry_of(int64_t rule) {
    for (const step &s : steps)
        if (s.kind == VORQ_PD_STEP_ENTRY && s.rule_id == rule) return &s;
    return nullptr;
}

struct traced_database {
    rt::installation inst;
    std::map<std::string, const void *> entries;
    traced_database() {
        // Rule 1: the queue holds two "e|" (a repeated group: PCRE confirms
        // Hyperscan's prefilter) and a parameter begins with "wget". Rule 2:
        // the queue begins with "e|" (a literal) and a parameter with "curl".
        rt::package p(rt::yaml(rt::rule(1, "r:(e\\|){2}", "check_buf: 't:wget'") +
                               rt::rule(2, "s:e|", "check_buf: 't:curl'")));
        const testutil::run_result made = testutil::run({MAKE_PATTERNDB_BIN}, p.dir());
        EXPECT_EQ(made.status, 0) << made.err;
        std::filesystem::copy_file(p.dir() + "/.rules.v2", inst.path(".rules.v2"));
        EXPECT_EQ(vorq_make_global_copy(nullptr), 0);
        EXPECT_EQ(vorq_get_database_version(), 1);
        static std::map<std::string, const void *> *into;
        into = &entries;
        vorq_pd_database_func_foreach([](const char *name, const char *, int, int, const void *e) { (*into)[name] = e; });
    }
    vorq_check_result call(std::string queue, const std::string &param) {
        vorq_free_func_params_new();
        vorq_add_func_param_new(param.c_str(), static_cast<int>(param.size()));
        vorq_set_cur_php_fname(nullptr, nullptr, 1);
        steps.clear();
        vorq_pd_trace_set(record, &steps);
        vorq_check_result r{};
        vorq_pd_database_check(&r, entries["system"], queue.data(), static_cast<int>(queue.size()), 0, 0, 0);
        vorq_pd_trace_set(nullptr, nullptr);
        return r;
    }
};

TEST(RuntimePatternDbTrace, ScansThenEntriesWithTheirMissingBitsAndConfirmations) {
    traced_database db;
    ASSERT_NE(db.entries["system"], nullptr);

    // Fires: rule 1's queue bit is confirmed by PCRE, its parameter bit set by the scan.
    vorq_check_result r = db.call("e|e|", "wget http://x.example/a");
    EXPECT_EQ(r.has_result, 1);
    EXPECT_EQ(r.rule_id, 1);
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0].scan, static_cast<uint32_t>(VORQ_PD_SCAN_INITIAL));
    EXPECT_EQ(steps[1].scan, static_cast<uint32_t>(VORQ_PD_SCAN_QUEUE));
    // The scans are told in the order they ran: the parameter scan runs
    // after the prechecks ("marks"), once an entry that can still fire
    // needs one of its bits, so it comes last here.
    size_t scans = 0;
    while (scans < steps.size() && steps[scans].kind == VORQ_PD_STEP_SCAN) ++scans;
    ASSERT_GE(scans, 4u);
    EXPECT_EQ(steps[scans - 2].scan, static_cast<uint32_t>(VORQ_PD_SCAN_MARKS));
    EXPECT_EQ(steps[scans - 1].scan, static_cast<uint32_t>(VORQ_PD_SCAN_PARAMS));
    EXPECT_EQ(steps[scans - 1].param, 0);
    for (size_t i = scans; i < steps.size(); ++i) EXPECT_EQ(steps[i].kind, static_cast<uint32_t>(VORQ_PD_STEP_ENTRY));
    // The queue scan sets rule 2's literal bit and leaves rule 1's pending;
    // the parameter scan sets the "wget" bit.
    const bits queue_bits = added(steps[0].state, steps[1].state);
    const bits param_bits = added(steps[scans - 2].state, steps[scans - 1].state);
    ASSERT_EQ(queue_bits.size(), 1u);
    ASSERT_EQ(param_bits.size(), 1u);
    const step *fired = entry_of(1);
    ASSERT_NE(fired, nullptr);
    EXPECT_EQ(fired->outcome, static_cast<uint32_t>(VORQ_PD_ENTRY_FIRED));
    EXPECT_EQ(fired->clearing, 0u);
    ASSERT_EQ(fired->mask.size(), 2u);
    EXPECT_TRUE(fired->missing.empty());
    EXPECT_NE(std::find(fired->mask.begin(), fired->mask.end(), param_bits[0]), fired->mask.end());
    const unsigned pcre_bit = fired->mask[0] == param_bits[0] ? fired->mask[1] : fired->mask[0];
    EXPECT_EQ(fired->confirmed, bits{pcre_bit});
    EXPECT_TRUE(fired->refused.empty());
    // Rule 2 comes after the entry that fired: told untested, lacking the "curl" bit.
    ASSERT_NE(entry_of(2), nullptr);
    const step after = *entry_of(2);  // copied: the next call's steps replace these
    EXPECT_EQ(after.outcome, static_cast<uint32_t>(VORQ_PD_ENTRY_UNTESTED));
    ASSERT_EQ(after.missing.size(), 1u);
    EXPECT_NE(std::find(after.mask.begin(), after.mask.end(), queue_bits[0]), after.mask.end());
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                            [](const step &s) { return s.outcome == VORQ_PD_ENTRY_FIRED; }),
              1);

    // Misses by one bit: one "e|" only, so rule 1 lacks exactly its queue bit
    // (refused by PCRE when the prefilter matched, else never pending).
    r = db.call("e|i|", "wget http://x.example/a");
    EXPECT_EQ(r.has_result, 0);
    const step *near = entry_of(1);
    ASSERT_NE(near, nullptr);
    EXPECT_NE(near->outcome, static_cast<uint32_t>(VORQ_PD_ENTRY_FIRED));
    EXPECT_EQ(near->missing, bits{pcre_bit});
    EXPECT_TRUE(near->confirmed.empty());
    const step *other = entry_of(2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->missing, after.missing);
    for (const step &s : steps) EXPECT_NE(s.outcome, static_cast<uint32_t>(VORQ_PD_ENTRY_FIRED));

    // Without a trace nothing is told.
    vorq_free_func_params_new();
    steps.clear();
    std::string q = "e|e|";
    vorq_pd_database_check(&r, db.entries["system"], q.data(), 4, 0, 0, 0);
    EXPECT_TRUE(steps.empty());
    vorq_pd_database_deinit();
}

}  // namespace
