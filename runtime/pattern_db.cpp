// The pattern-database engine: for one watched call, a fixed set of
// Hyperscan scans (queue buffer, parameters, script name, exclude list,
// domain blacklist) sets bits of a per-call match state of N words on the
// stack; a few prechecks set or clear bits of word 0; clearing entries and
// then detection entries of the function's entry are tested against it, and
// the first detection entry whose mask is all set fires. Only the entries
// that the loader's key index names for the bits this call set are tested,
// so a call's cost follows what it matched, not the number of rules. Loading,
// the checks of the file and the index are in pattern_db_load.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check_result.h"
#include "pattern_db_state.h"
#include "rules_whitelist.h"
#include "state.h"
#include "stored_regex.h"
#include "trace.h"

namespace {

constexpr uint32_t RINIT_COUNTER_ID = 301;
constexpr int32_t CALL_COUNTER_BASE = 400;
constexpr size_t DOMAIN_SIZE = 256;
constexpr uint32_t SHORT_TEXT = 4;  // texts of at most this many bytes skip the exclude and domain scans
constexpr int SCAN_STOP = -3;

// Candidate paths set by vorq_pd_set_v2_database_paths; empty means the default.
char first_path[VORQ_PATH_MAX];
char second_path[VORQ_PATH_MAX];
int database_version;  // 0 storage, 1 pattern database

// The texts that a call scans with match_set_index, as bits of a pending
// confirmation: the buffer, the script name and parameter i at SOURCE_PARAM + i.
constexpr uint32_t SOURCE_BUFFER = 0, SOURCE_SCRIPT = 1, SOURCE_PARAM = 2, SOURCE_COUNT = 32;
constexpr uint32_t SOURCE_NONE = SOURCE_COUNT;  // confirmed at once

// What a parameter database's scan did, recorded for the memo: each state
// bit it set and each confirmation it deferred, once, in the order found.
struct scan_record {
    uint32_t count = 0;
    bool full = false;  // more than PD_MEMO_EVENTS: not remembered
    uint32_t event[PD_MEMO_EVENTS];
    void add(uint32_t e) {
        for (uint32_t i = 0; i < count; ++i)
            if (event[i] == e) return;
        if (count == PD_MEMO_EVENTS) {
            full = true;
            return;
        }
        event[count++] = e;
    }
};

// What a scan's callback works on.
struct scan_context {
    uint64_t *state;
    const char *text;
    unsigned int length;
    uint32_t source;  // which text, or SOURCE_NONE
    scan_record *record = nullptr;  // a scan the memo will remember
};

// False when `id` needs a PCRE confirmation that the scanned text does not
// give; otherwise the bit to set in *bit.
bool confirm(unsigned int id, const scan_context *ctx, uint64_t *bit) {
    if (id < pd.first_pcre_id) {
        *bit = id;
        return true;
    }
    const uint64_t index = static_cast<uint64_t>(id) - pd.first_pcre_id;
    if (index >= pd.pcre_count || pd.pcre_codes[index] == nullptr) return false;
    if (vorq_run_confirmation(&pd.pcre_forms[index], ctx->text, static_cast<int>(ctx->length)) <= 0)
        return false;
    *bit = pd.pcre_bits[index];
    return true;
}

// A PCRE confirmation is deferred until an entry needs its bit: most bits
// that a scan finds are needed by no entry whose other bits are set, and a
// PCRE run costs more than everything else a match does. The texts do not
// change during a call, so a later run answers as the run at the match
// would have; and a bit set by several texts or entries is set when any
// confirms, as it would have been. Word 0 is read and changed by the
// prechecks, so its bits are confirmed at once. The pending records live in
// pd (pcre_pending, pcre_touched, maybe) and are cleared by end_call.
void defer(uint64_t index, uint32_t source, const uint64_t *state) {
    const uint32_t bit = pd.pcre_bits[index];
    if (state[bit / 64] & (1ull << (bit % 64))) return;  // set already: a confirmation adds nothing
    if (pd.pcre_pending[index] == 0) pd.pcre_touched[pd.touched_count++] = static_cast<uint32_t>(index);
    pd.pcre_pending[index] |= 1u << source;
    pd.maybe[bit / 64] |= 1ull << (bit % 64);
}

int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *c) {
    const scan_context *ctx = static_cast<const scan_context *>(c);
    if (id >= pd.first_pcre_id && ctx->source < SOURCE_COUNT) {
        const uint64_t index = static_cast<uint64_t>(id) - pd.first_pcre_id;
        if (index < pd.pcre_count && pd.pcre_codes[index] != nullptr && pd.pcre_bits[index] >= 64) {
            if (ctx->record != nullptr) ctx->record->add(PD_MEMO_DEFER | static_cast<uint32_t>(index));
            defer(index, ctx->source, ctx->state);
            return 0;
        }
    }
    uint64_t bit = 0;
    // An id beyond the match state has no bit to set.
    if (confirm(id, ctx, &bit) && bit < 64ull * pd.words) {
        ctx->state[bit / 64] |= 1ull << (bit % 64);
        if (ctx->record != nullptr) ctx->record->add(static_cast<uint32_t>(bit));
    }
    return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *c) {
    const scan_context *ctx = static_cast<const scan_context *>(c);
    uint64_t bit = 0;
    if (!confirm(id, ctx, &bit)) return 0;
    ctx->state[0] = (ctx->state[0] | PD_EXCLUDE_ARGS) & ~PD_EXCLUDE_ARGS_ALT;
    return SCAN_STOP;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                        void *c) {
    const scan_context *ctx = static_cast<const scan_context *>(c);
    uint64_t bit = 0;
    if (confirm(id, ctx, &bit)) ctx->state[0] &= ~PD_EXCLUDE_SCRIPT;
    return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                          void *c) {
    const scan_context *ctx = static_cast<const scan_context *>(c);
    uint64_t bit = 0;
    if (!confirm(id, ctx, &bit)) return 0;
    ctx->state[0] |= PD_DOMAIN_BLACKLIST;
    return SCAN_STOP;
}

