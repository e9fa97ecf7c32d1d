// Timing counters and request statistics: probing on hash collisions,
// first-use order, the 1024-record limit, the inactive fast path, and the
// packet counts per request and in total. The counters are process-wide, so
// every test activates and resets them itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "vorq.h"

namespace {

// The shared setup for the counter tests. Each test starts with the counters active and both
// tables empty, and ends with them inactive, so no record, sum or active state passes from one
// test to the next.
class RuntimeCounters : public ::testing::Test {
protected:
    void SetUp() override {
        vorq_counter_saver_set_active(1, 1);
        vorq_counter_saver_reset();
    }
    void TearDown() override {
        // Reactivation has to come first: a reset made while inactive leaves the records in place,
        // and a test may end in that state. Without it, records could leak into whichever test
        // runs next.
        vorq_counter_saver_set_active(1, 1);
        vorq_counter_saver_reset();
        vorq_counter_saver_set_active(0, 0);
    }
};

// Two distinct nonzero identifiers with the same slot, the slot chosen by
// `want_slot` (any slot when negative). Found by search, not written down.
std::pair<uint32_t, uint32_t> colliding_ids(int want_slot) {
    // Zero marks a slot for which no identifier has been seen yet. That works because the search
    // starts at 1, and the tables refuse identifier 0 anyway.
    uint32_t first_of_slot[1024] = {};
    // With a negative `want_slot` the search ends by identifier 1025 at the latest, since 1024
    // slots cannot hold 1025 identifiers without a repeat. For one wanted slot the length depends
    // on how the hash spreads, hence the generous limit.
    for (uint32_t id = 1; id < 50000000; id++) {
        const uint32_t slot = vorq_counter_saver_hash_long(id);
        EXPECT_LT(slot, 1024u);
        // EXPECT_LT records a failure but carries on, so this break is what keeps the array
        // accesses below in range.
        if (slot >= 1024) break;
        if (want_slot >= 0 && slot != static_cast<uint32_t>(want_slot)) continue;
        if (first_of_slot[slot] != 0) return {first_of_slot[slot], id};
        first_of_slot[slot] = id;
    }
    ADD_FAILURE() << "no colliding identifiers found for slot " << want_slot;
    return {0, 0};
}

// One row per table, so the same test body can run over both. The functions are held as plain
// pointers, and a row's name goes into the failure trace.
struct table_ops {
    const char *name;
    int (*add)(uint32_t, uint64_t);
    const vorq_counter_record *(*index)(int);
    const vorq_counter_record *(*iterate)(int *);
    int (*items)();
};

// The debug table's add takes a third argument, passed here as 0. A lambda without captures
// converts to the same pointer type as the two-argument form.
const table_ops tables[] = {
    {"rules", vorq_counter_saver_add_rule, vorq_counter_saver_index, vorq_counter_saver_iterate,
     vorq_counter_saver_get_items},
    {"debug", [](uint32_t id, uint64_t start) { return vorq_dbgcounter_saver_add_rule(id, start, 0); },
     vorq_dbgcounter_saver_index, vorq_dbgcounter_saver_iterate, vorq_dbgcounter_saver_get_items},
};

TEST_F(RuntimeCounters, CollidingIdentifiersTakeNeighbouringSlotsInFirstUseOrder) {
    for (const int want_slot : {-1, 1023}) {  // 1023: the probe wraps to slot 0
        const auto [a, b] = colliding_ids(want_slot);
        ASSERT_NE(a, 0u);
        // The pair for "any slot" must not sit in slot 1023: its second record would wrap to slot
        // 0 and the expected pointer difference of 1 would be wrong.
        if (want_slot < 0) {
            ASSERT_NE(vorq_counter_saver_hash_long(a), 1023u);
        }
        for (const table_ops &t : tables) {
            SCOPED_TRACE(t.name);
            vorq_counter_saver_reset();
            // One reading serves all three start values, which gives exact lower bounds: b
            // collects at least 3000 + 1000 = 4000 and a at least 5000. The time that passes until
            // each call only adds to that.
            const uint64_t now = vorq_rdtsc();
            // b first: the first-use order differs from the search order.
            EXPECT_EQ(t.add(b, now - 3000), 1);
            EXPECT_EQ(t.add(a, now - 5000), 1);
            EXPECT_EQ(t.add(b, now - 1000), 1);  // present: no new record
            ASSERT_EQ(t.items(), 2);

            int pos = 0;
            const vorq_counter_record *r0 = t.iterate(&pos);
            const vorq_counter_record *r1 = t.iterate(&pos);
            ASSERT_NE(r0, nullptr);
            ASSERT_NE(r1, nullptr);
            // The end of the walk returns null and leaves the position at the number of records,
            // so a further call would not run past the table.
            EXPECT_EQ(t.iterate(&pos), nullptr);
            EXPECT_EQ(pos, 2);
            EXPECT_EQ(r0->id, b);
            EXPECT_EQ(r1->id, a);
            EXPECT_EQ(t.index(0), r0);
            EXPECT_EQ(t.index(1), r1);
            EXPECT_EQ(t.index(2), nullptr);
            EXPECT_EQ(t.index(-1), nullptr);
            // The second takes the slot after the first, wrapping from 1023 to 0.
            EXPECT_EQ(r1 - r0, want_slot == 1023 ? -1023 : 1);
            EXPECT_GE(r0->total, 4000u);
            EXPECT_GE(r1->total, 5000u);
            // The wide margin allows for a slow machine, while a difference that wrapped below
            // zero would land near the top of the 64-bit range and fail.
            EXPECT_LT(r0->total, 4000u + 1000000000u);
        }
    }
}

TEST_F(RuntimeCounters, TablesAreSeparate) {
    EXPECT_EQ(vorq_counter_saver_add_rule(7, vorq_rdtsc()), 1);
    EXPECT_EQ(vorq_counter_saver_get_items(), 1);
    EXPECT_EQ(vorq_dbgcounter_saver_get_items(), 0);
    EXPECT_EQ(vorq_dbgcounter_saver_index(0), nullptr);
}

TEST_F(RuntimeCounters, FullTableRefusesEveryAddition) {
    for (const table_ops &t : tables) {
        SCOPED_TRACE(t.name);
        vorq_counter_saver_reset();
        const uint64_t now = vorq_rdtsc();
        // The multiples of 7919 are distinct and nonzero, and the largest, 1024 * 7919 = 8109056,
        // fits in 32 bits. Each addition therefore needs a record of its own, and the last one
        // fills the table.
        for (uint32_t id = 1; id <= 1024; id++) ASSERT_EQ(t.add(id * 7919u, now), 1) << id;
        ASSERT_EQ(t.items(), 1024);
        const vorq_counter_record *first = t.index(0);
        ASSERT_NE(first, nullptr);
        const uint64_t before = first->total;
        // 0xABCDEF is 11259375, above the largest identifier stored, so it cannot be one of those
        // already present.
        EXPECT_EQ(t.add(0xABCDEFu, now - 1000), 0);   // new identifier
        // A full table turns away a known identifier as well, although it would need no new
        // record. The total compared below shows that no time was added either.
        EXPECT_EQ(t.add(first->id, now - 1000), 0);  // already present
        EXPECT_EQ(t.items(), 1024);
        EXPECT_EQ(first->total, before);
        // Every identifier is held exactly once.
        int pos = 0, seen = 0;
        uint64_t id_sum = 0;
        while (const vorq_counter_record *r = t.iterate(&pos)) {
            seen++;
            id_sum += r->id;
        }
        EXPECT_EQ(seen, 1024);
        // The sum of 1 to 1024 is 524800, times 7919 gives 4155891200. The product before the
        // division exceeds 32 bits, so the `ull` suffix is needed.
        EXPECT_EQ(id_sum, 7919ull * 1024 * 1025 / 2);
    }
}

TEST_F(RuntimeCounters, IdentifierZeroIsRefused) {
    EXPECT_EQ(vorq_counter_saver_add_rule(0, vorq_rdtsc()), 0);
    EXPECT_EQ(vorq_dbgcounter_saver_add_rule(0, vorq_rdtsc(), 0), 0);
    EXPECT_EQ(vorq_counter_saver_get_items(), 0);
    EXPECT_EQ(vorq_dbgcounter_saver_get_items(), 0);
}

TEST_F(RuntimeCounters, ElapsedTimeNeverWraps) {
    const uint64_t now = vorq_rdtsc();
    // A start later than the current reading gives 0 instead of a huge unsigned difference. The
    // offset of 10^12 ticks keeps the start in the future however slowly the test runs.
    EXPECT_EQ(vorq_counter_saver_get_differ(now + 1000000000000ULL), 0u);
    EXPECT_GE(vorq_counter_saver_get_differ(now - 2000), 2000u);
    // A start in the future is still accepted: the record is created, with a total of 0.
    EXPECT_EQ(vorq_counter_saver_add_rule(9, now + 1000000000000ULL), 1);
    ASSERT_NE(vorq_counter_saver_index(0), nullptr);
    EXPECT_EQ(vorq_counter_saver_index(0)->total, 0u);
}

TEST_F(RuntimeCounters, AccumulatorsAddElapsedTimeAndRestartTheTimer) {
    // Each accumulator is paired with the getter of its own sum and with that of the other, so
    // time booked to the wrong sum shows up in `other`.
    struct row {
        const char *name;
        void (*add)(uint64_t *);
        uint64_t (*get)();
        uint64_t (*other)();
    } rows[] = {
        {"pattern db", vorq_counter_saver_add_pd, vorq_counter_saver_global_counter_in_pd_get,
         vorq_counter_saver_global_counter_get},
        {"script", vorq_counter_saver_add_script, vorq_counter_saver_global_counter_get,
         vorq_counter_saver_global_counter_in_pd_get},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vorq_counter_saver_reset();
        const uint64_t start = vorq_rdtsc() - 10000;
        uint64_t timer = start;
        r.add(&timer);
        EXPECT_GE(r.get(), 10000u);
        // The accumulator writes a new reading through the pointer, so a caller can time
        // consecutive stretches with one variable.
        EXPECT_GT(timer, start);
        const uint64_t after_first = r.get();
        r.add(&timer);
        EXPECT_GE(r.get(), after_first);
        EXPECT_LT(r.get(), after_first + 1000000000u);  // measured from the restarted timer
        EXPECT_EQ(r.other(), 0u);
    }
    vorq_counter_saver_reset();
    EXPECT_EQ(vorq_counter_saver_global_counter_get(), 0u);
    EXPECT_EQ(vorq_counter_saver_global_counter_in_pd_get(), 0u);
}

TEST_F(RuntimeCounters, SaveTimerOnlyWhenActive) {
    uint64_t out = 0;
    EXPECT_EQ(vorq_counter_saver_savetimer(&out), &out);
    EXPECT_NE(out, 0u);
    // One nonzero argument is not enough to activate. The plain form then returns null and leaves
    // the caller's value alone, while the `alltime` form below stores a reading regardless.
    vorq_counter_saver_set_active(1, 0);
    out = 42;
    EXPECT_EQ(vorq_counter_saver_savetimer(&out), nullptr);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(vorq_counter_saver_savetimer_alltime(&out), &out);
    EXPECT_NE(out, 42u);
}

// Records and a sum are made while active, then every kind of call is repeated under each inactive
// setting. Reactivating at the end shows that the earlier data came through unchanged.
TEST_F(RuntimeCounters, InactiveCallsRecordNothingAndResetKeepsRecords) {
    ASSERT_EQ(vorq_counter_saver_add_rule(11, vorq_rdtsc()), 1);
    ASSERT_EQ(vorq_dbgcounter_saver_add_rule(11, vorq_rdtsc(), 0), 1);
    uint64_t seed = vorq_rdtsc() - 5000;
    vorq_counter_saver_add_pd(&seed);
    const uint64_t pd_before = vorq_counter_saver_global_counter_in_pd_get();
    const uint64_t total_before = vorq_counter_saver_index(0)->total;

    for (const auto &[a, b] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}}) {
        SCOPED_TRACE(testing::Message() << a << "," << b);
        vorq_counter_saver_set_active(a, b);
        EXPECT_EQ(vorq_counter_saver_is_active(), 0);
        // An inactive addition returns 1, the same as a successful one, so the result does not
        // tell a caller whether anything was recorded.
        EXPECT_EQ(vorq_counter_saver_add_rule(12, vorq_rdtsc() - 1000), 1);
        EXPECT_EQ(vorq_counter_saver_add_rule(11, vorq_rdtsc() - 1000), 1);
        EXPECT_EQ(vorq_dbgcounter_saver_add_rule(12, vorq_rdtsc(), 0), 1);
        // The accumulators must not restart the timer while inactive; the small value 5 would be
        // replaced by any real reading.
        uint64_t timer = 5;
        vorq_counter_saver_add_pd(&timer);
        vorq_counter_saver_add_script(&timer);
        EXPECT_EQ(timer, 5u);
        int pos = 0;
        EXPECT_EQ(vorq_counter_saver_iterate(&pos), nullptr);
        EXPECT_EQ(vorq_dbgcounter_saver_iterate(&pos), nullptr);
        EXPECT_EQ(pos, 0);
        EXPECT_EQ(vorq_counter_saver_index(0), nullptr);
        // This reset is ignored because the counters are inactive. Both tables still report one
        // record afterwards, and the sums are compared after the loop.
        vorq_counter_saver_reset();
        // The counts stay readable while inactive.
        EXPECT_EQ(vorq_counter_saver_get_items(), 1);
        EXPECT_EQ(vorq_dbgcounter_saver_get_items(), 1);
    }
    // Any two nonzero arguments activate the counters, and the active state reads back as 1, not
    // as the values passed.
    vorq_counter_saver_set_active(2, 3);
    EXPECT_EQ(vorq_counter_saver_is_active(), 1);
    ASSERT_NE(vorq_counter_saver_index(0), nullptr);
    // Identifier 11 was added again in each inactive round with a start 1000 ticks back; an equal
    // total proves that none of that time was counted.
    EXPECT_EQ(vorq_counter_saver_index(0)->total, total_before);
    EXPECT_EQ(vorq_counter_saver_global_counter_in_pd_get(), pd_before);
}

