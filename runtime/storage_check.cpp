// Once-per-load check of a loaded storage: every pointer that the run time
// will follow from the root record (maps, the rule chain and its groups and
// members, false-positive lists, reverse-ordered sets, the RCE chain) must
// lie inside the area, every text it reads must end inside it, and every
// chain must end. An image has no checksum, and a storage file's
// checksum does not cover its relocation list, so this is what keeps a
// damaged or crafted file from sending the chains outside the area.
//
// Compiled patterns are the one thing such a check cannot vouch for: PCRE
// trusts every byte of a compiled block (offsets in its header, jumps in its
// code), and a block compiled by another PCRE build may not mean the same
// here. So every pattern is compiled again from the text that the storage
// keeps beside it, on its first use (stored_regex.h), and the process's copy
// of the record is pointed at that pattern (the area is this process's own:
// a heap block, or the anonymous memory an image is read into). A pattern
// that does not compile here never matches, so its rule never fires. The
// patterns go to the caller's pattern_owner, released with the storage.
//
// Those stores are the only bytes a load writes into the area (with the
// whitelist map of the root, which the loader fills). A damaged relocation
// can make two records share bytes, so a store into one record could change
// a pointer of another after its check had passed. So the walk writes
// nothing: it checks, marks the bytes the run time will read (every record,
// table and text it checked) and queues the result fields of each pattern
// stored as compiled. Only when the whole walk passed are those fields
// claimed, each against the marks and the claims before it; a storage where
// one meets them is refused, and otherwise the fields are pointed at their
// patterns. Records that merely share bytes that are only read stay
// accepted: reading twice changes nothing.
#include "storage_check.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

#include "area_check.h"
#include "brp_map.h"
#include "stored_regex.h"