// -1 without a database at `db`; else what hs_scan answers (nonzero when a
// callback stopped the scan, or when there is no scratch).
int match_scan(uint64_t db, const char *text, uint32_t length, match_event_handler cb, uint64_t *state,
               uint32_t source = SOURCE_NONE) {
    if (pd_is_none(db)) return -1;
    scan_context ctx{state, text, length, source};
    return hs_scan(reinterpret_cast<const hs_database_t *>(pd_at(db)), text, length, 0, pd.scratch, cb, &ctx);
}

// The memo of parameter scans. The includes' paths and most of
// preg_replace's patterns and replacements come back at every request a
// worker serves, and a parameter database holds every rule's parameter
// expression: its scan is most of what a call costs once the calls reach
// rules. What a scan does to the state depends on the database and the
// text alone (its bits, the confirmations it runs at once, the ones it
// defers), so a scan of a text seen before replays what the first one did:
// the bits are set and the deferred confirmations deferred again, to be run
// on this call's text if an entry needs them, exactly as the scan would.
// The hash picks a set of two slots (the one used least recently taking a
// new text), the text is compared whole, so a text that is not the
// remembered one is scanned; texts longer than the
// host's table holds, scans of the 31st parameter on (their confirmations
// are not deferred) and scans that did more than a slot records are not
// remembered.
uint64_t memo_key(uint64_t db, const char *text, uint32_t len) {
    return vorq_memo_hash((db * VORQ_MEMO_SEED) ^ len, text, len) | 1;
}

// The slot of `key` among the two of its set in `table` (sets of two), or
// null; *victim gets the one a new text would take: a free one, else the
// one used least recently.
template <class Slot>
Slot *memo_find(Slot *table, uint32_t sets, uint64_t key, uint64_t db, const char *text, uint32_t length,
                Slot **victim) {
    Slot *set = table + 2 * ((key >> 1) & (sets - 1));
    for (int w = 0; w < 2; ++w)
        if (set[w].key == key && set[w].db == db && set[w].len == length &&
            std::memcmp(set[w].text, text, length) == 0)
            return &set[w];
    *victim = set[0].key == 0 ? &set[0] : set[1].key == 0 ? &set[1] : set[0].used <= set[1].used ? &set[0] : &set[1];
    return nullptr;
}

// One parameter database's scan of one parameter's text into `state`,
// answered from the memo when it holds the same scan: as match_scan with
// match_set_index.
template <class Slot>
int memo_scan(Slot *table, uint32_t sets, uint64_t db, const char *text, uint32_t length, uint64_t *state,
              uint32_t source) {
    const uint64_t key = memo_key(db, text, length);
    Slot *victim = nullptr;
    if (Slot *slot = memo_find(table, sets, key, db, text, length, &victim)) {
        ++pd.scan_memo_hits;
        slot->used = ++pd.scan_memo_clock;
        for (uint32_t i = 0; i < slot->events; ++i) {
            const uint32_t e = slot->event[i];
            if (e & PD_MEMO_DEFER)
                defer(e & ~PD_MEMO_DEFER, source, state);
            else
                state[e / 64] |= 1ull << (e % 64);
        }
        return 0;
    }
    scan_record record;
    scan_context ctx{state, text, length, source, &record};
    const int rc = hs_scan(reinterpret_cast<const hs_database_t *>(pd_at(db)), text, length, 0, pd.scratch,
                           match_set_index, &ctx);
    if (rc == HS_SUCCESS && !record.full) {
        victim->key = key;
        victim->db = db;
        victim->used = ++pd.scan_memo_clock;
        victim->len = length;
        victim->events = record.count;
        std::memcpy(victim->event, record.event, sizeof record.event[0] * record.count);
        std::memcpy(victim->text, text, length);
    }
    return rc;
}

int param_scan(uint64_t db, const char *text, uint32_t length, uint64_t *state, uint32_t source) {
    if (pd.scan_memo == nullptr || pd_is_none(db) || length == 0 || length > PD_MEMO_LONG_TEXT ||
        source >= SOURCE_COUNT || pd.scratch == nullptr)
        return match_scan(db, text, length, match_set_index, state, source);
    if (length <= PD_MEMO_TEXT) return memo_scan(pd.scan_memo, PD_MEMO_SETS, db, text, length, state, source);
    return memo_scan(pd.scan_memo_long, PD_MEMO_LONG_SETS, db, text, length, state, source);
}

// The storage's group test with application id 0: a requested group takes
// part even when disabled; otherwise an enabled group.
int is_group_enabled(const pd_group &g, int32_t app_id, int32_t requested) {
    if (requested != 0 && requested == g.group_id) return 1;
    return g.enabled == 1 && (app_id == 0 || static_cast<uint32_t>(app_id) == g.app_id);
}

// The text of a pending confirmation's source in this call.
struct call_texts {
    const char *buf, *script;
    uint32_t buf_len, script_len;
    const char *text(uint32_t source, uint32_t *len) const {
        if (source == SOURCE_BUFFER) return *len = buf_len, buf;
        if (source == SOURCE_SCRIPT) return *len = script_len, script;
        return vorq_param_at(static_cast<int>(source - SOURCE_PARAM), len);
    }
};

uint32_t param_source(int i) {
    return static_cast<uint32_t>(i) < SOURCE_COUNT - SOURCE_PARAM ? SOURCE_PARAM + static_cast<uint32_t>(i) : SOURCE_NONE;
}

