// Loading the pattern database ".rules.v2": the newer of two candidate files,
// mapped read-only and private, and checked once against the file size
// before anything is used: every offset the matcher follows, every list, text
// and mask, every Hyperscan database (header, size, checksum, mode and the
// instructions it needs), and the PCRE table, whose compiled blocks are
// checked and copied to the heap here. A file that fails any check is not loaded. From the
// checked entries it then builds what the matcher uses in place of walking
// every mask: the masks without their zero words and a key index per entry
// list (see index_builder).
//
// The mapping lives as long as the database is loaded and its descriptor
// stays open. A database is published by renaming a complete new file over
// the old name: the loaded process keeps reading the old file. Truncating or
// rewriting the mapped file in place would change or cut what is mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "area_check.h"
#include "installed_file.h"
#include "installed_trust.h"
#include "pattern_db_state.h"
#include "pcre_block.h"
#include "state.h"
#include "stored_regex.h"

pd_state pd;

namespace {

// What Hyperscan 5.4 keeps at the start of an in-memory database and reads
// before it trusts the rest: hs_database_size vouches for the magic and the
// version, and the other fields are checked here. A library whose layout
// differs fails these checks and its databases are refused (never run).
constexpr size_t HS_DB_HEADER_SIZE = 104;       // the header; the engine ("bytecode") follows within it or after
constexpr size_t HS_DB_LENGTH_AT = 8;           // u32: bytes of the engine
constexpr size_t HS_DB_CRC_AT = 24;             // u32: CRC32C (seed 0, no final xor) of the engine
constexpr size_t HS_DB_BYTECODE_AT = 36;        // u32: offset of the engine from the database's start
constexpr size_t HS_DB_BYTECODE_MIN = 40;       // the engine starts after the fields above
constexpr size_t PD_DB_MIN_ALIGN = 8;           // what Hyperscan requires of a database's address

enum class pd_check { ok, not_ours, bad_version, truncated, corrupt, foreign_platform };

uint32_t load_u32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t load_u64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t crc32c(const unsigned char *p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) c = (c >> 8) ^ table[(c ^ p[i]) & 0xFF];
    return c;
}

// The record at a checked offset of the database `s` being built (pd_at and
// pd_u64 read the loaded one).
const unsigned char *at(const pd_state &s, uint64_t off) { return s.base + off; }
uint64_t u64(const pd_state &s, uint64_t off) { return load_u64(s.base + off); }

// The checks over one mapped file; fills the sorted lists it needs.
struct checker {
    const unsigned char *b = nullptr;
    uint64_t size = 0;
    uint32_t words = 0;
    std::vector<uint64_t> databases;  // sorted
    std::vector<uint64_t> entries;    // function entries checked so far, sorted

    bool has(uint64_t off, uint64_t len) const { return !pd_is_none(off) && in_range(off, len, size); }

    // A NUL-terminated text that ends inside the file within PD_MAX_TEXT.
    bool text(uint64_t off) const {
        if (!has(off, 1)) return false;
        const uint64_t n = std::min<uint64_t>(size - off, PD_MAX_TEXT);
        return std::memchr(b + off, 0, n) != nullptr;
    }

    // A list of offsets at `off` ended by "none" inside the file; its length.
    bool list(uint64_t off, uint64_t *count) const {
        if (!has(off, 8)) return false;
        const uint64_t room = (size - off) / 8;
        for (uint64_t i = 0; i < room; ++i)
            if (pd_is_none(load_u64(b + off + 8 * i))) {
                *count = i;
                return true;
            }
        return false;
    }

    bool known_db(uint64_t off) const {
        return pd_is_none(off) || std::binary_search(databases.begin(), databases.end(), off);
    }

