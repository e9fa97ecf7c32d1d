// The loaded pattern database as the matcher (pattern_db.cpp) sees it after
// the loader (pattern_db_load.cpp) checked every offset the matcher follows.
#pragma once

#include <hs_runtime.h>
#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "pattern_db_records.h"

struct vorq_pattern;  // stored_regex.h

// One remembered scan of a parameter database over one parameter's text:
// what the scan's callback did to the match state, replayed when the same
// database scans the same text again (see pattern_db.cpp). Two tables: one
// of many slots for short texts (paths, patterns, replacements) and one of
// fewer for texts up to the longest the host puts in its parameter table
// (1,024 bytes: longer parameters reach the table normalised and cut).
// Each is two-way: a text takes the slot of its set that was used least
// recently. `key` is 0 for a free slot.
constexpr uint32_t PD_MEMO_SETS = 1024;        // short texts: 2,048 slots; a power of two
constexpr uint32_t PD_MEMO_TEXT = 184;         // the longest short text
constexpr uint32_t PD_MEMO_LONG_SETS = 128;    // long texts: 256 slots; a power of two
constexpr uint32_t PD_MEMO_LONG_TEXT = 1024;   // longer texts are always scanned
constexpr uint32_t PD_MEMO_EVENTS = 14;        // a scan that did more is not remembered
constexpr uint32_t PD_MEMO_DEFER = 0x80000000u;  // the event defers PCRE entry (event & ~PD_MEMO_DEFER)
template <uint32_t TEXT>
struct pd_scan_memo_slot_of {
    uint64_t key;    // hash of the database's offset and the text, low bit set
    uint64_t db;     // the database's offset
    uint64_t used;   // when it was last filled or answered (pd_state::scan_memo_clock)
    uint32_t len;    // the text's bytes
    uint32_t events;
    uint32_t event[PD_MEMO_EVENTS];  // a state bit set, or a deferred confirmation
    char text[TEXT];
};
using pd_scan_memo_slot = pd_scan_memo_slot_of<PD_MEMO_TEXT>;
using pd_scan_memo_long_slot = pd_scan_memo_slot_of<PD_MEMO_LONG_TEXT>;