// Runs the pending confirmations of `bit` (a bit of pd.maybe that `state`
// lacks): true and the bit set when one confirms; else false, and the bit
// is no longer pending.
bool confirm_pending(uint64_t *state, uint32_t bit, const call_texts &t) {
    pd.maybe[bit / 64] &= ~(1ull << (bit % 64));
    const uint32_t *first = std::lower_bound(pd.pcre_by_bit_bits, pd.pcre_by_bit_bits + pd.pcre_count, bit);
    for (const uint32_t *at = first; at != pd.pcre_by_bit_bits + pd.pcre_count && *at == bit; ++at) {
        const uint32_t index = pd.pcre_by_bit[at - pd.pcre_by_bit_bits];
        uint32_t sources = pd.pcre_pending[index];
        pd.pcre_pending[index] = 0;
        for (; sources != 0; sources &= sources - 1) {
            uint32_t len = 0;
            const char *text = t.text(static_cast<uint32_t>(__builtin_ctz(sources)), &len);
            if (vorq_run_confirmation(&pd.pcre_forms[index], text, static_cast<int>(len)) > 0) {
                state[bit / 64] |= 1ull << (bit % 64);
                return true;
            }
        }
    }
    return false;
}

// Whether the mask of entry k (load order, see pd_state) can be all set:
// every bit set, or pending.
bool mask_possible(const uint64_t *state, uint32_t k) {
    for (uint32_t j = pd.mask_first[k]; j < pd.mask_first[k + 1]; ++j) {
        const uint32_t w = pd.mask_word_index[j];
        const uint64_t m = pd.mask_word_bits[j];
        if (((state[w] | pd.maybe[w]) & m) != m) return false;
    }
    return true;
}

// Whether the mask of entry k is all set, its pending bits confirmed first
// (the entry passed mask_possible).
bool mask_set(uint64_t *state, uint32_t k, const call_texts &t) {
    for (uint32_t j = pd.mask_first[k]; j < pd.mask_first[k + 1]; ++j) {
        const uint32_t w = pd.mask_word_index[j];
        const uint64_t m = pd.mask_word_bits[j];
        for (uint64_t need = m & ~state[w]; need != 0; need &= need - 1)
            if ((pd.maybe[w] & need & -need) == 0 ||
                !confirm_pending(state, 64 * w + static_cast<uint32_t>(__builtin_ctzll(need)), t))
                return false;
    }
    return true;
}

// Forgets every pending confirmation of the call.
void end_call() {
    for (uint32_t i = 0; i < pd.touched_count; ++i) {
        const uint32_t index = pd.pcre_touched[i];
        pd.pcre_pending[index] = 0;
        pd.maybe[pd.pcre_bits[index] / 64] = 0;
    }
    pd.touched_count = 0;
}

// Set bits of `x`. The baseline x86-64 target has no popcount instruction
// and the compiler's builtin would call a library routine.
inline uint32_t bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// The positions of list `list` that can have their mask all set in `state`
// with the pending bits (or in any state with fewer bits), marked in
// pd.candidates: the entries filed under a key that is set or pending and
// that the initial state lacks, and the always-tested ones. An entry under
// another key needs a bit that is clear and that nothing can set.
// [*lo, *hi) gets the candidate words that may be nonzero.
void mark_candidates(const uint64_t *state, uint32_t list, uint32_t *lo, uint32_t *hi) {
    uint32_t low = UINT32_MAX, high = 0;
    auto mark = [&](uint32_t position) {
        const uint32_t w = position / 64;
        pd.candidates[w] |= 1ull << (position % 64);
        low = std::min(low, w);
        high = std::max(high, w + 1);
    };
    for (uint32_t a = pd.always_first[list]; a < pd.always_first[list + 1]; ++a) mark(pd.always_members[a]);
    for (uint32_t j = pd.key_first[list]; j < pd.key_first[list + 1]; ++j) {
        const uint32_t w = pd.key_word_index[j];
        const uint64_t keys = pd.key_word_bits[j];
        for (uint64_t set = (state[w] | pd.maybe[w]) & ~pd.initial[w] & keys; set != 0; set &= set - 1) {
            const uint64_t below = (set & -set) - 1;
            const uint32_t key = pd.key_word_first[j] + bit_count(keys & below);
            for (uint32_t m = pd.key_member_first[key]; m < pd.key_member_first[key + 1]; ++m)
                mark(pd.key_members[m]);
        }
    }
    *lo = low == UINT32_MAX ? 0 : low;
    *hi = high;
}

// The next marked position at or after word *w of [*w, hi), cleared as it
// is taken; false when none is left.
bool next_candidate(uint32_t *w, uint32_t hi, uint32_t *position) {
    for (; *w < hi; ++*w) {
        const uint64_t c = pd.candidates[*w];
        if (c == 0) continue;
        pd.candidates[*w] = c & (c - 1);
        *position = 64 * *w + static_cast<uint32_t>(__builtin_ctzll(c));
        return true;
    }
    return false;
}

const char *entry_name(const pd_function_entry &e) { return reinterpret_cast<const char *>(pd_at(e.name)); }

// The entry at `p` when it is one that the loader checked, else null.
const pd_function_entry *checked_entry(const void *p) {
    if (pd.base == nullptr || p == nullptr) return nullptr;
    const unsigned char *at = static_cast<const unsigned char *>(p);
    if (at < pd.base || at >= pd.base + pd.size) return nullptr;
    const uint64_t off = static_cast<uint64_t>(at - pd.base);
    if (!std::binary_search(pd.entries, pd.entries + pd.entry_count, off)) return nullptr;
    return static_cast<const pd_function_entry *>(p);
}