namespace {

// A text longer than this inside a storage is taken for damage.
constexpr uint64_t TEXT_MAX = 1u << 20;

// The process's one JIT stack, assigned to every JIT-compiled pattern: made
// with the first pattern that gets JIT code and kept for the process's life
// (PHP runs one request at a time per process, so one stack serves every
// match). 32 KiB to start, 1 MiB at most; a match that needs more is
// decided by the interpreter (vorq_run_pattern).
constexpr int JIT_STACK_START = 32 * 1024;
constexpr int JIT_STACK_MAX = 1024 * 1024;
pcre_jit_stack *jit_stack;

bool patterns_jit = true;   // vorq_set_pattern_jit
bool jit_at_load = false;   // vorq_set_pattern_jit
bool param_memo = true;     // vorq_set_param_memo
uint64_t memo_ids;          // the last memo's id

// The memo of parameter tests for a load (stored_regex.h), or null
// without memory: the tests then run as they would without it.
vorq_param_memo *make_param_memo() {
    auto *m = static_cast<vorq_param_memo *>(std::calloc(1, sizeof(vorq_param_memo)));
    if (m != nullptr) m->id = ++memo_ids;
    return m;
}

void free_pattern(vorq_pattern *p) {
    if (p == nullptr) return;
    if (p->jit != nullptr) pcre_free_study(p->jit);
    pcre_free(p->re);
    std::free(p);
}

// Four independent lanes of eight bytes a step (the texts of parameter
// tests run to hundreds of bytes), each word mixed by a multiply and a
// shift, the lanes folded at the end.
uint64_t mix(uint64_t h, uint64_t w) {
    constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
    h = (h ^ w) * K;
    return h ^ (h >> 29);
}
uint64_t word_at(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
uint64_t text_hash(const char *text, uint32_t len, bool anchored) {
    uint64_t a = uint64_t{len} << 1 | (anchored ? 1 : 0), b = 0x243F6A8885A308D3ull, c = 0x13198A2E03707344ull,
             d = 0xA4093822299F31D0ull;
    uint32_t i = 0;
    for (; i + 32 <= len; i += 32) {
        a = mix(a, word_at(text + i));
        b = mix(b, word_at(text + i + 8));
        c = mix(c, word_at(text + i + 16));
        d = mix(d, word_at(text + i + 24));
    }
    for (; i + 8 <= len; i += 8) a = mix(a, word_at(text + i));
    uint64_t tail = 0;
    std::memcpy(&tail, text + i, len - i);
    const uint64_t h = mix(mix(mix(mix(a, tail), b), c), d);
    return h ^ (h >> 32);
}

// The bytes of an area that a load's check read (the run time reads them as
// checked), one bit per byte; then, once the walk is over, the bytes the
// load writes are claimed one range at a time: a range that meets a byte
// already marked would change something checked, or a range another write
// claimed.
class footprint {
public:
    footprint() = default;
    ~footprint() { std::free(bits_); }
    footprint(const footprint &) = delete;
    footprint &operator=(const footprint &) = delete;

    // Room for an area of `size` bytes; false without memory.
    bool init(uint64_t size) {
        bits_ = static_cast<uint64_t *>(std::calloc(size / 64 + 1, sizeof(uint64_t)));
        return bits_ != nullptr;
    }
    // `len` bytes at area offset `off` (inside the area) are read.
    void read(uint64_t off, uint64_t len) {
        for (uint64_t at = off, end = off + len; at < end;) {
            const uint64_t stop = next_word(at) < end ? next_word(at) : end;
            bits_[at / 64] |= mask(at, stop);
            at = stop;
        }
    }
    // They will be written: false when any of them is marked already.
    bool claim(uint64_t off, uint64_t len) {
        for (uint64_t at = off, end = off + len; at < end;) {
            const uint64_t stop = next_word(at) < end ? next_word(at) : end;
            if ((bits_[at / 64] & mask(at, stop)) != 0) return false;
            at = stop;
        }
        read(off, len);
        return true;
    }

private:
    static uint64_t next_word(uint64_t at) { return (at | 63) + 1; }
    // The bits of bytes [from, to) within the word of `from` (to - from <= 64).
    static uint64_t mask(uint64_t from, uint64_t to) {
        const uint64_t n = to - from;
        const uint64_t ones = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        return ones << (from % 64);
    }

    uint64_t *bits_ = nullptr;
};

// A byte range of a record: offset and length.
struct span {
    uint32_t off, len;
};

// The result fields of one stored pattern: its compile result and, 8 bytes
// after each other, the address and size of its compiled block. The same
// in every record that holds a pattern.
struct result_fields {
    unsigned char *rc;    // int32
    unsigned char *code;  // address, then size
};
constexpr uint32_t RC_BYTES = 4, CODE_BYTES = 16;

// Where the patterns of each record kind keep their result fields, in
// ascending order within the record.
constexpr span RULE_RESULTS[] = {
    {offsetof(rule, detection_rc), RC_BYTES},
    {offsetof(rule, detection_code), CODE_BYTES},
    {offsetof(rule, check_buf) + offsetof(rule_re, rc), RC_BYTES},
    {offsetof(rule, check_buf) + offsetof(rule_re, code), CODE_BYTES},
    {offsetof(rule, file_op_name) + offsetof(rule_re, rc), RC_BYTES},
    {offsetof(rule, file_op_name) + offsetof(rule_re, code), CODE_BYTES},
    {offsetof(rule, file_op_content) + offsetof(rule_re, rc), RC_BYTES},
    {offsetof(rule, file_op_content) + offsetof(rule_re, code), CODE_BYTES},
    {offsetof(rule, script_ext_rc), RC_BYTES},
    {offsetof(rule, script_ext_code), CODE_BYTES},
};
constexpr span RCE_RESULTS[] = {
    {offsetof(rce_pattern, code), CODE_BYTES},
    {offsetof(rce_pattern, rc), RC_BYTES},
};
static_assert(offsetof(rule, detection_code_size) == offsetof(rule, detection_code) + 8);
static_assert(offsetof(rule_re, code_size) == offsetof(rule_re, code) + 8);
static_assert(offsetof(rule, script_ext_code_size) == offsetof(rule, script_ext_code) + 8);
static_assert(offsetof(rce_pattern, code_size) == offsetof(rce_pattern, code) + 8);

// A pattern that the walk found to compile once the walk has passed.
struct pending_pattern {
    result_fields at;
    const char *text;  // checked text, or null: marked as not compiled
    uint32_t len;      // its bytes before the NUL
    bool anchored;
    bool param_test;   // run over the call's parameters
};

// A text's length when its record does not give one.
constexpr uint64_t LENGTH_UNKNOWN = ~uint64_t{0};

class checker {
public:
    // `owner` null: the compiler's verification, which changes nothing.
    // `memo`: the load gets a memo of its parameter tests.
    checker(unsigned char *base, uint64_t size, pattern_owner *owner, bool memo = false)
        : base_(reinterpret_cast<uintptr_t>(base)), size_(size), owner_(owner), memo_(memo) {}

    // Load mode: room for the footprint; false without memory.
    bool start() { return owner_ == nullptr || marks_.init(size_); }

    // `len` bytes at p lie inside the area.
    bool in(const void *p, uint64_t len) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= base_ && in_range(a - base_, len, size_);
    }
    bool opt_in(const void *p, uint64_t len) const { return p == nullptr || in(p, len); }

    // The same, and (loading) those bytes are read by the run time.
    bool in_read(const void *p, uint64_t len) {
        if (!in(p, len)) return false;
        read(p, len);
        return true;
    }

    // A NUL-terminated text that starts and ends inside the area, its
    // length into *len when asked. `known` is the length its record gives
    // (LENGTH_UNKNOWN when none): then only that place is looked at for the
    // NUL (an earlier one only makes the text shorter for its readers).
    bool text(const char *s, uint64_t known = LENGTH_UNKNOWN, uint32_t *len = nullptr) {
        if (!in(s, 1)) return false;
        const uint64_t room = size_ - (reinterpret_cast<uintptr_t>(s) - base_);
        uint64_t n;
        if (known != LENGTH_UNKNOWN) {
            if (known >= room || known >= TEXT_MAX || s[known] != 0) return false;
            n = known;
        } else {
            const void *end = std::memchr(s, 0, room < TEXT_MAX ? room : TEXT_MAX);
            if (end == nullptr) return false;
            n = static_cast<uint64_t>(static_cast<const char *>(end) - s);
        }
        read(s, n + 1);
        if (len != nullptr) *len = static_cast<uint32_t>(n);
        return true;
    }
    bool opt_text(const char *s) { return s == nullptr || text(s); }

    // Most records a chain of `record` bytes can have without a cycle.
    uint64_t chain_limit(uint64_t record) const { return size_ / record + 1; }

    // A record of `size` bytes at p (inside the area) is read, but for the
    // result fields in `results`, which the record's pattern fields mark.
    template <size_t N>
    void read_record(const void *p, uint64_t size, const span (&results)[N]) {
        if (owner_ == nullptr) return;
        const auto *b = static_cast<const unsigned char *>(p);
        uint64_t at = 0;
        for (const span &r : results) {
            read(b + at, r.off - at);
            at = r.off + r.len;
        }
        read(b + at, size - at);
    }

    // A pattern field whose result fields are at `at`, matched from the
    // first byte when `anchored`; `known` is the text's length where the
    // record gives it; `param_test` when it is run over the call's
    // parameters. Loading (an owner is given): when it is
    // stored as compiled, it is queued to be compiled again from `text` once
    // the walk has passed (once per text and use in a load; see the top of
    // the file) and its result fields are bytes the load writes; otherwise
    // they are read.
    // Verifying (no owner: the compiler's own checks, which run the stored
    // blocks): the stored block and study block must lie in the area. False
    // refuses the storage.
    bool pattern(result_fields at, const char *text, uint64_t known, bool anchored, bool param_test,
                 const void *study_field, const void *study_size_field) {
        const bool compiled = static_cast<int32_t>(brp_load_u32(at.rc)) > 0;
        if (owner_ == nullptr)
            return !compiled || (opt_text(text) && in(brp_load_ptr(at.code), brp_load_u64(at.code + 8)) &&
                                 opt_in(brp_load_ptr(study_field), brp_load_u64(study_size_field)));
        if (!compiled) {
            unused(at);
            return true;
        }
        pending_pattern p{at, nullptr, 0, anchored, param_test};
        if (text != nullptr && this->text(text, known, &p.len)) p.text = text;
        return queue(p);
    }
    // The result fields of a pattern that is not run: read (its compile
    // result must stay what the run time skips it by).
    void unused(result_fields at) {
        read(at.rc, RC_BYTES);
        read(at.code, CODE_BYTES);
    }

    // A map whose values have at least `value_min` bytes; `text_values`
    // when each value is a text. `t` is inside the area and read.
    bool map(const typed_map *t, uint64_t value_min, bool text_values) {
        if (!in_read(t, sizeof(typed_map))) return false;
        hash_node **table = t->map.bucket_table;
        const uint32_t buckets = t->map.bucket_count;
        if (table == nullptr) return buckets == 0;  // iteration walks bucket_count slots
        if (buckets == 0 || (buckets & (buckets - 1)) != 0) return false;
        if (!in_read(table, uint64_t(buckets) * 8)) return false;
        uint64_t left = chain_limit(sizeof(hash_node));
        for (uint32_t b = 0; b < buckets; ++b) {
            for (auto *n = static_cast<hash_node *>(brp_load_ptr(reinterpret_cast<unsigned char *>(table) + 8 * b));
                 n != nullptr; n = n->next) {
                if (left-- == 0 || !in_read(n, sizeof(hash_node)) || !text(n->key)) return false;
                if (!in_read(n->value, value_min)) return false;
                if (text_values && !text(static_cast<const char *>(n->value))) return false;
            }
        }
        return true;
    }

    // A set at `s`, read in place (a record of its own or part of one).
    bool set(const rev_ordered_set *s) {
        if (!in_read(s, sizeof(rev_ordered_set))) return false;
        if (s->count > s->capacity) return false;
        if (s->count == 0) return true;
        if (!in_read(s->items, uint64_t(s->capacity) * 8)) return false;
        for (uint32_t i = 0; i < s->count; ++i)
            if (!text(static_cast<const char *>(brp_load_ptr(s->items + 8 * uint64_t(i))))) return false;
        return true;
    }

    // A false-positive list: its set of scripts and, per script, a chain of
    // false-positive rules (only their detection fields are read).
    bool fp_list(fp_rule_list *l) {
        if (!in_read(l, sizeof(fp_rule_list)) || !set(&l->files)) return false;
        if (l->count < 0 || l->files.count > static_cast<uint32_t>(l->count)) return false;
        if (l->count == 0) return true;
        if (!in_read(l->rules, uint64_t(l->count) * 8)) return false;
        for (int32_t i = 0; i < l->count; ++i) {
            uint64_t left = chain_limit(sizeof(rule));
            for (auto *r = static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(l->rules) + 8 * i));
                 r != nullptr; r = r->next) {
                if (left-- == 0 || !in(r, sizeof(rule)) || !opt_text(r->detection)) return false;
                read_record(r, sizeof(rule), RULE_RESULTS);
                if (!pattern(detection_results(r), r->detection, LENGTH_UNKNOWN, true, false, &r->detection_study,
                             &r->detection_study_size))
                    return false;
                unused(re_results(&r->check_buf));
                unused(re_results(&r->file_op_name));
                unused(re_results(&r->file_op_content));
                unused(script_ext_results(r));
            }
        }
        return true;
    }

    bool rule_re_ok(::rule_re *re) {
        if (re->kind == 2)
            return pattern(re_results(re), re->text, re->len, false, true, &re->study, &re->study_size);
        unused(re_results(re));
        if (re->kind == 1) return in_read(re->text, re->len);
        return true;
    }

    // One rule record with everything the chain reads through it.
    bool one_rule(rule *r) {
        if (!in(r, sizeof(rule))) return false;
        read_record(r, sizeof(rule), RULE_RESULTS);
        if (!opt_text(r->description) || !opt_text(r->detection)) return false;
        if (r->detection_kind == 0) {
            if (!pattern(detection_results(r), r->detection, LENGTH_UNKNOWN, true, false, &r->detection_study,
                         &r->detection_study_size))
                return false;
        } else {
            unused(detection_results(r));
        }
        if (r->detection_kind == 1 && r->detection_string != nullptr &&
            !in_read(r->detection_string, r->detection_string_len))
            return false;
        if (!rule_re_ok(&r->check_buf) || !rule_re_ok(&r->file_op_name) || !rule_re_ok(&r->file_op_content))
            return false;
        if (r->check_ext != nullptr && !in_read(r->check_ext, r->check_ext_len)) return false;
        if (r->script_ext_kind == 1 && r->script_ext != nullptr && !in_read(r->script_ext, r->script_ext_len))
            return false;
        if (r->script_ext_kind == 2) {
            if (!pattern(script_ext_results(r), r->script_ext, r->script_ext_len, false, false, &r->script_ext_study,
                         &r->script_ext_study_size))
                return false;
        } else {
            unused(script_ext_results(r));
        }
        if (r->function_map != nullptr && !map(r->function_map, 0, false)) return false;
        // The set and the list are part of the record, already marked read.
        if (!set(&r->danger_files)) return false;
        return fp_list(&r->fp);
    }

    // The rule chain; its records are remembered (a set by address) so that
    // a group member naming one of them is not checked a second time.
    //
    // The walk waits on memory: each rule's record, texts and map lie apart
    // in an area just written from the bottom up and long out of the cache.
    // So the record two ahead in the chain is fetched early, and what the
    // next one points at, so that those waits overlap with the work on this
    // one. A fetch only reads memory that the in() test put inside the area,
    // and a prefetch of any address never faults.
    bool rule_chain(rule *first) {
        uint64_t left = chain_limit(sizeof(rule));
        rule *ahead = first != nullptr && in(first, sizeof(rule)) ? first->next : nullptr;
        if (first != nullptr && in(first, sizeof(rule))) prefetch_pointees(first);
        for (rule *r = first; r != nullptr; r = r->next) {
            if (ahead != nullptr && in(ahead, sizeof(rule))) {
                prefetch_pointees(ahead);
                rule *further = ahead->next;
                if (in(further, sizeof(rule)))
                    for (size_t line = 0; line < sizeof(rule); line += 64)
                        __builtin_prefetch(reinterpret_cast<const char *>(further) + line);
                ahead = further;
            } else {
                ahead = nullptr;
            }
            if (left-- == 0 || !one_rule(r)) return false;
            remember(r);
        }
        return true;
    }

    bool groups(rules_group *first) {
        uint64_t groups_left = chain_limit(sizeof(rules_group));
        for (rules_group *g = first; g != nullptr; g = g->next) {
            if (groups_left-- == 0 || !in_read(g, sizeof(rules_group)) || !opt_text(g->group_name)) return false;
            uint64_t left = chain_limit(sizeof(struct group_member));
            for (struct group_member *m = g->members; m != nullptr; m = m->next) {
                if (left-- == 0 || !in_read(m, sizeof(struct group_member))) return false;
                // A member normally names a rule of the chain; any other
                // record is checked (and its patterns compiled) as a rule of its own.
                if (m->rule != nullptr && !in_chain(m->rule) && !one_rule(m->rule)) return false;
            }
        }
        return true;
    }

    bool rce_chain(rce_pattern *first) {
        uint64_t left = chain_limit(sizeof(rce_pattern));
        for (rce_pattern *p = first; p != nullptr; p = p->next) {
            if (left-- == 0 || !in(p, sizeof(rce_pattern)) || !opt_text(p->pattern)) return false;
            read_record(p, sizeof(rce_pattern), RCE_RESULTS);
            const result_fields at{reinterpret_cast<unsigned char *>(&p->rc),
                                   reinterpret_cast<unsigned char *>(&p->code)};
            if (!pattern(at, p->pattern, LENGTH_UNKNOWN, true, true, &p->study, &p->study_size)) return false;
        }
        return true;
    }

    // The environment names by checksum: texts or null (only the compiler's
    // verification reads them).
    bool env_table(const global_data *g) {
        const auto *slots = reinterpret_cast<const unsigned char *>(g->env_table);
        for (int i = 0; i < ENV_TABLE_SLOTS; ++i)
            if (!opt_text(static_cast<const char *>(brp_load_ptr(slots + 8 * i)))) return false;
        return true;
    }

    // The script list: script name -> 8-byte address of a base name, a
    // text that names a file of the rules directory (no "/", not empty).
    bool script_list(const typed_map *t) {
        if (!map(t, 8, false)) return false;
        hash_map *m = const_cast<hash_map *>(&t->map);
        map_cursor cur = map_iter_();
        for (const char *k = map_next_(m, &cur); k != nullptr; k = map_next_(m, &cur)) {
            const auto *base = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
            if (!text(base) || base[0] == '\0' || std::strchr(base, '/') != nullptr) return false;
        }
        return true;
    }

    // `len` bytes at p (inside the area) that the loader itself fills
    // after the check (at most one such range).
    void loader_writes(const void *p, uint64_t len) {
        loader_at_ = p;
        loader_len_ = len;
    }

    // Loading, after a walk that passed: refuses the storage when a write
    // would land on checked bytes or on another write; otherwise points
    // every queued field at a pattern reference of `owner` (one whose text
    // is not a text of the area is marked as not compiled). Nothing is
    // written into the area before this, and nothing the walk checked is
    // written by it.
    bool finish() {
        if (owner_ == nullptr) return true;
        if (loader_at_ != nullptr && !claim(loader_at_, loader_len_)) return false;
        for (size_t i = 0; i < pending_count_; ++i)
            if (!claim(pending_[i].at.rc, RC_BYTES) || !claim(pending_[i].at.code, CODE_BYTES)) return false;
        if (owner_->refs != nullptr || owner_->index != nullptr) return false;  // an owner serves one load
        // Twice the fields, so that the index never fills.
        size_t slots = 16;
        while (slots < 2 * pending_count_) slots *= 2;
        auto *index = static_cast<vorq_pattern_index *>(std::calloc(1, sizeof(vorq_pattern_index)));
        if (index == nullptr) return false;
        owner_->index = index;
        index->slots = static_cast<vorq_pattern **>(std::calloc(slots, sizeof(vorq_pattern *)));
        if (index->slots == nullptr) return false;
        index->mask = slots - 1;
        for (size_t i = 0; i < pending_count_; ++i) index->number_limit += pending_[i].param_test ? 1 : 0;
        if (memo_ && index->number_limit > 0) index->memo = make_param_memo();
        if (pending_count_ == 0) return true;
        owner_->refs = static_cast<vorq_pattern_ref *>(std::malloc(pending_count_ * sizeof(vorq_pattern_ref)));
        if (owner_->refs == nullptr) return false;
        owner_->count = pending_count_;
        for (size_t i = 0; i < pending_count_; ++i) {
            const pending_pattern &p = pending_[i];
            vorq_pattern_ref &ref = owner_->refs[i];
            ref = vorq_pattern_ref{p.text, p.len, VORQ_NO_NUMBER, p.anchored, patterns_jit, p.param_test, nullptr, index};
            if (p.text == nullptr) {
                brp_store_u32(p.at.rc, 0);
                continue;
            }
            brp_store_ptr(p.at.code, &ref);
            brp_store_u64(p.at.code + 8, 0);
            // Every pattern compiled now instead (a setting for tests and
            // measurements); one without memory is found on its first use.
            if (patterns_jit && jit_at_load) {
                vorq_pattern *pattern = vorq_pattern_find(&ref);
                if (pattern != nullptr && !pattern->studied && vorq_pattern_compile(pattern))
                    vorq_pattern_study(pattern);
            }
        }
        return true;
    }

    ~checker() {
        std::free(chain_);
        std::free(pending_);
    }
    checker(const checker &) = delete;
    checker &operator=(const checker &) = delete;