    pd_check database(uint64_t off, uint32_t host) const {
        if (!has(off, HS_DB_HEADER_SIZE) || off % PD_DB_MIN_ALIGN != 0) return pd_check::corrupt;
        const hs_database_t *db = reinterpret_cast<const hs_database_t *>(b + off);
        size_t db_size = 0;
        if (hs_database_size(db, &db_size) != HS_SUCCESS) return pd_check::corrupt;
        const uint32_t length = load_u32(b + off + HS_DB_LENGTH_AT);
        const uint32_t bytecode = load_u32(b + off + HS_DB_BYTECODE_AT);
        if (db_size != HS_DB_HEADER_SIZE + static_cast<uint64_t>(length) || !has(off, db_size)) return pd_check::corrupt;
        if (bytecode < HS_DB_BYTECODE_MIN || !in_range(bytecode, length, db_size)) return pd_check::corrupt;
        if (crc32c(b + off + bytecode, length) != load_u32(b + off + HS_DB_CRC_AT)) return pd_check::corrupt;
        char *info = nullptr;
        if (hs_database_info(db, &info) != HS_SUCCESS || info == nullptr) return pd_check::corrupt;
        const bool fits = vorq_pd_database_fits(info, host);
        std::free(info);  // the default miscellaneous allocator
        return fits ? pd_check::ok : pd_check::foreign_platform;
    }

    // A function entry: its name, database offsets and both lists, each
    // clearing and detection entry with its mask, group and description.
    bool function(uint64_t off) {
        if (std::binary_search(entries.begin(), entries.end(), off)) return true;
        if (!has(off, sizeof(pd_function_entry))) return false;
        pd_function_entry e;
        std::memcpy(&e, b + off, sizeof e);
        if (!text(e.name)) return false;
        for (uint64_t db : {e.buffer_db, e.params_db, e.script_db, e.param0_db, e.param1_db})
            if (!known_db(db)) return false;
        const uint64_t mask_bytes = 8ull * words;
        uint64_t clearing = 0, detection = 0;
        const uint64_t lists = off + sizeof(pd_function_entry);
        if (!list(lists, &clearing) || !list(lists + 8 * (clearing + 1), &detection)) return false;
        for (uint64_t i = 0; i < clearing; ++i) {
            const uint64_t c = load_u64(b + lists + 8 * i);
            if (!has(c, sizeof(pd_clearing_entry) + mask_bytes)) return false;
            pd_clearing_entry ce;
            std::memcpy(&ce, b + c, sizeof ce);
            if (ce.bit < 0 || static_cast<uint64_t>(ce.bit) >= 64ull * words) return false;
        }
        const uint64_t detections = lists + 8 * (clearing + 1);
        for (uint64_t i = 0; i < detection; ++i) {
            const uint64_t d = load_u64(b + detections + 8 * i);
            if (!has(d, sizeof(pd_detection_entry) + mask_bytes)) return false;
            pd_detection_entry de;
            std::memcpy(&de, b + d, sizeof de);
            if (!has(de.group, sizeof(pd_group))) return false;
            if (!pd_is_none(de.description) && !text(de.description)) return false;
        }
        entries.insert(std::upper_bound(entries.begin(), entries.end(), off), off);
        return true;
    }

    pd_check run(uint32_t host) {
        if (size < sizeof(pd_header)) return pd_check::truncated;
        pd_header h;
        std::memcpy(&h, b, sizeof h);
        if (h.magic != PD_MAGIC) return pd_check::not_ours;
        if (h.version != PD_VERSION) return pd_check::bad_version;
        if (h.words == 0 || h.words > PD_MAX_WORDS) return pd_check::corrupt;
        words = h.words;
        if (!has(h.initial_state, 8ull * words)) return pd_check::corrupt;

        uint64_t count = 0;
        if (!pd_is_none(h.scratch_list)) {
            if (!list(h.scratch_list, &count)) return pd_check::corrupt;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t db = load_u64(b + h.scratch_list + 8 * i);
                const pd_check r = database(db, host);
                if (r != pd_check::ok) return r;
                databases.insert(std::upper_bound(databases.begin(), databases.end(), db), db);
            }
        }
        if ((h.marks & PD_SCAN_BITS) != 0 && !pd_is_none(h.scratch_list)) {
            // One N-word bit set per listed database, after the list's "none".
            const uint64_t slot = h.scratch_list + 8 * (count + 1);
            if (!has(slot, 8) || !has(load_u64(b + slot), 8ull * words * count)) return pd_check::corrupt;
        }
        if (!known_db(h.exclude_db) || !known_db(h.domain_db)) return pd_check::corrupt;
        if ((h.marks & PD_MARKS_AS_WALK) != 0 && !pd_is_none(h.rce_db)) {
            // The RCE databases: a list of databases of the scratch list.
            if (!list(h.rce_db, &count)) return pd_check::corrupt;
            for (uint64_t i = 0; i < count; ++i)
                if (pd_is_none(load_u64(b + h.rce_db + 8 * i)) || !known_db(load_u64(b + h.rce_db + 8 * i)))
                    return pd_check::corrupt;
        }