constexpr uint32_t PARAM_SCANS = PD_SCAN_PARAMS_SET, EXCLUDE_ARGS_SCAN = PD_SCAN_EXCLUDE_ARGS_SET,
                   DOMAIN_SCAN = PD_SCAN_DOMAIN_SET;
constexpr uint64_t EXCLUDE_ARGS_BITS = PD_EXCLUDE_ARGS_BITS;
static_assert(PD_EXCLUDE_ARGS_BITS == (PD_EXCLUDE_ARGS | PD_EXCLUDE_ARGS_ALT));

// Which of the parameter scans `scans` (those the flags select) a call of
// checked entry `entry` must run, from `state` as everything else left it:
// each scan that can change a bit of the mask of an entry that may still
// fire, that is an entry whose mask bits are all set, pending or settable by
// one of these scans. No other entry can read a bit they change, whatever
// the clearing entries do (they only take bits away), so leaving the others
// out changes no verdict. Entries are found through the gate index, as
// mark_candidates finds them through the other, with the exclude and domain
// bits counted as set: its keys are bits the parameter databases cannot
// set, so only the entries that what else the call set reaches are looked
// at, and those with no such bit are always looked at.
uint32_t scans_needed(const uint64_t *state, uint32_t entry, uint32_t scans) {
    const uint64_t *param = pd.param_bits + static_cast<uint64_t>(entry) * pd.words;
    uint64_t extra0 = 0;
    if (scans & EXCLUDE_ARGS_SCAN) extra0 |= EXCLUDE_ARGS_BITS;
    if (scans & DOMAIN_SCAN) extra0 |= PD_DOMAIN_BLACKLIST;
    auto changed = [&](uint32_t w) { return ((scans & PARAM_SCANS) ? param[w] : 0) | (w == 0 ? extra0 : 0); };
    uint32_t need = 0;
    // The scans entry k's mask needs, or none when it cannot fire.
    auto test = [&](uint32_t k) {
        uint32_t uses = 0;
        for (uint32_t j = pd.mask_first[k]; j < pd.mask_first[k + 1]; ++j) {
            const uint32_t w = pd.mask_word_index[j];
            const uint64_t m = pd.mask_word_bits[j];
            if (((state[w] | pd.maybe[w] | changed(w)) & m) != m) return;
            if ((scans & PARAM_SCANS) && (param[w] & m) != 0) uses |= PARAM_SCANS;
            if (w == 0 && (m & EXCLUDE_ARGS_BITS) != 0) uses |= scans & EXCLUDE_ARGS_SCAN;
            if (w == 0 && (m & PD_DOMAIN_BLACKLIST) != 0) uses |= scans & DOMAIN_SCAN;
        }
        need |= uses;
    };
    for (uint32_t list = 2 * entry; list < 2 * entry + 2 && need != scans; ++list) {
        const uint32_t first = pd.list_first[list];
        for (uint32_t a = pd.gate_always_first[list]; a < pd.gate_always_first[list + 1] && need != scans; ++a)
            test(first + pd.gate_always_members[a]);
        for (uint32_t j = pd.gate_key_first[list]; j < pd.gate_key_first[list + 1] && need != scans; ++j) {
            const uint32_t w = pd.gate_key_word_index[j];
            const uint64_t keys = pd.gate_key_word_bits[j];
            for (uint64_t set = (state[w] | pd.maybe[w] | changed(w)) & ~pd.initial[w] & keys;
                 set != 0 && need != scans; set &= set - 1) {
                const uint64_t below = (set & -set) - 1;
                const uint32_t key = pd.gate_key_word_first[j] + bit_count(keys & below);
                for (uint32_t m = pd.gate_key_member_first[key];
                     m < pd.gate_key_member_first[key + 1] && need != scans; ++m)
                    test(first + pd.gate_key_members[m]);
            }
        }
    }
    return need;
}