private:
    static result_fields detection_results(rule *r) {
        return {reinterpret_cast<unsigned char *>(&r->detection_rc),
                reinterpret_cast<unsigned char *>(&r->detection_code)};
    }
    static result_fields re_results(::rule_re *re) {
        return {reinterpret_cast<unsigned char *>(&re->rc), reinterpret_cast<unsigned char *>(&re->code)};
    }
    static result_fields script_ext_results(rule *r) {
        return {reinterpret_cast<unsigned char *>(&r->script_ext_rc),
                reinterpret_cast<unsigned char *>(&r->script_ext_code)};
    }

    uint64_t offset(const void *p) const { return reinterpret_cast<uintptr_t>(p) - base_; }

    // Starts fetching what one_rule reads through `r` (inside the area).
    static void prefetch_pointees(const rule *r) {
        __builtin_prefetch(r->description);
        __builtin_prefetch(r->detection);
        // Integer arithmetic: the text and its length are not checked yet.
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(r->check_buf.text) +
                                                          r->check_buf.len));
        __builtin_prefetch(r->function_map);
    }
    void read(const void *p, uint64_t len) {
        if (owner_ != nullptr) marks_.read(offset(p), len);
    }
    bool claim(const void *p, uint64_t len) { return marks_.claim(offset(p), len); }

    // Without memory the load is refused (queue false): a pattern left out
    // would keep the stored block it points at.
    bool queue(const pending_pattern &p) {
        if (pending_count_ == pending_capacity_) {
            const size_t cap = pending_capacity_ == 0 ? 256 : 2 * pending_capacity_;
            auto *grown = static_cast<pending_pattern *>(std::realloc(pending_, cap * sizeof(pending_pattern)));
            if (grown == nullptr) return false;
            pending_ = grown;
            pending_capacity_ = cap;
        }
        pending_[pending_count_++] = p;
        return true;
    }

    // Without memory a rule is simply not remembered: checked again as a
    // member, its pattern fields are claimed twice and the load is refused.
    // Open addressing over a power-of-two table, grown at half full.
    static size_t slot_of(const rule *r, size_t mask) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(r) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    }
    void remember(rule *r) {
        if (2 * (chain_count_ + 1) > chain_capacity_) {
            const size_t cap = chain_capacity_ == 0 ? 1024 : 2 * chain_capacity_;
            auto *grown = static_cast<rule **>(std::calloc(cap, sizeof(rule *)));
            if (grown == nullptr) return;
            for (size_t i = 0; i < chain_capacity_; ++i)
                if (chain_[i] != nullptr) enter(grown, cap - 1, chain_[i]);
            std::free(chain_);
            chain_ = grown;
            chain_capacity_ = cap;
        }
        if (enter(chain_, chain_capacity_ - 1, r)) ++chain_count_;
    }
    static bool enter(rule **slots, size_t mask, rule *r) {
        for (size_t i = slot_of(r, mask);; i = (i + 1) & mask) {
            if (slots[i] == r) return false;
            if (slots[i] == nullptr) {
                slots[i] = r;
                return true;
            }
        }
    }
    bool in_chain(const rule *r) const {
        if (chain_capacity_ == 0) return false;
        const size_t mask = chain_capacity_ - 1;
        for (size_t i = slot_of(r, mask);; i = (i + 1) & mask) {
            if (chain_[i] == r) return true;
            if (chain_[i] == nullptr) return false;
        }
    }

    uintptr_t base_;
    uint64_t size_;
    pattern_owner *owner_;  // receives the pattern references made after the walk
    bool memo_;             // the load gets a memo of its parameter tests
    footprint marks_;       // loading: what the walk read, then what the load writes
    const void *loader_at_ = nullptr;  // loader_writes
    uint64_t loader_len_ = 0;
    pending_pattern *pending_ = nullptr;
    size_t pending_count_ = 0;
    size_t pending_capacity_ = 0;
    rule **chain_ = nullptr;
    size_t chain_count_ = 0;
    size_t chain_capacity_ = 0;
};

}  // namespace