// The loaded database is `pd`, one per process; `base` null when nothing is
// loaded. A reload builds another record beside it and swaps the two.
struct pd_state {
    const unsigned char *base = nullptr;  // read-only private mapping of the whole file
    size_t size = 0;
    int fd = -1;                          // kept open while mapped
    hs_scratch_t *scratch = nullptr;      // fits every database of the scratch list, or null
    uint32_t words = 0;                   // N
    uint32_t first_pcre_id = 0;
    int32_t signature = 0;
    // PCRE table: heap copies of the entries' compiled blocks, each checked
    // at load (a loaded database has no null one), released with free.
    pcre **pcre_codes = nullptr;
    // The same copies as loaded patterns (stored_regex.h), one per entry,
    // by which the confirmations run: PCRE's JIT decides their misses when
    // the JIT is on (its code made on a pattern's first use or at load).
    vorq_pattern *pcre_forms = nullptr;
    uint32_t *pcre_bits = nullptr;
    uint32_t pcre_count = 0;
    // The PCRE table by bit (indexes sorted by their bit, and those bits),
    // and the confirmations a call deferred (see pattern_db.cpp): per entry
    // the texts whose scan matched it, the entries with any, and the bits
    // that they may set. All zero between calls.
    uint32_t *pcre_by_bit = nullptr;
    uint32_t *pcre_by_bit_bits = nullptr;
    uint32_t *pcre_pending = nullptr;
    uint32_t *pcre_touched = nullptr;
    uint32_t touched_count = 0;
    uint64_t *maybe = nullptr;  // N words
    // A database that marks calls as the rule walk does (PD_MARKS_AS_WALK):
    // the list of its RCE databases (checked, or none) and room for the RCE
    // ids that one parameter's scans report (pcre_count, at least 1).
    bool marks = false;
    uint64_t rce_db = PD_NONE;
    uint32_t *rce_found = nullptr;
    uint32_t rce_room = 0;
    // Offsets of the checked function entries, sorted: a pointer handed
    // back by the host is used only when it is one of them.
    uint64_t *entries = nullptr;
    uint32_t entry_count = 0;
    // What the loader made of the checked function entries' lists (see
    // pattern_db_load.cpp for how), so that a call tests only the entries
    // that can fire. List 2i is the clearing list of entries[i], list 2i + 1
    // its detection list; the masks are the file's, without their zero words.
    uint64_t *initial = nullptr;          // the initial match state, N words
    uint32_t *list_first = nullptr;       // 2 * entry_count + 1: first entry (k) of each list
    uint32_t *mask_first = nullptr;       // entries + 1: entry k's mask is words mask_first[k] ..
    uint32_t *mask_word_index = nullptr;  // word of each nonzero mask word
    uint64_t *mask_word_bits = nullptr;   // its bits
    // Each entry of a list is filed under one key: a bit of its mask that
    // the initial state lacks (so the entry can fire only when a scan or a
    // precheck set that bit), or under its list's always-tested entries when
    // its mask has no such bit. Keys of list L are grouped by state word:
    // words key_first[L] .. key_first[L + 1] of key_word_*; the key of bit b
    // in key word j is key_word_first[j] + (number of key bits below b in
    // that word), and its entries, by position in the list and ascending,
    // are key_members[key_member_first[key] .. key_member_first[key + 1]).
    uint32_t *key_first = nullptr;         // 2 * entry_count + 1
    uint32_t *key_word_index = nullptr;    // state word of each key word
    uint64_t *key_word_bits = nullptr;     // the key bits in it
    uint32_t *key_word_first = nullptr;    // first key of each key word
    uint32_t *key_member_first = nullptr;  // keys + 1
    uint32_t *key_members = nullptr;
    uint32_t *always_first = nullptr;      // 2 * entry_count + 1: into always_members
    uint32_t *always_members = nullptr;    // positions in the list, ascending
    // One bit per position of the longest list: the entries of the list in
    // hand that a call must test. All zero between calls; a call clears the
    // words it marked.
    uint64_t *candidates = nullptr;
    uint32_t candidate_words = 0;
    // Per checked entry (N words each, null when the file has no bit sets):
    // the bits its parameter scans can set, and whether a call may leave
    // those scans out when no entry that can still fire needs such a bit
    // (see pattern_db_load.cpp): 0 when it may not, else PD_SCANS_LATER and
    // the scans (PD_SCAN_*_SET) whose bits some mask of its lists reads. The
    // parameter scans are most of a call's cost, and most calls reach no
    // entry that reads them.
    uint64_t *param_bits = nullptr;
    uint8_t *param_scans = nullptr;
    // With param_bits: a second key index of the same lists, laid out as
    // key_* and always_* above, whose keys are bits that the entry's
    // parameter scans cannot set; an entry with no such bit is among its
    // always-tested ones. A call asks it which entries may need those scans
    // before running them; the matcher keeps the narrower index above.
    uint32_t *gate_key_first = nullptr, *gate_key_word_index = nullptr, *gate_key_word_first = nullptr;
    uint64_t *gate_key_word_bits = nullptr;
    uint32_t *gate_key_member_first = nullptr, *gate_key_members = nullptr;
    uint32_t *gate_always_first = nullptr, *gate_always_members = nullptr;
    // Calls whose parameter scans ran, for tests and benchmarks.
    uint64_t param_scan_calls = 0;
    // The remembered parameter scans: both tables made at load, or null (no
    // room, or switched off by vorq_set_pd_scan_memo); their clock; and the
    // scans that a remembered one answered, for tests and benchmarks.
    pd_scan_memo_slot *scan_memo = nullptr;
    pd_scan_memo_long_slot *scan_memo_long = nullptr;
    uint64_t scan_memo_clock = 0;
    uint64_t scan_memo_hits = 0;
};
extern pd_state pd;