// The detection entry that fires for the entry at `off`, or none (0);
// *word0 gets state word 0 when nothing fires.
uint64_t match_rules(uint64_t off, const char *buf, int buf_len, int32_t min_level, int32_t group, uint64_t *word0) {
    pd_function_entry e;
    std::memcpy(&e, pd_at(off), sizeof e);
    pd_header h;
    std::memcpy(&h, pd.base, sizeof h);
    uint64_t state[PD_MAX_WORDS];
    std::memcpy(state, pd.initial, 8ull * pd.words);
    state[0] |= e.flags & PD_COPIED_FLAGS;
    call_texts t{buf, nullptr, static_cast<uint32_t>(buf_len), 0};
    t.script = vorq_cur_script(&t.script_len);
    const char *script = t.script;
    const uint32_t script_len = t.script_len;
    const int params = vorq_get_params_new_numb();
    uint32_t len = 0;
    // Every entry the host hands in is a checked one (checked_entry), and
    // the request-init and mode entries were checked with them.
    const uint64_t *found = std::lower_bound(pd.entries, pd.entries + pd.entry_count, off);
    const bool indexed = found != pd.entries + pd.entry_count && *found == off;
    const uint32_t entry = indexed ? static_cast<uint32_t>(found - pd.entries) : 0;
    // A trace costs this one test when none is asked for; the calls at
    // each scan and entry are marked unlikely, so that they stay out of the
    // loops' straight path. Scans are told in the order they run.
    const bool traced = vorq_pd_trace_callback != nullptr;
    if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_INITIAL, -1, state);

    uint32_t scans = 0;
    if ((e.flags & (PD_SCAN_PARAMS | PD_SCAN_PARAM0 | PD_SCAN_PARAM1)) && params > 0) scans |= PARAM_SCANS;
    if ((e.flags & (PD_EXCLUDE_ARGS | PD_EXCLUDE_ARGS_ALT)) && params > 0) scans |= EXCLUDE_ARGS_SCAN;
    if ((e.flags & PD_DOMAIN_BLACKLIST) && params > 0) scans |= DOMAIN_SCAN;
    // Left until the other scans and the prechecks have run, when the
    // parameter scans' bits are known and none is in word 0: the parameter
    // databases then set only bits that nothing else reads or clears, and
    // the exclude and domain scans change word-0 bits that no precheck
    // reads, so running them later gives the same state.
    const uint8_t later_scans = indexed && pd.param_scans != nullptr ? pd.param_scans[entry] : 0;
    const bool later = later_scans != 0;

    auto param_scans = [&] {
        ++pd.param_scan_calls;
        if (e.flags & PD_SCAN_PARAMS)
            for (int i = 0; i < params; ++i) {
                const char *p = vorq_param_at(i, &len);
                const bool stop = param_scan(e.params_db, p, len, state, param_source(i)) != 0;
                if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_PARAMS, i, state);
                if (stop) break;
            }
        if (e.flags & PD_SCAN_PARAM0) {
            const char *p = vorq_param_at(0, &len);
            param_scan(e.param0_db, p, len, state, param_source(0));
            if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_PARAM0, 0, state);
        }
        if ((e.flags & PD_SCAN_PARAM1) && params > 1) {
            const char *p = vorq_param_at(1, &len);
            param_scan(e.param1_db, p, len, state, param_source(1));
            if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_PARAM1, 1, state);
        }
    };
    auto exclude_args_scan = [&] {
        for (int i = 0; i < params; ++i) {
            const char *p = vorq_param_at(i, &len);
            if (len > SHORT_TEXT && match_scan(h.exclude_db, p, len, match_set_index_exclude_list_args, state) != 0)
                break;
        }
        if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_EXCLUDE, -1, state);
    };
    auto domain_scan = [&] {
        for (int i = 0; i < params; ++i) {
            const char *p = vorq_param_at(i, &len);
            if (len <= SHORT_TEXT) continue;
            char domain[DOMAIN_SIZE];
            vorq_extract_domain_name(p, domain, sizeof domain);
            if (match_scan(h.domain_db, domain, static_cast<uint32_t>(strnlen(domain, sizeof domain)),
                           match_set_index_domain_blak_list_args, state) != 0)
                break;
        }
        if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_DOMAIN, -1, state);
    };

    if (e.flags & PD_SCAN_BUFFER) {
        match_scan(e.buffer_db, buf, t.buf_len, match_set_index, state, SOURCE_BUFFER);
        if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_QUEUE, -1, state);
    }
    // The Hyperscan scans only set bits, so their order among themselves
    // does not matter; all of them come before the word-0 tests.
    if (!later && (scans & PARAM_SCANS)) param_scans();
    if ((e.flags & PD_SCAN_SCRIPT) && script_len > 0) {
        match_scan(e.script_db, script, script_len, match_set_index, state, SOURCE_SCRIPT);
        if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_SCRIPT, -1, state);
    }
    if (!later && (scans & EXCLUDE_ARGS_SCAN)) exclude_args_scan();
    if ((e.flags & PD_EXCLUDE_SCRIPT) && script_len > SHORT_TEXT) {
        match_scan(h.exclude_db, script, script_len, match_set_index_exclude_list_script, state);
        if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_EXCLUDE, -1, state);
    }
    if (!later && (scans & DOMAIN_SCAN)) domain_scan();
    if ((e.flags & PD_MAIL) && vorq_check_mail_heuristic(entry_name(e))) state[0] |= PD_MAIL;
    if ((e.flags & PD_READ_MODE) && off == h.mode_entry && params >= 2) {
        const char *mode = vorq_param_at(1, &len);
        if ((len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b')) state[0] &= ~PD_READ_MODE;
    }
    if ((e.flags & (PD_INCLUSION | PD_EXCLUDE_CHECK)) && vorq_precheck_params_for_inclusion()) state[0] |= PD_INCLUSION;
    if (e.flags & PD_EXCLUDE_CHECK) {
        if (state[0] & PD_INCLUSION)
            state[0] |= PD_EXCLUDE_CHECK;
        else if (vorq_check_exclude_list())
            state[0] |= PD_EXCLUDE_CHECK;
    }
    if (traced) [[unlikely]] vorq_pd_trace_scan(VORQ_PD_SCAN_MARKS, -1, state);
    // Scans whose bits no mask of the lists reads are left out for good.
    if (later) scans &= later_scans;
    if (later && scans != 0) {
        const uint32_t need = scans_needed(state, entry, scans);
        if (need & PARAM_SCANS) param_scans();
        if (need & EXCLUDE_ARGS_SCAN) exclude_args_scan();
        if (need & DOMAIN_SCAN) domain_scan();
    }

    // The loader checked both lists, every record and every bit index, and
    // indexed the lists of every entry it checked, this one among them.
    uint64_t fired = 0;
    if (indexed) {
        const uint32_t clearing_list = 2 * entry;
        const uint64_t lists = off + sizeof(pd_function_entry);
        // Clearing entries in list order, each tested against the state the
        // ones before it left: clearing only takes bits away, so an entry
        // that is no candidate in the state before them cannot fire.
        uint32_t w = 0, hi = 0, position = 0;
        mark_candidates(state, clearing_list, &w, &hi);
        const uint32_t clearing_first = pd.list_first[clearing_list];
        while (next_candidate(&w, hi, &position)) {
            const uint32_t k = clearing_first + position;
            if (!mask_possible(state, k) || !mask_set(state, k, t)) {
                if (traced) [[unlikely]] vorq_pd_trace_entry(clearing_list, lists, true, position, state, VORQ_PD_ENTRY_MISSING);
                continue;
            }
            if (traced) [[unlikely]] vorq_pd_trace_entry(clearing_list, lists, true, position, state, VORQ_PD_ENTRY_CLEARED);
            int32_t bit;
            std::memcpy(&bit, pd_at(pd_u64(lists + 8ull * position)), 4);
            state[0] &= ~PD_SCRIPT_RULES;
            state[bit / 64] &= ~(1ull << (bit % 64));
            pd.maybe[bit / 64] &= ~(1ull << (bit % 64));  // cleared whatever a confirmation would say
        }
        // Detection entries: the first candidate in list order that fires.
        const uint32_t detection_list = clearing_list + 1;
        const uint32_t detection_first = pd.list_first[detection_list];
        const uint64_t detections = lists + 8ull * (detection_first - clearing_first + 1);
        mark_candidates(state, detection_list, &w, &hi);
        while (next_candidate(&w, hi, &position)) {
            // Cheapest tests first: most candidates fail on a bit of their
            // mask, and a confirmation is run only for an entry that may fire.
            const uint32_t k = detection_first + position;
            if (!mask_possible(state, k)) {
                if (traced) [[unlikely]] vorq_pd_trace_entry(clearing_list, lists, false, position, state, VORQ_PD_ENTRY_MISSING);
                continue;
            }
            const uint64_t d = pd_u64(detections + 8ull * position);
            pd_detection_entry de;
            std::memcpy(&de, pd_at(d), sizeof de);
            pd_group g;
            std::memcpy(&g, pd_at(de.group), sizeof g);
            if (!is_group_enabled(g, 0, group) || de.level < min_level) {
                if (traced) [[unlikely]]
                    vorq_pd_trace_entry(clearing_list, lists, false, position, state,
                                        is_group_enabled(g, 0, group) ? VORQ_PD_ENTRY_LEVEL_BELOW
                                                                      : VORQ_PD_ENTRY_GROUP_DISABLED);
                continue;
            }
            if (!mask_set(state, k, t) || vorq_is_file_white_listed(static_cast<uint32_t>(de.id))) {
                // Told as whitelisted when the mask is all set.
                if (traced) [[unlikely]] vorq_pd_trace_entry(clearing_list, lists, false, position, state, VORQ_PD_ENTRY_MISSING);
                continue;
            }
            if (traced) [[unlikely]] vorq_pd_trace_entry(clearing_list, lists, false, position, state, VORQ_PD_ENTRY_FIRED);
            for (; w < hi; ++w) pd.candidates[w] = 0;
            fired = d;
            break;
        }
        if (traced) [[unlikely]] vorq_pd_trace_untested(clearing_list, lists, state);
    }
    end_call();
    if (fired == 0 && word0 != nullptr) *word0 = state[0];
    return fired;
}

// The result of a fired detection entry.
void fill_from_detection(vorq_check_result *res, uint64_t d) {
    pd_detection_entry de;
    std::memcpy(&de, pd_at(d), sizeof de);
    const uint64_t word0 = pd_u64(d + sizeof(pd_detection_entry));
    const char *description = pd_is_none(de.description) ? "" : reinterpret_cast<const char *>(pd_at(de.description));
    vorq_result_fill(res, de.id, de.action == PD_ACTION_BLOCK,
                     de.action != PD_ACTION_NONE && (word0 & PD_EXCLUDE_CHECK) != 0, description);
}

// Whether the fired detection entry `d` upper-cases the newest letter: in a
// database that marks calls as the rule walk does, its own `marks` says so
// (the walk marks for a rule without a false-positive test or with danger
// files, in neither the check_block nor the mail branch); else any bit of
// PD_UPPERCASE_MASK in its mask.
bool fire_marks(uint64_t d) {
    if (pd.marks) {
        uint32_t marks = 0;
        std::memcpy(&marks, pd_at(d + offsetof(pd_detection_entry, marks)), 4);
        return (marks & PD_FIRE_MARKS) != 0;
    }
    return (pd_u64(d + sizeof(pd_detection_entry)) & PD_UPPERCASE_MASK) != 0;
}

// What the RCE database's scan of one parameter collects: the PCRE indexes
// of the RCE lines whose prefilter matched, at most pd.rce_room of them.
struct rce_scan {
    uint32_t found = 0;
};

int collect_rce(unsigned int id, unsigned long long, unsigned long long, unsigned int, void *c) {
    auto *scan = static_cast<rce_scan *>(c);
    if (id < pd.first_pcre_id) return 0;
    const uint64_t index = static_cast<uint64_t>(id) - pd.first_pcre_id;
    if (index >= pd.pcre_count || pd.pcre_codes[index] == nullptr) return 0;
    const uint32_t bit = pd.pcre_bits[index];
    if (bit != PD_RCE_BIT && bit != PD_RCE_LOG_BIT) return 0;
    if (scan->found < pd.rce_room) pd.rce_found[scan->found++] = static_cast<uint32_t>(index);
    return 0;
}

// The RCE test of vorq_fast_bad_syscall_detection_files over the call's
// parameters: parameters of at least 2 bytes in order; in one parameter the
// first line of the list (the lowest id: make-patterndb numbers them in list
// order) whose anchored PCRE run matches decides, and a "log" line sets the
// RCE logger mode. Every hit is PCRE's: Hyperscan only selects the lines
// worth running.
bool rce_hit() {
    if (pd_is_none(pd.rce_db) || pd.scratch == nullptr) return false;
    // The lines are spread over several databases (a Hyperscan compile grows
    // faster than its pattern count); each parameter is scanned by all.
    const int params = vorq_get_params_new_numb();
    for (int i = 0; i < params; ++i) {
        uint32_t len = 0;
        const char *p = vorq_param_at(i, &len);
        if (len < 2) continue;
        rce_scan scan;
        for (uint64_t at = pd.rce_db, db = pd_u64(at); !pd_is_none(db); at += 8, db = pd_u64(at))
            hs_scan(reinterpret_cast<const hs_database_t *>(pd_at(db)), p, len, 0, pd.scratch, collect_rce, &scan);
        if (scan.found == 0) continue;
        std::sort(pd.rce_found, pd.rce_found + scan.found);
        for (uint32_t k = 0; k < scan.found; ++k) {
            const uint32_t index = pd.rce_found[k];
            if (vorq_run_anchored(reinterpret_cast<const unsigned char *>(pd.pcre_codes[index]), p,
                                  static_cast<int>(len)) <= 0)
                continue;
            if (pd.pcre_bits[index] == PD_RCE_LOG_BIT) vorq_set_logger_rce();
            return true;
        }
    }
    return false;
}

// The domain test of vorq_fast_bad_syscall_detection_by_map_domain: the
// domain of each parameter of at least 5 bytes, looked up in the
// domain-blacklist database (make-patterndb writes each black-listed host as
// an exact literal).
bool domain_hit(const pd_header &h) {
    if (pd_is_none(h.domain_db)) return false;
    const int params = vorq_get_params_new_numb();
    uint64_t word0 = 0;  // the callback's state: it touches word 0 only
    for (int i = 0; i < params; ++i) {
        uint32_t len = 0;
        const char *p = vorq_param_at(i, &len);
        if (len <= SHORT_TEXT) continue;
        char domain[DOMAIN_SIZE];
        vorq_extract_domain_name(p, domain, sizeof domain);
        if (match_scan(h.domain_db, domain, static_cast<uint32_t>(strnlen(domain, sizeof domain)),
                       match_set_index_domain_blak_list_args, &word0) != 0 &&
            (word0 & PD_DOMAIN_BLACKLIST) != 0)
            return true;
    }
    return false;
}

const char *candidate(const char *set, const char *relative, char *out) {
    if (set[0] != '\0') return set;
    return vorq_installed_path(relative, out) ? out : nullptr;
}

// The newer candidate into `path` (VORQ_PATH_MAX bytes); false when neither exists.
bool choose_candidate(char *path) {
    char a_buf[VORQ_PATH_MAX], b_buf[VORQ_PATH_MAX];
    const char *a = candidate(first_path, VORQ_PD_FIRST, a_buf);
    const char *b = candidate(second_path, VORQ_PD_SECOND, b_buf);
    struct stat st {};
    const int which = vorq_newer_of(a, b, &st);
    if (which < 0) return false;
    std::snprintf(path, VORQ_PATH_MAX, "%s", which == 0 ? a : b);
    return true;
}

int stop_at_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void *) { return 1; }