        if (!pd_is_none(h.pcre_table)) {
            if (!list(h.pcre_table, &count)) return pd_check::corrupt;
            for (uint64_t i = 0; i < count; ++i) {
                const uint64_t e = load_u64(b + h.pcre_table + 8 * i);
                if (!has(e, sizeof(pd_pcre_entry) + VORQ_PCRE_HEADER_SIZE)) return pd_check::corrupt;
                // The block's own size, from its header, must fit the file;
                // the rest of the header is checked on the heap copy.
                const uint64_t code = e + PD_PCRE_CODE_OFFSET;
                const uint32_t code_size = load_u32(b + code + VORQ_PCRE_SIZE_AT);
                if (code_size < VORQ_PCRE_HEADER_SIZE || code_size > VORQ_PCRE_BLOCK_MAX || !has(code, code_size))
                    return pd_check::corrupt;
                if (load_u32(b + e) >= 64ull * words) return pd_check::corrupt;
            }
        }

        for (uint64_t e : {h.rinit_entry, h.mode_entry})
            if (!pd_is_none(e) && !function(e)) return pd_check::corrupt;
        if (!list(PD_FUNCTIONS_OFFSET, &count)) return pd_check::truncated;
        for (uint64_t i = 0; i < count; ++i)
            if (!function(load_u64(b + PD_FUNCTIONS_OFFSET + 8 * i))) return pd_check::corrupt;
        return pd_check::ok;
    }
};

// How confirmations are compiled (vorq_set_pd_pattern_jit): on the JIT by
// default, each on its first use, as the walk's patterns, so that a load
// does not pay for JIT code of confirmations that no call reaches.
bool pd_jit = true;
bool pd_jit_at_load = false;
// Whether a load makes the memo of parameter scans (vorq_set_pd_scan_memo).
bool pd_scan_memo = true;

// Copies the PCRE table's compiled blocks (the checker vouched that each
// lies inside the file) to the heap, refuses any whose header is not sound
// (vorq_sound_pcre_block) or whose code does not end inside its size
// (vorq_pcre_code_ends_inside), and makes the records of deferred
// confirmations. False when a block is refused or memory runs out. The
// matcher runs only these copies: a block in the mapping sits at whatever
// alignment the file gives it, and bytes of a mapped file are not ours to
// trust after the check. With the JIT on, each checked copy becomes a loaded
// pattern for the JIT (pcre_forms): anchored and without start-up
// optimisations compiled into its header, which changes nothing for the
// interpreter (it was given both options at every match), while the JIT
// honours them only from there.
bool copy_pcre_table(pd_state &s, const pd_header &h) {
    s.maybe = static_cast<uint64_t *>(std::calloc(h.words, 8));
    if (s.maybe == nullptr) return false;
    uint64_t count = 0;
    if (!pd_is_none(h.pcre_table))
        while (!pd_is_none(u64(s, h.pcre_table + 8 * count))) ++count;
    if (count == 0) return true;
    if (count > UINT32_MAX) return false;
    s.pcre_codes = static_cast<pcre **>(std::calloc(count, sizeof(pcre *)));
    for (uint32_t **p : {&s.pcre_bits, &s.pcre_by_bit, &s.pcre_by_bit_bits, &s.pcre_pending, &s.pcre_touched}) {
        *p = static_cast<uint32_t *>(std::calloc(count, sizeof(uint32_t)));
        if (*p == nullptr) return false;
    }
    s.pcre_forms = static_cast<vorq_pattern *>(std::calloc(count, sizeof(vorq_pattern)));
    if (s.pcre_codes == nullptr || s.pcre_forms == nullptr) return false;
    s.pcre_count = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t e = u64(s, h.pcre_table + 8 * i);
        s.pcre_bits[i] = load_u32(at(s, e));
        s.pcre_by_bit[i] = static_cast<uint32_t>(i);
        const unsigned char *code = at(s, e + PD_PCRE_CODE_OFFSET);
        const uint32_t size = load_u32(code + VORQ_PCRE_SIZE_AT);
        auto *copy = static_cast<unsigned char *>(std::malloc(size));
        if (copy == nullptr) return false;
        std::memcpy(copy, code, size);
        s.pcre_codes[i] = reinterpret_cast<pcre *>(copy);  // released by vorq_pd_release, also when refused
        // The entry has no length beside the block's own, so the code must
        // also be seen to end inside that size.
        if (!vorq_sound_pcre_block(copy, size) || !vorq_pcre_code_ends_inside(copy, size)) return false;
        vorq_pattern &form = s.pcre_forms[i];
        form.re = s.pcre_codes[i];
        form.exec_options = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
        // Never studied: the interpreter alone, as without the JIT.
        form.studied = !pd_jit || !vorq_pcre_block_compile_anchored(copy);
        if (!form.studied && pd_jit_at_load) vorq_pattern_study(&form);
    }
    std::stable_sort(s.pcre_by_bit, s.pcre_by_bit + count,
                     [&s](uint32_t a, uint32_t b) { return s.pcre_bits[a] < s.pcre_bits[b]; });
    for (uint64_t i = 0; i < count; ++i) s.pcre_by_bit_bits[i] = s.pcre_bits[s.pcre_by_bit[i]];
    return true;
}

