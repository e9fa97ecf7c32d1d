// Timing counters and request statistics: per-identifier nanoseconds in two
// fixed open-addressing tables (rules, debugging) with a first-use index,
// the script and pattern-database accumulators, and the request, packet and
// connection counts that the host reads back. Timing sits on the per-rule
// path: no allocation, and when inactive every timing call returns after
// testing the two activity flags.
#include <time.h>

#include <cstdint>
#include <cstring>

#include "vorq.h"

namespace {

constexpr uint32_t counter_slots = 1024;  // a power of two: the hash masks with slots - 1
static_assert((counter_slots & (counter_slots - 1)) == 0);

// One table: the records by hash slot, the same records in first-use order
// (what iteration returns), and how many slots are taken.
struct counter_table {
    vorq_counter_record records[counter_slots];
    vorq_counter_record *by_first_use[counter_slots];
    uint32_t count;
};

counter_table rule_table;
counter_table debug_table;
uint64_t script_total;  // nanoseconds in script rules
uint64_t pd_total;      // nanoseconds in the pattern database

// Timing is on only when the host set both flags nonzero.
int32_t active_first;
int32_t active_second;

uint64_t request_starts;
// [0] packets of the current request, [1] packets since the process started:
// one array, because the host reads them back by index.
uint64_t packets[2];
uint64_t connections;

inline bool counters_active() { return active_first != 0 && active_second != 0; }

// Elapsed time from `start` to `now`; a start after now (taken from another
// clock, or garbage) counts as nothing rather than wrapping to ~2^64.
inline uint64_t counters_elapsed(uint64_t now, uint64_t start) { return now < start ? 0 : now - start; }

// Identifier 0 marks an empty slot and can't be told apart from it, so it is
// refused (0) like a full table; the result is 1 otherwise.
int counters_add(counter_table &t, uint32_t id, uint64_t start) {
    if (!counters_active()) return 1;
    if (id == 0 || t.count >= counter_slots) return 0;
    const uint64_t now = vorq_rdtsc();
    // Fewer than counter_slots records are held, so the probe meets an empty
    // slot or the identifier before it wraps around completely.
    uint32_t slot = vorq_counter_saver_hash_long(id);
    while (t.records[slot].id != 0 && t.records[slot].id != id) slot = (slot + 1) & (counter_slots - 1);
    vorq_counter_record &r = t.records[slot];
    if (r.id == 0) {
        r.id = id;
        t.by_first_use[t.count++] = &r;
    }
    r.total += counters_elapsed(now, start);
    return 1;
}

const vorq_counter_record *counters_index(const counter_table &t, int i) {
    if (!counters_active() || i < 0 || static_cast<uint32_t>(i) >= t.count) return nullptr;
    return t.by_first_use[i];
}

const vorq_counter_record *counters_iterate(const counter_table &t, int *position) {
    if (!counters_active() || position == nullptr) return nullptr;
    const vorq_counter_record *r = counters_index(t, *position);
    if (r != nullptr) (*position)++;
    return r;
}

void counters_accumulate(uint64_t &total, uint64_t *timer) {
    if (!counters_active() || timer == nullptr) return;
    const uint64_t now = vorq_rdtsc();
    total += counters_elapsed(now, *timer);
    *timer = now;
}

}  // namespace

extern "C" {

uint64_t vorq_rdtsc(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void vorq_counter_saver_set_active(int a, int b) {
    active_first = a;
    active_second = b;
}

int vorq_counter_saver_is_active(void) { return counters_active() ? 1 : 0; }

void vorq_counter_saver_reset(void) {
    if (!counters_active()) return;
    memset(&rule_table, 0, sizeof rule_table);
    memset(&debug_table, 0, sizeof debug_table);
    script_total = 0;
    pd_total = 0;
}

uint64_t *vorq_counter_saver_savetimer(uint64_t *out) {
    if (!counters_active() || out == nullptr) return nullptr;
    *out = vorq_rdtsc();
    return out;
}

uint64_t *vorq_counter_saver_savetimer_alltime(uint64_t *out) {
    if (out == nullptr) return nullptr;
    *out = vorq_rdtsc();
    return out;
}

uint64_t vorq_counter_saver_get_differ(uint64_t start) { return counters_elapsed(vorq_rdtsc(), start); }

int vorq_counter_saver_add_rule(uint32_t id, uint64_t start) { return counters_add(rule_table, id, start); }

int vorq_dbgcounter_saver_add_rule(uint32_t id, uint64_t start, int /*ignored*/) {
    return counters_add(debug_table, id, start);
}

void vorq_counter_saver_add_pd(uint64_t *timer) { counters_accumulate(pd_total, timer); }
void vorq_counter_saver_add_script(uint64_t *timer) { counters_accumulate(script_total, timer); }
uint64_t vorq_counter_saver_global_counter_get(void) { return script_total; }
uint64_t vorq_counter_saver_global_counter_in_pd_get(void) { return pd_total; }

const vorq_counter_record *vorq_counter_saver_iterate(int *position) { return counters_iterate(rule_table, position); }
const vorq_counter_record *vorq_counter_saver_index(int i) { return counters_index(rule_table, i); }
const vorq_counter_record *vorq_dbgcounter_saver_iterate(int *position) {
    return counters_iterate(debug_table, position);
}
const vorq_counter_record *vorq_dbgcounter_saver_index(int i) { return counters_index(debug_table, i); }
int vorq_counter_saver_get_items(void) { return static_cast<int>(rule_table.count); }
int vorq_dbgcounter_saver_get_items(void) { return static_cast<int>(debug_table.count); }

// A cheap mix of the identifier's bits into a slot 0..1023.
uint32_t vorq_counter_saver_hash_long(uint32_t x) {
    const uint32_t t = (((x >> 16) - 0x5128012DU) ^ x) ^ 0xFED3AED7U;
    const uint32_t m = ((t + 0x1FFU) & (t >> 8)) & 0x1FFU;
    return ((t ^ 0xFEDCA987U) + 6U * m) & (counter_slots - 1);
}

void vorq_packets_stats_rinit(void) {
    request_starts++;
    packets[0] = 0;
}

void vorq_packets_stats_new_sent(void) {
    packets[0]++;
    packets[1]++;
}

uint64_t vorq_packets_stats_get_rinit_cnt(void) { return request_starts; }

uint64_t vorq_packets_stats_by_id(int i) { return i == 0 || i == 1 ? packets[i] : 0; }

void vorq_connections_stats_new_conn(void) { connections++; }
uint64_t vorq_connections_stats_get_total(void) { return connections; }

}  // extern "C"