// True when `text` may hold a backtracking verb or a leading option setting,
// "(*...": (*COMMIT), (*PRUNE) or (*SKIP) can make a match fail at a start
// position that PCRE's start-up optimisations would have passed over, so
// only such patterns keep those optimisations off. "(?C" (a callout) is
// kept alike, though no callout function is set. A "\(*" caught here as
// well only costs the optimisation.
bool vorq_pattern_needs_no_start_optimize(const char *text) {
    return std::strstr(text, "(*") != nullptr || std::strstr(text, "(?C") != nullptr;
}

bool vorq_pattern_compile(vorq_pattern *p) {
    if (p->compiled) return p->re != nullptr;
    p->compiled = true;
    // For the JIT: as the compiler did (no options) with PCRE_ANCHORED when
    // anchored (the match starts at the first byte: the JIT honours
    // anchoring only when it is compiled in, and compiled in it means what
    // it means passed to pcre_exec), and with PCRE_NO_START_OPTIMIZE where
    // start-up optimisations could matter (the interpreter gets that option
    // at every match anyway). Interpreter only: the block and the match
    // options of earlier releases, no options compiled in.
    int options = 0;
    if (p->for_jit && p->anchored) options |= PCRE_ANCHORED;
    if (p->for_jit && vorq_pattern_needs_no_start_optimize(p->text)) options |= PCRE_NO_START_OPTIMIZE;
    const char *error = nullptr;
    int offset = 0;
    p->re = pcre_compile(p->text, options, &error, &offset, nullptr);
    if (p->re == nullptr) return false;
    p->exec_options = PCRE_NO_START_OPTIMIZE | (!p->for_jit && p->anchored ? PCRE_ANCHORED : 0);
    p->studied = !p->for_jit;
    return true;
}