// The bits that the parameter scans of each checked entry (its parameter,
// first- and second-parameter databases, as its flags select them) can set,
// from the databases' bit sets; an entry whose set has a bit of word 0 keeps
// its scans at every call, since word 0 is also read and changed by the
// exclude, domain and prechecks in a fixed order. Nothing is made (every
// call scans) when the file has no bit sets. False when memory runs out.
bool build_param_bits(pd_state &s, const pd_header &h) {
    if ((h.marks & PD_SCAN_BITS) == 0 || pd_is_none(h.scratch_list)) return true;
    uint64_t count = 0;
    while (!pd_is_none(u64(s, h.scratch_list + 8 * count))) ++count;
    const uint64_t sets = u64(s, h.scratch_list + 8 * (count + 1));
    const uint64_t n = h.words;
    s.param_bits = static_cast<uint64_t *>(std::calloc(std::max<uint64_t>(1, s.entry_count * n), 8));
    s.param_scans = static_cast<uint8_t *>(std::calloc(std::max<uint32_t>(1, s.entry_count), 1));
    if (s.param_bits == nullptr || s.param_scans == nullptr) return false;
    for (uint32_t i = 0; i < s.entry_count; ++i) {
        pd_function_entry e;
        std::memcpy(&e, at(s, s.entries[i]), sizeof e);
        uint64_t *out = s.param_bits + i * n;
        for (auto [flag, db] : {std::pair{PD_SCAN_PARAMS, e.params_db}, std::pair{PD_SCAN_PARAM0, e.param0_db},
                                std::pair{PD_SCAN_PARAM1, e.param1_db}}) {
            if ((e.flags & flag) == 0 || pd_is_none(db)) continue;
            uint64_t k = 0;
            while (u64(s, h.scratch_list + 8 * k) != db) ++k;  // the checker saw it listed
            for (uint64_t w = 0; w < n; ++w) out[w] |= u64(s, sets + 8 * (k * n + w));
        }
        s.param_scans[i] = out[0] == 0 ? PD_SCANS_LATER : 0;
    }
    return true;
}

// With the index built: which of the parameter scans each entry that may
// leave them out has a reader for, among the masks of its two lists. A scan
// whose bits no mask reads changes nothing a call answers (of word 0 the
// host reads only PD_SCRIPT_RULES, which no scan touches).
void note_scan_readers(pd_state &s) {
    if (s.param_scans == nullptr) return;
    for (uint32_t i = 0; i < s.entry_count; ++i) {
        if (s.param_scans[i] == 0) continue;
        const uint64_t *param = s.param_bits + static_cast<uint64_t>(i) * s.words;
        uint8_t uses = 0;
        for (uint32_t k = s.list_first[2 * i]; k < s.list_first[2 * i + 2]; ++k)
            for (uint32_t j = s.mask_first[k]; j < s.mask_first[k + 1]; ++j) {
                const uint32_t w = s.mask_word_index[j];
                const uint64_t m = s.mask_word_bits[j];
                if ((param[w] & m) != 0) uses |= PD_SCAN_PARAMS_SET;
                if (w == 0 && (m & PD_EXCLUDE_ARGS_BITS) != 0) uses |= PD_SCAN_EXCLUDE_ARGS_SET;
                if (w == 0 && (m & PD_DOMAIN_BLACKLIST) != 0) uses |= PD_SCAN_DOMAIN_SET;
            }
        s.param_scans[i] |= uses;
    }
}