// These counts are process-wide and the fixture's reset is not used here, so the test notes the
// starting values and checks differences. Identifier 0 selects the current request's count and 1
// the running total.
TEST(RuntimePacketsStats, PerRequestAndTotalCounts) {
    const uint64_t starts = vorq_packets_stats_get_rinit_cnt();
    const uint64_t total = vorq_packets_stats_by_id(1);
    const uint64_t conns = vorq_connections_stats_get_total();

    vorq_packets_stats_rinit();
    EXPECT_EQ(vorq_packets_stats_by_id(0), 0u);
    vorq_packets_stats_new_sent();
    vorq_packets_stats_new_sent();
    EXPECT_EQ(vorq_packets_stats_by_id(0), 2u);
    EXPECT_EQ(vorq_packets_stats_by_id(1), total + 2);
    // Other identifiers, negative ones included, read as 0, so a caller cannot tell an unknown
    // identifier from a count of zero.
    for (const int refused : {2, -1, 1000}) EXPECT_EQ(vorq_packets_stats_by_id(refused), 0u) << refused;

    vorq_packets_stats_rinit();
    EXPECT_EQ(vorq_packets_stats_by_id(0), 0u);  // restarts with each request
    vorq_packets_stats_new_sent();
    EXPECT_EQ(vorq_packets_stats_by_id(0), 1u);
    EXPECT_EQ(vorq_packets_stats_by_id(1), total + 3);  // never restarts
    EXPECT_EQ(vorq_packets_stats_get_rinit_cnt(), starts + 2);

    vorq_connections_stats_new_conn();
    EXPECT_EQ(vorq_connections_stats_get_total(), conns + 1);
}

}  // namespace