void vorq_pattern_study(vorq_pattern *p) {
    p->studied = true;
    const char *error = nullptr;
    pcre_extra *extra = pcre_study(p->re, PCRE_STUDY_JIT_COMPILE, &error);
    int has_jit = 0;
    if (extra == nullptr || pcre_fullinfo(p->re, extra, PCRE_INFO_JIT, &has_jit) != 0 || has_jit != 1) {
        pcre_free_study(extra);  // the JIT refused it: it runs interpreted
        return;
    }
    if (jit_stack == nullptr) jit_stack = pcre_jit_stack_alloc(JIT_STACK_START, JIT_STACK_MAX);
    if (jit_stack == nullptr) {
        pcre_free_study(extra);
        return;
    }
    pcre_assign_jit_stack(extra, nullptr, jit_stack);
    // The same match limit bounds the JIT's time (it counts its own way;
    // the recursion limit does not apply to it: its stack is the bound).
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit = VORQ_MATCH_LIMIT;
    extra->match_limit_recursion = VORQ_MATCH_LIMIT_RECURSION;
    p->jit = extra;
}

void vorq_set_pattern_jit(bool on, bool at_load) {
    patterns_jit = on;
    jit_at_load = at_load;
}

void vorq_set_param_memo(bool on) { param_memo = on; }