// Word-0 bits that an entry's flags and the prechecks set on many calls:
// a key there would be set too often to narrow anything down.
constexpr uint64_t PD_PRECHECK_BITS = (PD_EXCLUDE_CHECK << 1) - 1;

// Builds the sparse masks and the key index of every list (see pd_state)
// from the checked entries, in their sorted order. The key of an entry is
// the bit of its mask, clear in the initial state, that the fewest entries
// of the same list share, a precheck bit of word 0 only when it has no
// other; ties go to the lowest bit, so the index depends on the file alone.
// The gate index (`gate`) files the same entries under keys that the
// entry's parameter scans cannot set, and among the always-tested ones the
// entries with no other bit: a call asks it, before those scans, whether an
// entry that can fire needs them (pd_state::gate_*).
struct index_builder {
    const pd_state *state = nullptr;  // the database being loaded
    uint32_t words;
    std::vector<uint64_t> initial;
    std::vector<uint32_t> list_first, mask_first, word_index;
    std::vector<uint64_t> word_bits;
    std::vector<uint32_t> key_first, key_word_index, key_word_first, key_member_first, key_members;
    std::vector<uint64_t> key_word_bits;
    std::vector<uint32_t> always_first, always_members;
    std::vector<uint32_t> sharing;  // per bit: entries of the list in hand whose mask has it
    uint64_t longest = 0;
    const uint64_t *param_bits = nullptr;  // of the function entry in hand, or null
    bool gate = false;

    // The bits of word `w` of a mask that may serve as keys.
    uint64_t key_bits(uint32_t w, uint64_t m) const {
        return m & ~initial[w] & (gate && param_bits != nullptr ? ~param_bits[w] : ~0ull);
    }

    // Adds the list of `count` entries whose masks start at mask_at(i).
    template <typename MaskAt>
    void add_list(uint64_t count, MaskAt mask_at) {
        list_first.push_back(static_cast<uint32_t>(mask_first.size()));
        key_first.push_back(static_cast<uint32_t>(key_word_index.size()));
        always_first.push_back(static_cast<uint32_t>(always_members.size()));
        longest = std::max(longest, count);
        const size_t first_entry = mask_first.size(), first_word = word_index.size();
        for (uint64_t i = 0; i < count; ++i) {
            mask_first.push_back(static_cast<uint32_t>(word_index.size()));
            for (uint32_t w = 0; w < words; ++w) {
                const uint64_t m = u64(*state, mask_at(i) + 8ull * w);
                if (m == 0) continue;
                word_index.push_back(w);
                word_bits.push_back(m);
                for (uint64_t b = key_bits(w, m); b != 0; b &= b - 1) ++sharing[64ull * w + __builtin_ctzll(b)];
            }
        }
        std::vector<std::pair<uint32_t, uint32_t>> keyed;  // (key bit, position)
        for (uint64_t i = 0; i < count; ++i) {
            const size_t end = i + 1 < count ? mask_first[first_entry + i + 1] : word_index.size();
            uint64_t best = 0, best_cost = UINT64_MAX;
            for (size_t j = mask_first[first_entry + i]; j < end; ++j)
                for (uint64_t b = key_bits(word_index[j], word_bits[j]); b != 0; b &= b - 1) {
                    const uint64_t bit = 64ull * word_index[j] + __builtin_ctzll(b);
                    const bool precheck = bit < 64 && ((1ull << bit) & PD_PRECHECK_BITS) != 0;
                    const uint64_t cost = (precheck ? 1ull << 32 : 0) + sharing[bit];
                    if (cost < best_cost) best = bit, best_cost = cost;
                }
            if (best_cost == UINT64_MAX)
                always_members.push_back(static_cast<uint32_t>(i));
            else
                keyed.emplace_back(static_cast<uint32_t>(best), static_cast<uint32_t>(i));
        }
        for (size_t j = first_word; j < word_index.size(); ++j)
            for (uint64_t b = key_bits(word_index[j], word_bits[j]); b != 0; b &= b - 1)
                sharing[64ull * word_index[j] + __builtin_ctzll(b)] = 0;
        // By key, then by position: each key's entries in list order.
        std::sort(keyed.begin(), keyed.end());
        for (size_t n = 0; n < keyed.size(); ++n) {
            const uint32_t bit = keyed[n].first;
            if (n == 0 || bit != keyed[n - 1].first) {
                if (n == 0 || bit / 64 != keyed[n - 1].first / 64) {
                    key_word_index.push_back(bit / 64);
                    key_word_bits.push_back(0);
                    key_word_first.push_back(static_cast<uint32_t>(key_member_first.size()));
                }
                key_word_bits.back() |= 1ull << (bit % 64);
                key_member_first.push_back(static_cast<uint32_t>(key_members.size()));
            }
            key_members.push_back(keyed[n].second);
        }
    }

