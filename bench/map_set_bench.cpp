// Cost per operation of the storage-area maps (brp_map_set_, map_get_) and of
// the reverse-ordered set (insert, find) at 1k to 1M keys, with
// std::unordered_map measured in the same run as the baseline to compare with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "rev_ordered_set.h"

namespace {

// Keys of the shape the compiler stores (names of a dozen characters), in a
// fixed pseudo-random order so that consecutive keys don't share buckets.
const std::vector<std::string> &bench_keys(size_t n) {
    static std::vector<std::string> keys;
    if (keys.size() != n) {
        keys.clear();
        for (size_t i = 0; i < n; ++i) keys.push_back("func_" + std::to_string(i) + "_x");
        std::shuffle(keys.begin(), keys.end(), std::mt19937(12345));
    }
    return keys;
}

// A generous area for n entries: node chunk (11 + 24 + key + 4 bytes) plus
// every bucket table the growth leaves behind (freed, but next fit keeps
// taking fresh space), with room to spare.
size_t area_size_for(size_t n) { return n * 160 + (1u << 20); }

void report_ns_per_op(benchmark::State &state, size_t ops_per_iteration) {
    int64_t ops = static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ops_per_iteration);
    state.SetItemsProcessed(ops);
    // An inverted rate of operations: seconds per operation, printed with an
    // SI prefix (e.g. "51.1ns").
    state.counters["time/op"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Starts the area afresh: the allocator keeps an area that carries its mark,
// so the mark is wiped first.
void fresh_area(std::vector<unsigned char> &buf) {
    std::memset(buf.data(), 0, sizeof(brp_control));
    brp_malloc_init2(buf.data(), buf.size());
}

void BM_brp_map_set(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    std::vector<unsigned char> buf(area_size_for(n));
    for (auto _ : state) {
        state.PauseTiming();
        fresh_area(buf);
        typed_map t{};
        state.ResumeTiming();
        for (size_t i = 0; i < n; ++i) {
            t.staged = i;
            if (brp_map_set_(tmap(&t), keys[i].c_str(), &t.staged, 4, buf.data()) != 0) {
                state.SkipWithError("area too small");
                return;
            }
        }
        benchmark::DoNotOptimize(t);
    }
    report_ns_per_op(state, n);
}

void BM_map_get_from_area(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    std::vector<unsigned char> buf(area_size_for(n));
    fresh_area(buf);
    typed_map t{};
    for (size_t i = 0; i < n; ++i) {
        t.staged = i;
        brp_map_set_(tmap(&t), keys[i].c_str(), &t.staged, 4, buf.data());
    }
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(map_get_(tmap(&t), keys[i].c_str()));
    }
    report_ns_per_op(state, n);
}

void BM_unordered_map_insert(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    for (auto _ : state) {
        std::unordered_map<std::string, int32_t> m;
        for (size_t i = 0; i < n; ++i) m.emplace(keys[i], static_cast<int32_t>(i));
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        m = {};  // teardown is not part of the insertions
        state.ResumeTiming();
    }
    report_ns_per_op(state, n);
}

void BM_unordered_map_find(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    std::unordered_map<std::string, int32_t> m;
    for (size_t i = 0; i < n; ++i) m.emplace(keys[i], static_cast<int32_t>(i));
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(m.find(keys[i]));
    }
    report_ns_per_op(state, n);
}

// The set shifts its array on every insertion, so insertion in random order is
// quadratic in the entry count: it is measured only up to 100k entries.
void BM_rev_set_insert(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    std::vector<unsigned char> buf(area_size_for(n));
    for (auto _ : state) {
        state.PauseTiming();
        fresh_area(buf);
        rev_ordered_set set{};
        vorq_initialize_rev_ordered_set(&set, static_cast<int32_t>(n), buf.data());
        state.ResumeTiming();
        for (size_t i = 0; i < n; ++i) {
            if (vorq_rev_ordered_set_insert(&set, keys[i].data(), static_cast<uint32_t>(keys[i].size())) < 0) {
                state.SkipWithError("set insertion failed");
                return;
            }
        }
        benchmark::DoNotOptimize(set);
    }
    report_ns_per_op(state, n);
}

void BM_rev_set_find(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto &keys = bench_keys(n);
    // Inserted in ascending order of the stored (reversed) form, so that
    // building even the 1M set appends without shifting.
    std::vector<std::string> by_reversed = keys;
    std::sort(by_reversed.begin(), by_reversed.end(), [](const std::string &a, const std::string &b) {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(),
                                            [](char x, char y) { return static_cast<signed char>(x) < static_cast<signed char>(y); });
    });
    std::vector<unsigned char> buf(area_size_for(n));
    fresh_area(buf);
    rev_ordered_set set{};
    vorq_initialize_rev_ordered_set(&set, static_cast<int32_t>(n), buf.data());
    for (const std::string &k : by_reversed) vorq_rev_ordered_set_insert(&set, k.data(), static_cast<uint32_t>(k.size()));
    if (set.count != n) {
        state.SkipWithError("set not filled");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            benchmark::DoNotOptimize(vorq_rev_ordered_find(&set, keys[i].data(), static_cast<uint32_t>(keys[i].size())));
    }
    report_ns_per_op(state, n);
}

BENCHMARK(BM_brp_map_set)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_insert)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_get_from_area)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_find)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rev_set_insert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rev_set_find)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