namespace {
// The first parameter-test field to use `p` gives it the load's next
// number: dense over the patterns that the walks run as parameter tests,
// which are the ones the memo has room for. The load's count of such fields
// bounds it.
vorq_pattern *found(vorq_pattern_ref *ref, vorq_pattern *p) {
    vorq_pattern_index *ix = ref->index;
    if (ref->param_test && p->number == VORQ_NO_NUMBER && ix->numbered < ix->number_limit) p->number = ix->numbered++;
    ref->number = p->number;
    return ref->pattern = p;
}
}  // namespace

vorq_pattern *vorq_pattern_find(vorq_pattern_ref *ref) {
    vorq_pattern_index *ix = ref->index;
    const uint64_t h = text_hash(ref->text, ref->len, ref->anchored);
    for (size_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        vorq_pattern *p = ix->slots[i];
        if (p == nullptr) {
            p = static_cast<vorq_pattern *>(std::calloc(1, sizeof(vorq_pattern)));
            if (p == nullptr) return nullptr;
            p->text = ref->text;
            p->len = ref->len;
            p->anchored = ref->anchored;
            p->for_jit = ref->for_jit;
            p->number = VORQ_NO_NUMBER;
            ix->slots[i] = p;
            return found(ref, p);
        }
        if (p->len == ref->len && p->anchored == ref->anchored && std::memcmp(p->text, ref->text, ref->len) == 0)
            return found(ref, p);
    }
}

