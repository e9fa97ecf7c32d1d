// Cost per rule of linking rules to their groups (fill_rules_groups_list) and
// of checking the links (check_rules_groups_list) at 2,000 to 200,000 rules
// in 50 groups. The fill and the check are linear, so the cost per rule stays
// flat and the fitted complexity is N; the smallest size is the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brp_alloc.h"
#include "records.h"
#include "rule_groups.h"

namespace {

constexpr uint32_t n_groups = 50;

// Rules 1..n, rule i in group (i-1) % 50 + 1, and the 50 groups, chained in
// a fresh area of `buf`.
void make_lists(std::vector<unsigned char> &buf, int64_t n, rule **rules, rules_group **groups) {
    std::memset(buf.data(), 0, sizeof(brp_control));
    brp_malloc_init2(buf.data(), buf.size());
    brp_area *area = buf.data();
    *groups = nullptr;
    rules_group *group_tail = nullptr;
    for (uint32_t g = 1; g <= n_groups; ++g) {
        auto *grp = static_cast<rules_group *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rules_group))));
        grp->group_id = g;
        if (group_tail) group_tail->next = grp;
        else *groups = grp;
        group_tail = grp;
    }
    *rules = nullptr;
    rule *rule_tail = nullptr;
    for (int64_t i = 0; i < n; ++i) {
        auto *r = static_cast<rule *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rule))));
        r->id = static_cast<uint64_t>(i + 1);
        r->group_id = static_cast<uint32_t>(i % n_groups + 1);
        if (rule_tail) rule_tail->next = r;
        else *rules = r;
        rule_tail = r;
    }
}

void BM_fill_and_check_groups(benchmark::State &state) {
    const int64_t n = state.range(0);
    std::vector<unsigned char> buf(static_cast<size_t>(n) * (sizeof(rule) + sizeof(struct group_member) + 64) +
                                   (1u << 20));
    for (auto _ : state) {
        state.PauseTiming();
        rule *rules;
        rules_group *groups;
        make_lists(buf, n, &rules, &groups);
        state.ResumeTiming();
        fill_rules_groups_list(rules, groups, buf.data());
        check_rules_groups_list(rules, groups);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(n);
    state.counters["time/rule"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_fill_and_check_groups)->Arg(2000)->Arg(20000)->Arg(200000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