// Whether `len` bytes of `text` end with a pattern of the database at `db`.
bool ends_in(uint64_t db, const char *text, size_t len) {
    return hs_scan(reinterpret_cast<const hs_database_t *>(pd_at(db)), text, static_cast<unsigned int>(len), 0,
                   pd.scratch, stop_at_match, nullptr) == HS_SCAN_TERMINATED;
}

}  // namespace

bool vorq_pd_script_excluded(const char *name) {
    if (pd.base == nullptr || !pd.marks || name == nullptr || pd.scratch == nullptr) return false;
    pd_header h;
    std::memcpy(&h, pd.base, sizeof h);
    if (pd_is_none(h.exclude_db)) return false;
    // Resolved as vorq_target_detection_by_map_reverse resolves it for the
    // storage's set: against the current script's directory, through the
    // file system; the name as given when that fails.
    uint32_t cur_len = 0;
    const char *cur = vorq_cur_script(&cur_len);
    const char *slash = cur_len > 0 ? static_cast<const char *>(memrchr(cur, '/', cur_len)) : nullptr;
    char base[VORQ_PATH_MAX];
    std::snprintf(base, sizeof base, "%.*s", slash != nullptr ? static_cast<int>(slash - cur) : 1,
                  slash != nullptr ? cur : "/");
    char real[VORQ_PATH_MAX];
    const char *p = vorq_translate_to_real_path(name, base, real, sizeof real) == 0 ? real : name;
    const size_t len = std::strlen(p);
    if (ends_in(h.exclude_db, p, len)) return true;
    const char *dir = std::strrchr(p, '/');
    return dir != nullptr && ends_in(h.exclude_db, p, static_cast<size_t>(dir - p));
}