void vorq_release_patterns(pattern_owner *owner) {
    if (owner == nullptr) return;
    if (owner->index != nullptr) {
        if (owner->index->slots != nullptr)
            for (size_t i = 0; i <= owner->index->mask; ++i) free_pattern(owner->index->slots[i]);
        std::free(owner->index->slots);
        std::free(owner->index->memo);
        std::free(owner->index);
    }
    std::free(owner->refs);
    *owner = pattern_owner{};
}

namespace {
uint64_t area_size_of(const void *area) {
    return brp_load_u64(static_cast<const unsigned char *>(area) + offsetof(brp_control, area_size));
}
}  // namespace

namespace {
bool check_storage(void *area, global_data *g, pattern_owner *owner) {
    if (area == nullptr || g == nullptr) return false;
    checker c(static_cast<unsigned char *>(area), area_size_of(area), owner, owner != nullptr && param_memo);
    if (!c.start() || !c.in(g, sizeof(global_data))) return false;
    // The whitelist map is rebuilt on the heap by the loader, in the root's
    // slot; what the file holds there is never read.
    constexpr span WHITELIST[] = {{offsetof(global_data, rules_whitelist_map), sizeof(typed_map)}};
    c.read_record(g, sizeof(global_data), WHITELIST);
    c.loader_writes(&g->rules_whitelist_map, sizeof(typed_map));
    return c.map(&g->func_dict, 3, true) &&
           c.map(&g->black_urls, 0, false) && c.map(&g->groups_map, 0, true) &&
           c.map(&g->old_format_map, 4, false) && c.map(&g->old_convert_map, 0, true) &&
           c.map(&g->writeloggers, 0, false) && c.rule_chain(g->detectors) && c.groups(g->group_detectors) &&
           c.fp_list(&g->fp_list) && c.set(&g->exclude_files) && c.rce_chain(g->rce_patterns) &&
           (owner != nullptr || c.env_table(g)) && c.finish();
}
}  // namespace

bool vorq_check_loaded_storage(void *area, global_data *g, pattern_owner *owner) {
    return owner != nullptr && check_storage(area, g, owner);
}

bool vorq_check_storage_pointers(void *area, global_data *g) { return check_storage(area, g, nullptr); }

bool vorq_check_script_list(void *area, typed_map *list) {
    if (area == nullptr || list == nullptr) return false;
    checker c(static_cast<unsigned char *>(area), area_size_of(area), nullptr);
    return c.script_list(list);
}

bool vorq_check_script_rule_file(void *area, rule *first, pattern_owner *owner) {
    if (area == nullptr || first == nullptr) return false;
    checker c(static_cast<unsigned char *>(area), area_size_of(area), owner);
    return c.start() && c.rule_chain(first) && c.finish();
}