// The scans that read a call's parameters, as bits of a set: the parameter
// databases, the exclude-list scan of the parameters, the domain scan.
enum : uint8_t { PD_SCAN_PARAMS_SET = 1, PD_SCAN_EXCLUDE_ARGS_SET = 2, PD_SCAN_DOMAIN_SET = 4, PD_SCANS_LATER = 0x80 };
// The word-0 bits that the exclude-list scan of the parameters changes
// (it sets one and clears the other).
constexpr uint64_t PD_EXCLUDE_ARGS_BITS = 0x80 | 0x100;

// Features of this processor that Hyperscan databases may require.
enum : uint32_t { PD_FEATURE_AVX2 = 1, PD_FEATURE_AVX512 = 2, PD_FEATURE_AVX512VBMI = 4 };
uint32_t vorq_pd_host_features(void);
// True when the database described by `info` (hs_database_info's text) is a
// block-mode database whose required features are all in `host`.
bool vorq_pd_database_fits(const char *info, uint32_t host);

// The record at a checked offset.
inline const unsigned char *pd_at(uint64_t off) { return pd.base + off; }
inline uint64_t pd_u64(uint64_t off) {
    uint64_t v;
    __builtin_memcpy(&v, pd.base + off, 8);
    return v;
}

// With a database that marks calls as the rule walk does: the letter of the
// checked function entry `entry` into *letter, upper-cased when a test that
// its list flags select hits the call's parameters (the RCE database over
// each parameter of at least 2 bytes, the first hit deciding and a "log"
// line setting the RCE logger mode; then the domain blacklist over the
// domain of each parameter of at least 5 bytes), exactly as
// vorq_param_check decides with a storage. False, *letter untouched, for an
// entry that is not a checked one. (pattern_db.cpp)
bool vorq_pd_mark_letter(const void *entry, char *letter);
// With a database that marks calls as the rule walk does: whether `name` is
// one of the scripts never checked, as vorq_script_excluded decides with a
// storage (the name resolved against the current script's directory, then
// it or its directory by its end), over the exclude-list database, which
// then holds the exclude-files set's entries as exact endings. False for
// any other database. (pattern_db.cpp)
bool vorq_pd_script_excluded(const char *name);
// The checked function entry named `name`, or null. (pattern_db.cpp)
const void *vorq_pd_entry_named(const char *name);
// How the databases loaded from now on run their confirmations: on PCRE's
// JIT when `on` (compiled at load when `at_load`, else on each
// confirmation's first use), else on the interpreter alone as earlier
// releases ran them. The walk's patterns have their own switch
// (vorq_set_pattern_jit); not exported: tests and benchmarks that compare
// the ways link the library's objects.
void vorq_set_pd_pattern_jit(bool on, bool at_load);
// Whether the databases loaded from now on remember their parameter scans
// by text (on by default); not exported, as vorq_set_pd_pattern_jit.
void vorq_set_pd_scan_memo(bool on);

// Loader internals: map and check `path`, leaving pd loaded (1) or unloaded (0).
int vorq_pd_load_file(const char *path);
void vorq_pd_unload(void);
// The same for a database built beside the loaded one: `s` (whatever it
// held is forgotten, not released) is filled from `path` and 1 answered, or
// left empty and 0 answered; pd is not touched. `hint` is an address offered
// to the mapping, or null. vorq_pd_release frees what `s` holds and empties
// it (nothing for an empty state).
int vorq_pd_load_into(pd_state &s, const char *path, const void *hint);
void vorq_pd_release(pd_state &s);
// The newer of the two candidate files into `path` (VORQ_PATH_MAX bytes):
// -1 when neither exists, else whether it loaded into `s` (1) or not (0),
// as vorq_pd_database_init decides, without touching pd.
int vorq_pd_load_candidate(pd_state &s, char *path);
