// The traced judgement of the pattern database (vorq_pd_trace_set): the
// matcher calls these at the places where it already holds the state, the
// entry and its fate; here they become steps for the tool that asked. None
// of this runs without a trace: the matcher tests its flag first.
#include <cstdlib>
#include <cstring>

#include "pattern_db_state.h"
#include "trace.h"

vorq_pd_trace_cb vorq_pd_trace_callback = nullptr;
void *vorq_pd_trace_user = nullptr;

namespace {

// The step's arrays, filled per step (PD_MAX_WORDS words each: static, so
// a traced judgement needs no room of its own for them).
uint64_t mask[PD_MAX_WORDS], missing[PD_MAX_WORDS], pending[PD_MAX_WORDS], confirmed[PD_MAX_WORDS],
    refused[PD_MAX_WORDS];
// pd.maybe as the last step left it: a bit that was pending then and is no
// longer had its confirmation run since, by the entry now told of.
uint64_t seen_maybe[PD_MAX_WORDS];

// One bit per entry (load order k) told of in the current judgement, so that
// the untested ones can be told after; all zero between judgements. Grown
// on a traced judgement only.
uint64_t *told = nullptr;
uint32_t told_entries = 0;

void remember_maybe() { std::memcpy(seen_maybe, pd.maybe, 8ull * pd.words); }

bool told_room() {
    const uint32_t total = pd.list_first[2 * pd.entry_count];
    if (total <= told_entries) return true;
    uint64_t *grown = static_cast<uint64_t *>(std::calloc(total / 64 + 1, 8));
    if (grown == nullptr) return false;
    std::free(told);
    told = grown;
    told_entries = total;
    return true;
}

// Tells entry `position` of the clearing (or detection) list of the
// function whose lists start at `lists`.
void tell(uint32_t clearing_list, uint64_t lists, bool clearing, uint32_t position, const uint64_t *state,
          uint32_t outcome) {
    const uint32_t clearing_count = pd.list_first[clearing_list + 1] - pd.list_first[clearing_list];
    const uint64_t record = clearing ? pd_u64(lists + 8ull * position)
                                     : pd_u64(lists + 8ull * (clearing_count + 1 + position));
    vorq_pd_trace_step s{};
    s.size = sizeof s;
    s.kind = VORQ_PD_STEP_ENTRY;
    s.words = pd.words;
    s.param = -1;
    s.state = state;
    s.clearing = clearing ? 1 : 0;
    s.position = position;
    s.cleared_bit = -1;
    uint64_t mask_at;
    if (clearing) {
        pd_clearing_entry c;
        std::memcpy(&c, pd_at(record), sizeof c);
        s.cleared_bit = c.bit;
        mask_at = record + sizeof c;
    } else {
        pd_detection_entry de;
        std::memcpy(&de, pd_at(record), sizeof de);
        pd_group g;
        std::memcpy(&g, pd_at(de.group), sizeof g);
        s.rule_id = de.id;
        s.level = de.level;
        s.group_id = g.group_id;
        mask_at = record + sizeof de;
    }
    uint64_t any_missing = 0;
    for (uint32_t w = 0; w < pd.words; ++w) {
        mask[w] = pd_u64(mask_at + 8ull * w);
        missing[w] = mask[w] & ~state[w];
        pending[w] = missing[w] & pd.maybe[w];
        const uint64_t ran = seen_maybe[w] & ~pd.maybe[w] & mask[w];
        confirmed[w] = ran & state[w];
        refused[w] = ran & ~state[w];
        any_missing |= missing[w];
    }
    // The matcher tells "mask not set, or whitelisted" as one: with every
    // bit set it was the whitelist.
    if (outcome == VORQ_PD_ENTRY_MISSING && any_missing == 0 && !clearing) outcome = VORQ_PD_ENTRY_WHITELISTED;
    s.outcome = outcome;
    s.mask = mask;
    s.missing = missing;
    s.pending = pending;
    s.confirmed = confirmed;
    s.refused = refused;
    vorq_pd_trace_callback(&s, vorq_pd_trace_user);
    remember_maybe();
}

}  // namespace

void vorq_pd_trace_scan(uint32_t scan, int param, const uint64_t *state) {
    if (vorq_pd_trace_callback == nullptr || pd.words > PD_MAX_WORDS) return;
    vorq_pd_trace_step s{};
    s.size = sizeof s;
    s.kind = VORQ_PD_STEP_SCAN;
    s.words = pd.words;
    s.scan = scan;
    s.param = param;
    s.state = state;
    s.cleared_bit = -1;
    vorq_pd_trace_callback(&s, vorq_pd_trace_user);
    remember_maybe();
}

void vorq_pd_trace_entry(uint32_t clearing_list, uint64_t lists, bool clearing, uint32_t position,
                         const uint64_t *state, uint32_t outcome) {
    if (vorq_pd_trace_callback == nullptr || pd.words > PD_MAX_WORDS) return;
    if (told_room()) {
        const uint32_t k = pd.list_first[clearing_list + (clearing ? 0 : 1)] + position;
        told[k / 64] |= 1ull << (k % 64);
    }
    tell(clearing_list, lists, clearing, position, state, outcome);
}

void vorq_pd_trace_untested(uint32_t clearing_list, uint64_t lists, const uint64_t *state) {
    if (vorq_pd_trace_callback == nullptr || pd.words > PD_MAX_WORDS || !told_room()) return;
    for (uint32_t list = clearing_list; list <= clearing_list + 1; ++list)
        for (uint32_t k = pd.list_first[list]; k < pd.list_first[list + 1]; ++k) {
            const uint64_t bit = 1ull << (k % 64);
            if (told[k / 64] & bit)
                told[k / 64] &= ~bit;
            else
                tell(clearing_list, lists, list == clearing_list, k - pd.list_first[list], state,
                     VORQ_PD_ENTRY_UNTESTED);
        }
}

extern "C" void vorq_pd_trace_set(vorq_pd_trace_cb cb, void *user) {
    vorq_pd_trace_user = cb != nullptr ? user : nullptr;
    vorq_pd_trace_callback = cb;
}