    void finish() {
        list_first.push_back(static_cast<uint32_t>(mask_first.size()));
        mask_first.push_back(static_cast<uint32_t>(word_index.size()));
        key_first.push_back(static_cast<uint32_t>(key_word_index.size()));
        key_member_first.push_back(static_cast<uint32_t>(key_members.size()));
        always_first.push_back(static_cast<uint32_t>(always_members.size()));
    }
};

// Fills the per-list index of pd_state from the checked entries. False when
// memory runs out.
bool build_index(pd_state &s, const pd_header &h) {
    index_builder ix, gx;
    ix.state = gx.state = &s;
    gx.gate = true;
    try {
      for (index_builder *b : {&ix, &gx}) {
        if (b->gate && s.param_bits == nullptr) break;
        index_builder &ix = *b;
        ix.words = h.words;
        ix.sharing.assign(64ull * h.words, 0);
        for (uint32_t w = 0; w < h.words; ++w) ix.initial.push_back(u64(s, h.initial_state + 8ull * w));
        for (uint32_t i = 0; i < s.entry_count; ++i) {
            const uint64_t lists = s.entries[i] + sizeof(pd_function_entry);
            uint64_t clearing = 0, detection = 0;
            while (!pd_is_none(u64(s, lists + 8 * clearing))) ++clearing;
            const uint64_t detections = lists + 8 * (clearing + 1);
            while (!pd_is_none(u64(s, detections + 8 * detection))) ++detection;
            ix.param_bits = s.param_bits != nullptr ? s.param_bits + static_cast<uint64_t>(i) * h.words : nullptr;
            ix.add_list(clearing, [&](uint64_t k) { return u64(s, lists + 8 * k) + sizeof(pd_clearing_entry); });
            ix.add_list(detection, [&](uint64_t k) { return u64(s, detections + 8 * k) + sizeof(pd_detection_entry); });
        }
        ix.finish();
        // Every index above is kept in 32 bits.
        if (ix.word_index.size() > UINT32_MAX || ix.key_members.size() > UINT32_MAX) return false;
      }
    } catch (const std::bad_alloc &) {
        return false;
    }
    auto copy = [](const auto &v, auto **out) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        *out = static_cast<T *>(std::malloc(sizeof(T) * std::max<size_t>(1, v.size())));
        if (*out != nullptr) std::copy(v.begin(), v.end(), *out);
        return *out != nullptr;
    };
    if (s.param_bits != nullptr &&
        !(copy(gx.key_first, &s.gate_key_first) && copy(gx.key_word_index, &s.gate_key_word_index) &&
          copy(gx.key_word_bits, &s.gate_key_word_bits) && copy(gx.key_word_first, &s.gate_key_word_first) &&
          copy(gx.key_member_first, &s.gate_key_member_first) && copy(gx.key_members, &s.gate_key_members) &&
          copy(gx.always_first, &s.gate_always_first) && copy(gx.always_members, &s.gate_always_members)))
        return false;
    s.candidate_words = static_cast<uint32_t>((ix.longest + 63) / 64);
    s.candidates = static_cast<uint64_t *>(std::calloc(std::max<size_t>(1, s.candidate_words), 8));
    return s.candidates != nullptr && copy(ix.initial, &s.initial) && copy(ix.list_first, &s.list_first) &&
           copy(ix.mask_first, &s.mask_first) && copy(ix.word_index, &s.mask_word_index) &&
           copy(ix.word_bits, &s.mask_word_bits) && copy(ix.key_first, &s.key_first) &&
           copy(ix.key_word_index, &s.key_word_index) && copy(ix.key_word_bits, &s.key_word_bits) &&
           copy(ix.key_word_first, &s.key_word_first) && copy(ix.key_member_first, &s.key_member_first) &&
           copy(ix.key_members, &s.key_members) && copy(ix.always_first, &s.always_first) &&
           copy(ix.always_members, &s.always_members);
}