bool vorq_pd_mark_letter(const void *entry, char *letter) {
    const pd_function_entry *e = checked_entry(entry);
    if (e == nullptr || letter == nullptr) return false;
    pd_function_entry copy;
    std::memcpy(&copy, e, sizeof copy);
    *letter = static_cast<char>(copy.letter);
    if (!pd.marks) return true;
    pd_header h;
    std::memcpy(&h, pd.base, sizeof h);
    // As the storage's test: the domains only when no RCE line hit.
    const bool hit = ((copy.flags & PD_LIST_RCE) != 0 && rce_hit()) || ((copy.flags & PD_LIST_DOMAIN) != 0 && domain_hit(h));
    if (hit) *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
    return true;
}

const void *vorq_pd_entry_named(const char *name) {
    if (pd.base == nullptr || name == nullptr) return nullptr;
    for (uint32_t i = 0; i < pd.entry_count; ++i) {
        pd_function_entry e;
        std::memcpy(&e, pd_at(pd.entries[i]), sizeof e);
        if (std::strcmp(entry_name(e), name) == 0) return pd_at(pd.entries[i]);
    }
    return nullptr;
}

int vorq_pd_load_candidate(pd_state &s, char *path) {
    if (!choose_candidate(path)) return -1;
    if (hs_valid_platform() != HS_SUCCESS) return 0;
    return vorq_pd_load_into(s, path, nullptr);
}

extern "C" {

void vorq_pd_set_v2_database_paths(const char *first, const char *second) {
    if (first != nullptr) std::snprintf(first_path, sizeof first_path, "%s", first);
    if (second != nullptr) std::snprintf(second_path, sizeof second_path, "%s", second);
}

int vorq_pd_database_init(void) {
    char chosen[VORQ_PATH_MAX];
    if (!choose_candidate(chosen)) return 0;
    std::memcpy(current_db_path, chosen, sizeof current_db_path);
    if (hs_valid_platform() != HS_SUCCESS) return 0;
    return vorq_pd_load_file(chosen);
}

void vorq_pd_database_deinit(void) { vorq_pd_unload(); }

void vorq_pd_database_check(vorq_check_result *res, const void *entry, char *buf, int buf_len, int log_all,
                            int32_t min_level, int32_t group) {
    if (res == nullptr) return;
    vorq_result_zero(res);
    vorq_judgement_note(buf, buf_len);
    const pd_function_entry *e = checked_entry(entry);
    if (e != nullptr && buf != nullptr && buf_len >= 0) {
        const uint64_t off = static_cast<uint64_t>(reinterpret_cast<const unsigned char *>(e) - pd.base);
        uint64_t start = 0;
        vorq_counter_saver_savetimer(&start);
        uint64_t word0 = 0;
        const uint64_t d = match_rules(off, buf, buf_len, min_level, group, &word0);
        const int8_t letter = static_cast<int8_t>(e->letter);
        vorq_counter_saver_add_rule(static_cast<uint32_t>(letter + CALL_COUNTER_BASE), start);
        if (d != 0) {
            if (fire_marks(d)) vorq_queue_buffer_uppercase_last();
            fill_from_detection(res, d);
        } else if (word0 & PD_SCRIPT_RULES) {
            pd_function_entry copy;
            std::memcpy(&copy, e, sizeof copy);
            const rule *r = static_cast<const rule *>(vorq_script_default_recognizer(entry_name(copy), buf, buf_len));
            if (r != nullptr) vorq_result_fill_rule(res, r);
        }
    }
    vorq_result_finish(res, log_all);
}

int vorq_pd_database_check_rinit(vorq_check_result *res, int32_t min_level, int32_t group, const char *buf,
                                 int buf_len) {
    if (pd.base == nullptr) return 0;
    pd_header h;
    std::memcpy(&h, pd.base, sizeof h);
    if (pd_is_none(h.rinit_entry) || res == nullptr) return 1;
    if (buf == nullptr || buf_len < 0) {
        buf = "";
        buf_len = 0;
    }
    uint64_t start = 0;
    vorq_counter_saver_savetimer(&start);
    const uint64_t d = match_rules(h.rinit_entry, buf, buf_len, min_level, group, nullptr);
    vorq_counter_saver_add_rule(RINIT_COUNTER_ID, start);
    if (d != 0) fill_from_detection(res, d);
    return 1;
}

int vorq_pd_database_func_foreach(vorq_func_cb cb) {
    if (pd.base == nullptr) return 0;
    if (cb == nullptr) return 1;
    pd_header h;
    std::memcpy(&h, pd.base, sizeof h);
    auto report = [&](uint64_t off) {
        pd_function_entry e;
        std::memcpy(&e, pd_at(off), sizeof e);
        cb(entry_name(e), nullptr, e.letter != 0 ? 1 : 0, (e.flags & PD_WRITE_LOG) ? 1 : 0, pd_at(off));
    };
    if (!pd_is_none(h.mode_entry)) report(h.mode_entry);
    for (uint64_t i = 0;; ++i) {
        const uint64_t off = pd_u64(PD_FUNCTIONS_OFFSET + 8 * i);
        if (pd_is_none(off)) break;
        report(off);
    }
    return 1;
}

// 1 when a checked function entry has `flag` among its flags.
static int entry_has_flag(const void *entry, uint64_t flag) {
    const pd_function_entry *e = checked_entry(entry);
    if (e == nullptr) return 0;
    uint64_t flags;
    std::memcpy(&flags, reinterpret_cast<const unsigned char *>(e) + offsetof(pd_function_entry, flags), 8);
    return (flags & flag) ? 1 : 0;
}

int vorq_pd_database_is_write_log(const void *entry) { return entry_has_flag(entry, PD_WRITE_LOG); }

int vorq_pd_database_is_args_requirde(const void *entry) { return entry_has_flag(entry, PD_ARGS_REQUIRED); }

const char *vorq_pd_database_make_info(const void *entry, char out[3]) {
    const pd_function_entry *e = checked_entry(entry);
    if (e == nullptr || out == nullptr) return nullptr;
    pd_function_entry copy;
    std::memcpy(&copy, e, sizeof copy);
    out[0] = static_cast<char>(copy.letter);
    out[1] = copy.flags != 0 ? 'd' : '0';
    out[2] = static_cast<char>((3 + vorq_pd_database_is_args_requirde(entry) + vorq_pd_database_is_write_log(entry)) * 16);
    return out;
}

int64_t vorq_get_current_db_sig(void) {
    if (pd.base != nullptr) return pd.signature;
    if (global_data_ptr != nullptr) return global_data_ptr->signs;
    return 0;
}

void vorq_set_database_version(int version) { database_version = version; }

int vorq_get_database_version(void) { return database_version; }

}  // extern "C"