// One scratch that fits every database of the scratch list, or none.
void scratch_alloc(pd_state &s, const pd_header &h) {
    if (pd_is_none(h.scratch_list)) return;
    for (uint64_t i = 0;; ++i) {
        const uint64_t db = u64(s, h.scratch_list + 8 * i);
        if (pd_is_none(db)) break;
        if (hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(at(s, db)), &s.scratch) != HS_SUCCESS) {
            if (s.scratch != nullptr) hs_free_scratch(s.scratch);
            s.scratch = nullptr;
            return;
        }
    }
}

}  // namespace

uint32_t vorq_pd_host_features(void) {
    __builtin_cpu_init();
    uint32_t f = 0;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) f |= PD_FEATURE_AVX2;
    if ((f & PD_FEATURE_AVX2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        f |= PD_FEATURE_AVX512;
    if ((f & PD_FEATURE_AVX512) && __builtin_cpu_supports("avx512vbmi")) f |= PD_FEATURE_AVX512VBMI;
    return f;
}

bool vorq_pd_database_fits(const char *info, uint32_t host) {
    // "Version: 5.4.0 Features: AVX2 Mode: BLOCK"; an empty feature list
    // means the baseline that hs_valid_platform already vouched for.
    const char *features = std::strstr(info, " Features:");
    const char *mode = std::strstr(info, " Mode: ");
    if (features == nullptr || mode == nullptr || mode < features) return false;
    if (std::strcmp(mode, " Mode: BLOCK") != 0) return false;
    const char *p = features + std::strlen(" Features:");
    while (p < mode) {
        while (p < mode && *p == ' ') ++p;
        const char *end = p;
        while (end < mode && *end != ' ') ++end;
        const size_t n = static_cast<size_t>(end - p);
        if (n == 0) break;
        uint32_t need;
        if (n == 4 && std::memcmp(p, "AVX2", 4) == 0)
            need = PD_FEATURE_AVX2;
        else if (n == 6 && std::memcmp(p, "AVX512", 6) == 0)
            need = PD_FEATURE_AVX512;
        else if (n == 10 && std::memcmp(p, "AVX512VBMI", 10) == 0)
            need = PD_FEATURE_AVX512VBMI;
        else
            return false;  // an instruction set we do not know
        if ((host & need) != need) return false;
        p = end;
    }
    return true;
}

void vorq_pd_release(pd_state &s) {
    if (s.scratch != nullptr) hs_free_scratch(s.scratch);
    if (s.pcre_forms != nullptr)
        for (uint32_t i = 0; i < s.pcre_count; ++i)
            if (s.pcre_forms[i].jit != nullptr) pcre_free_study(s.pcre_forms[i].jit);
    std::free(s.pcre_forms);  // its blocks are those of pcre_codes
    if (s.pcre_codes != nullptr)
        for (uint32_t i = 0; i < s.pcre_count; ++i) std::free(s.pcre_codes[i]);
    std::free(s.pcre_codes);
    std::free(s.entries);
    for (void *p : std::initializer_list<void *>{s.initial, s.list_first, s.mask_first, s.mask_word_index,
                                                 s.mask_word_bits, s.key_first, s.key_word_index,
                                                 s.key_word_bits, s.key_word_first, s.key_member_first,
                                                 s.key_members, s.always_first, s.always_members,
                                                 s.candidates, s.pcre_bits, s.pcre_by_bit, s.pcre_by_bit_bits,
                                                 s.pcre_pending, s.pcre_touched, s.maybe, s.rce_found,
                                                 s.param_bits, s.param_scans, s.gate_key_first, s.gate_key_word_index,
                                                 s.gate_key_word_bits, s.gate_key_word_first,
                                                 s.gate_key_member_first, s.gate_key_members,
                                                 s.gate_always_first, s.gate_always_members, s.scan_memo,
                                                 s.scan_memo_long})
        std::free(p);
    if (s.base != nullptr) munmap(const_cast<unsigned char *>(s.base), s.size);
    if (s.fd != -1) close(s.fd);
    s = pd_state{};
}

void vorq_pd_unload(void) { vorq_pd_release(pd); }

void vorq_set_pd_pattern_jit(bool on, bool at_load) {
    pd_jit = on;
    pd_jit_at_load = at_load;
}

void vorq_set_pd_scan_memo(bool on) { pd_scan_memo = on; }

int vorq_pd_load_file(const char *path) {
    const void *hint = pd.base;  // the previous address, offered as a hint
    vorq_pd_unload();
    return vorq_pd_load_into(pd, path, hint);
}

int vorq_pd_load_into(pd_state &s, const char *path, const void *hint) {
    s = pd_state{};
    // The candidates' paths can be set by the host: a link there is its choice.
    const int fd = installed_open(path, installed_name::given);
    if (fd < 0) return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *map = nullptr;
    if (installed_trust_active()) {
        // Signed: read into memory of our own, so that the bytes checked are
        // the bytes scanned, whatever happens to the file afterwards.
        map = installed_read_mapped(fd, size, hint);
        close(fd);
        if (map == nullptr) return 0;
        if (installed_verify(path, installed_name::given, static_cast<const unsigned char *>(map), size) !=
            signature_status::ok) {
            munmap(map, size);
            return 0;
        }
        s.fd = -1;
    } else {
        map = mmap(const_cast<void *>(hint), size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return 0;
        }
        s.fd = fd;
    }
    s.base = static_cast<const unsigned char *>(map);
    s.size = size;

    pd_check result = pd_check::corrupt;
    try {
        checker c;
        c.b = s.base;
        c.size = size;
        result = c.run(vorq_pd_host_features());
        if (result == pd_check::ok) {
            s.entries = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * std::max<size_t>(1, c.entries.size())));
            if (s.entries == nullptr) {
                result = pd_check::corrupt;
            } else {
                std::copy(c.entries.begin(), c.entries.end(), s.entries);
                s.entry_count = static_cast<uint32_t>(c.entries.size());
            }
        }
    } catch (const std::bad_alloc &) {
        result = pd_check::corrupt;
    }
    pd_header h{};
    std::memcpy(&h, s.base, std::min(sizeof h, size));
    if (result != pd_check::ok || !copy_pcre_table(s, h) || !build_param_bits(s, h) || !build_index(s, h)) {
        vorq_pd_release(s);
        return 0;
    }
    if ((h.marks & PD_MARKS_AS_WALK) != 0) {
        s.marks = true;
        s.rce_db = pd_is_none(h.rce_db) ? PD_NONE : h.rce_db;
        s.rce_room = std::max<uint32_t>(1, s.pcre_count);
        s.rce_found = static_cast<uint32_t *>(std::calloc(s.rce_room, sizeof(uint32_t)));
        if (s.rce_found == nullptr) {
            vorq_pd_release(s);
            return 0;
        }
    }
    s.words = h.words;
    // About 0.8 MiB, touched only where the scans remember something (fresh
    // mappings from the allocator); none when memory is short, which only
    // costs the scans again.
    if (pd_scan_memo) {
        s.scan_memo = static_cast<pd_scan_memo_slot *>(std::calloc(2 * PD_MEMO_SETS, sizeof(pd_scan_memo_slot)));
        s.scan_memo_long =
            static_cast<pd_scan_memo_long_slot *>(std::calloc(2 * PD_MEMO_LONG_SETS, sizeof(pd_scan_memo_long_slot)));
        if (s.scan_memo == nullptr || s.scan_memo_long == nullptr) {
            std::free(s.scan_memo);
            std::free(s.scan_memo_long);
            s.scan_memo = nullptr;
            s.scan_memo_long = nullptr;
        }
    }
    note_scan_readers(s);
    s.first_pcre_id = h.first_pcre_id;
    s.signature = h.signature;
    scratch_alloc(s, h);
    return 1;
}
