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
// here. So the same walk compiles every pattern again from the text that the
// storage keeps beside it and points the process's copy of the record at
// the fresh block (the area is this process's own: a heap block, or the
// anonymous memory an image is read into). A pattern that does not compile
// here is marked as not compiled, so it never runs and its rule never fires.
// The fresh blocks go to the caller's pattern_owner, released with the
// storage.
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

// True when `text` may hold a backtracking verb or a leading option setting,
// "(*...": (*COMMIT), (*PRUNE) or (*SKIP) can make a match fail at a start
// position that PCRE's start-up optimisations would have passed over, so
// only such patterns keep those optimisations off. "(?C" (a callout) is
// kept alike, though no callout function is set. A "\(*" caught here as
// well only costs the optimisation.
bool needs_no_start_optimize(const char *text) {
    return std::strstr(text, "(*") != nullptr || std::strstr(text, "(?C") != nullptr;
}

bool keep_compiled(pattern_owner *owner, vorq_pattern *p) {
    if (owner->count == owner->capacity) {
        const size_t cap = owner->capacity == 0 ? 16 : 2 * owner->capacity;
        auto *grown = static_cast<void **>(std::realloc(owner->blocks, cap * sizeof(void *)));
        if (grown == nullptr) return false;
        owner->blocks = grown;
        owner->capacity = cap;
    }
    owner->blocks[owner->count++] = p;
    return true;
}

void free_pattern(vorq_pattern *p) {
    if (p == nullptr) return;
    if (p->jit != nullptr) pcre_free_study(p->jit);
    pcre_free(p->re);
    std::free(p);
}

// Compiles `text` for one use. For the JIT: as the compiler did (no
// options) with PCRE_ANCHORED when `anchored` (the match starts at the first
// byte: the JIT honours anchoring only when it is compiled in, and compiled
// in it means what it means passed to pcre_exec), and with
// PCRE_NO_START_OPTIMIZE where start-up optimisations could matter (the
// interpreter gets that option at every match anyway). Interpreter only: the
// block and the match options of earlier releases, no options compiled in.
// Null when it can't be had.
vorq_pattern *compile_pattern(const char *text, bool anchored) {
    int options = 0;
    if (patterns_jit && anchored) options |= PCRE_ANCHORED;
    if (patterns_jit && needs_no_start_optimize(text)) options |= PCRE_NO_START_OPTIMIZE;
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile(text, options, &error, &offset, nullptr);
    if (re == nullptr) return nullptr;
    auto *p = static_cast<vorq_pattern *>(std::calloc(1, sizeof(vorq_pattern)));
    if (p == nullptr) {
        pcre_free(re);
        return nullptr;
    }
    p->re = re;
    p->exec_options = PCRE_NO_START_OPTIMIZE | (!patterns_jit && anchored ? PCRE_ANCHORED : 0);
    p->studied = !patterns_jit;
    if (patterns_jit && jit_at_load) vorq_pattern_study(p);
    return p;
}

// The patterns compiled so far in one load, by text and use: open
// addressing over a power-of-two table, grown at half full. Without memory
// a pattern is simply compiled again.
class pattern_table {
public:
    ~pattern_table() { std::free(slots_); }
    pattern_table() = default;
    pattern_table(const pattern_table &) = delete;
    pattern_table &operator=(const pattern_table &) = delete;

    // The compiled form of `text` for the use `anchored` in this load: found,
    // or compiled now and handed to `owner`; null when it does not compile.
    vorq_pattern *get(pattern_owner *owner, const char *text, bool anchored) {
        const uint64_t h = hash(text, anchored);
        if (count_ * 2 >= capacity_) grow();
        slot *s = capacity_ == 0 ? nullptr : find(h, text, anchored);
        if (s != nullptr && s->text != nullptr) return s->p;
        vorq_pattern *p = compile_pattern(text, anchored);
        if (p == nullptr) return nullptr;
        if (!keep_compiled(owner, p)) {
            free_pattern(p);
            return nullptr;
        }
        if (s != nullptr) {
            *s = slot{text, h, anchored, p};
            ++count_;
        }
        return p;
    }

private:
    struct slot {
        const char *text;  // null: free
        uint64_t hash;
        bool anchored;
        vorq_pattern *p;
    };
    static uint64_t hash(const char *text, bool anchored) {
        uint64_t h = 1469598103934665603ull ^ (anchored ? 1 : 0);
        for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != 0; ++c)
            h = (h ^ *c) * 1099511628211ull;
        return h;
    }
    slot *find(uint64_t h, const char *text, bool anchored) const {
        for (size_t i = h & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            slot *s = &slots_[i];
            if (s->text == nullptr) return s;
            if (s->hash == h && s->anchored == anchored && std::strcmp(s->text, text) == 0) return s;
        }
    }
    void grow() {
        const size_t cap = capacity_ == 0 ? 1024 : 2 * capacity_;
        auto *grown = static_cast<slot *>(std::calloc(cap, sizeof(slot)));
        if (grown == nullptr) {
            if (count_ + 1 >= capacity_) {  // full: stop remembering
                std::free(slots_);
                slots_ = nullptr;
                capacity_ = count_ = 0;
            }
            return;
        }
        slot *old = slots_;
        const size_t old_cap = capacity_;
        slots_ = grown;
        capacity_ = cap;
        for (size_t i = 0; i < old_cap; ++i)
            if (old[i].text != nullptr) *find(old[i].hash, old[i].text, old[i].anchored) = old[i];
        std::free(old);
    }

    slot *slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

// The compiled form of `text` for its use, its address and the size of its
// PCRE block stored in the record's fields at `code_field` and
// `size_field`; false when it can't be had (the caller marks the pattern as
// not compiled).
bool compile_into(pattern_owner *owner, pattern_table &table, const char *text, bool anchored, void *code_field,
                  void *size_field) {
    if (text == nullptr || owner == nullptr) return false;
    vorq_pattern *p = table.get(owner, text, anchored);
    if (p == nullptr) return false;
    size_t size = 0;
    if (pcre_fullinfo(p->re, nullptr, PCRE_INFO_SIZE, &size) != 0) return false;
    brp_store_ptr(code_field, p);
    brp_store_u64(size_field, size);
    return true;
}

class checker {
public:
    checker(unsigned char *base, uint64_t size, pattern_owner *owner)
        : base_(reinterpret_cast<uintptr_t>(base)), size_(size), owner_(owner) {}

    // `len` bytes at p lie inside the area.
    bool in(const void *p, uint64_t len) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= base_ && in_range(a - base_, len, size_);
    }
    bool opt_in(const void *p, uint64_t len) const { return p == nullptr || in(p, len); }

    // A NUL-terminated text that starts and ends inside the area.
    bool text(const char *s) const {
        if (!in(s, 1)) return false;
        const uint64_t room = size_ - (reinterpret_cast<uintptr_t>(s) - base_);
        return std::memchr(s, 0, room < TEXT_MAX ? room : TEXT_MAX) != nullptr;
    }
    bool opt_text(const char *s) const { return s == nullptr || text(s); }

    // Most records a chain of `record` bytes can have without a cycle.
    uint64_t chain_limit(uint64_t record) const { return size_ / record + 1; }

    // A pattern field whose compile result is at `rc`, matched from the
    // first byte when `anchored`. Loading (an owner is given): the record
    // points at the pattern compiled again from `text` for that use (once
    // per text and use in a load; see the top of the file), or is marked as
    // not compiled when that fails.
    // Verifying (no owner: the compiler's own checks, which run the stored
    // blocks): the stored block and study block must lie in the area. False
    // refuses the storage.
    bool pattern(int32_t *rc, const char *text, bool anchored, void *code_field, void *size_field,
                 const void *study_field, const void *study_size_field) const {
        if (static_cast<int32_t>(brp_load_u32(rc)) <= 0) return true;
        if (owner_ == nullptr)
            return opt_text(text) && in(brp_load_ptr(code_field), brp_load_u64(size_field)) &&
                   opt_in(brp_load_ptr(study_field), brp_load_u64(study_size_field));
        if (!opt_text(text) || !compile_into(owner_, table_, text, anchored, code_field, size_field))
            brp_store_u32(rc, 0);
        return true;
    }

    // A map whose values have at least `value_min` bytes; `text_values`
    // when each value is a text.
    bool map(const typed_map *t, uint64_t value_min, bool text_values) const {
        if (!in(t, sizeof(typed_map))) return false;
        hash_node **table = t->map.bucket_table;
        const uint32_t buckets = t->map.bucket_count;
        if (table == nullptr) return buckets == 0;  // iteration walks bucket_count slots
        if (buckets == 0 || (buckets & (buckets - 1)) != 0) return false;
        if (!in(table, uint64_t(buckets) * 8)) return false;
        uint64_t left = chain_limit(sizeof(hash_node));
        for (uint32_t b = 0; b < buckets; ++b) {
            for (auto *n = static_cast<hash_node *>(brp_load_ptr(reinterpret_cast<unsigned char *>(table) + 8 * b));
                 n != nullptr; n = n->next) {
                if (left-- == 0 || !in(n, sizeof(hash_node)) || !text(n->key)) return false;
                if (!in(n->value, value_min)) return false;
                if (text_values && !text(static_cast<const char *>(n->value))) return false;
            }
        }
        return true;
    }

    bool set(const rev_ordered_set *s) const {
        if (!in(s, sizeof(rev_ordered_set))) return false;
        if (s->count > s->capacity) return false;
        if (s->count == 0) return true;
        if (!in(s->items, uint64_t(s->capacity) * 8)) return false;
        for (uint32_t i = 0; i < s->count; ++i)
            if (!text(static_cast<const char *>(brp_load_ptr(s->items + 8 * uint64_t(i))))) return false;
        return true;
    }

    // A false-positive list: its set of scripts and, per script, a chain of
    // false-positive rules (only their detection fields are read).
    bool fp_list(fp_rule_list *l) const {
        if (!in(l, sizeof(fp_rule_list)) || !set(&l->files)) return false;
        if (l->count < 0 || l->files.count > static_cast<uint32_t>(l->count)) return false;
        if (l->count == 0) return true;
        if (!in(l->rules, uint64_t(l->count) * 8)) return false;
        for (int32_t i = 0; i < l->count; ++i) {
            uint64_t left = chain_limit(sizeof(rule));
            for (auto *r = static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(l->rules) + 8 * i));
                 r != nullptr; r = r->next) {
                if (left-- == 0 || !in(r, sizeof(rule)) || !opt_text(r->detection)) return false;
                if (!pattern(&r->detection_rc, r->detection, true, &r->detection_code, &r->detection_code_size,
                             &r->detection_study, &r->detection_study_size))
                    return false;
            }
        }
        return true;
    }

    bool rule_re_ok(::rule_re *re) const {
        if (re->kind == 1) return in(re->text, re->len);
        if (re->kind == 2) return pattern(&re->rc, re->text, false, &re->code, &re->code_size, &re->study, &re->study_size);
        return true;
    }

    // One rule record with everything the chain reads through it.
    bool one_rule(rule *r) const {
        if (!in(r, sizeof(rule))) return false;
        if (!opt_text(r->description) || !opt_text(r->detection)) return false;
        if (r->detection_kind == 0 && !pattern(&r->detection_rc, r->detection, true, &r->detection_code,
                                               &r->detection_code_size, &r->detection_study, &r->detection_study_size))
            return false;
        if (r->detection_kind == 1 && r->detection_string != nullptr &&
            !in(r->detection_string, r->detection_string_len))
            return false;
        if (!rule_re_ok(&r->check_buf) || !rule_re_ok(&r->file_op_name) || !rule_re_ok(&r->file_op_content))
            return false;
        if (r->check_ext != nullptr && !in(r->check_ext, r->check_ext_len)) return false;
        if (r->script_ext_kind == 1 && r->script_ext != nullptr && !in(r->script_ext, r->script_ext_len))
            return false;
        if (r->script_ext_kind == 2 && !pattern(&r->script_ext_rc, r->script_ext, false, &r->script_ext_code,
                                                &r->script_ext_code_size, &r->script_ext_study,
                                                &r->script_ext_study_size))
            return false;
        if (r->function_map != nullptr && !map(r->function_map, 0, false)) return false;
        if (!set(&r->danger_files)) return false;
        return fp_list(&r->fp);
    }

    // The rule chain; its records are remembered (sorted) so that a group
    // member naming one of them is not checked and compiled a second time.
    bool rule_chain(rule *first) {
        uint64_t left = chain_limit(sizeof(rule));
        for (rule *r = first; r != nullptr; r = r->next) {
            if (left-- == 0 || !one_rule(r)) return false;
            remember(r);
        }
        if (chain_count_ < 2) return true;  // nothing to sort (and no array at all for an empty chain)
        std::qsort(chain_, chain_count_, sizeof(rule *), [](const void *a, const void *b) {
            const auto x = reinterpret_cast<uintptr_t>(*static_cast<rule *const *>(a));
            const auto y = reinterpret_cast<uintptr_t>(*static_cast<rule *const *>(b));
            return x < y ? -1 : x > y ? 1 : 0;
        });
        return true;
    }

    bool groups(rules_group *first) const {
        uint64_t groups_left = chain_limit(sizeof(rules_group));
        for (rules_group *g = first; g != nullptr; g = g->next) {
            if (groups_left-- == 0 || !in(g, sizeof(rules_group)) || !opt_text(g->group_name)) return false;
            uint64_t left = chain_limit(sizeof(struct group_member));
            for (struct group_member *m = g->members; m != nullptr; m = m->next) {
                if (left-- == 0 || !in(m, sizeof(struct group_member))) return false;
                // A member normally names a rule of the chain; any other
                // record is checked (and its patterns compiled) as a rule of its own.
                if (m->rule != nullptr && !in_chain(m->rule) && !one_rule(m->rule)) return false;
            }
        }
        return true;
    }

    bool rce_chain(rce_pattern *first) const {
        uint64_t left = chain_limit(sizeof(rce_pattern));
        for (rce_pattern *p = first; p != nullptr; p = p->next) {
            if (left-- == 0 || !in(p, sizeof(rce_pattern)) || !opt_text(p->pattern)) return false;
            if (!pattern(&p->rc, p->pattern, true, &p->code, &p->code_size, &p->study, &p->study_size)) return false;
        }
        return true;
    }

    // The environment names by checksum: texts or null (only the compiler's
    // verification reads them).
    bool env_table(const global_data *g) const {
        const auto *slots = reinterpret_cast<const unsigned char *>(g->env_table);
        for (int i = 0; i < ENV_TABLE_SLOTS; ++i)
            if (!opt_text(static_cast<const char *>(brp_load_ptr(slots + 8 * i)))) return false;
        return true;
    }

    // The script list: script name -> 8-byte address of a base name, a
    // text that names a file of the rules directory (no "/", not empty).
    bool script_list(const typed_map *t) const {
        if (!map(t, 8, false)) return false;
        hash_map *m = const_cast<hash_map *>(&t->map);
        map_cursor cur = map_iter_();
        for (const char *k = map_next_(m, &cur); k != nullptr; k = map_next_(m, &cur)) {
            const auto *base = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
            if (!text(base) || base[0] == '\0' || std::strchr(base, '/') != nullptr) return false;
        }
        return true;
    }

    ~checker() { std::free(chain_); }
    checker(const checker &) = delete;
    checker &operator=(const checker &) = delete;

private:
    // Without memory a rule is simply not remembered (and checked again).
    void remember(rule *r) {
        if (chain_count_ == chain_capacity_) {
            const size_t cap = chain_capacity_ == 0 ? 256 : 2 * chain_capacity_;
            auto *grown = static_cast<rule **>(std::realloc(chain_, cap * sizeof(rule *)));
            if (grown == nullptr) return;
            chain_ = grown;
            chain_capacity_ = cap;
        }
        chain_[chain_count_++] = r;
    }
    bool in_chain(const rule *r) const {
        size_t lo = 0, hi = chain_count_;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (chain_[mid] == r) return true;
            if (reinterpret_cast<uintptr_t>(chain_[mid]) < reinterpret_cast<uintptr_t>(r))
                lo = mid + 1;
            else
                hi = mid;
        }
        return false;
    }

    uintptr_t base_;
    uint64_t size_;
    pattern_owner *owner_;  // receives the patterns compiled on the way
    mutable pattern_table table_;  // those patterns by text and use
    rule **chain_ = nullptr;
    size_t chain_count_ = 0;
    size_t chain_capacity_ = 0;
};

}  // namespace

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

void vorq_release_patterns(pattern_owner *owner) {
    if (owner == nullptr) return;
    for (size_t i = 0; i < owner->count; ++i) free_pattern(static_cast<vorq_pattern *>(owner->blocks[i]));
    std::free(owner->blocks);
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
    checker c(static_cast<unsigned char *>(area), area_size_of(area), owner);
    if (!c.in(g, sizeof(global_data))) return false;
    // The whitelist map is rebuilt on the heap by the loader; what the file
    // holds there is never read.
    return c.map(&g->func_dict, 3, true) && c.map(&g->black_urls, 0, false) && c.map(&g->groups_map, 0, true) &&
           c.map(&g->old_format_map, 4, false) && c.map(&g->old_convert_map, 0, true) &&
           c.map(&g->writeloggers, 0, false) && c.rule_chain(g->detectors) && c.groups(g->group_detectors) &&
           c.fp_list(&g->fp_list) && c.set(&g->exclude_files) && c.rce_chain(g->rce_patterns) &&
           (owner != nullptr || c.env_table(g));
}
}  // namespace

bool vorq_check_loaded_storage(void *area, global_data *g, pattern_owner *owner) {
    return owner != nullptr && check_storage(area, g, owner);
}

bool vorq_check_storage_pointers(void *area, global_data *g) { return check_storage(area, g, nullptr); }

bool vorq_check_script_list(void *area, typed_map *list) {
    if (area == nullptr || list == nullptr) return false;
    const checker c(static_cast<unsigned char *>(area), area_size_of(area), nullptr);
    return c.script_list(list);
}

bool vorq_check_script_rule_file(void *area, rule *first, pattern_owner *owner) {
    if (area == nullptr || first == nullptr) return false;
    checker c(static_cast<unsigned char *>(area), area_size_of(area), owner);
    return c.rule_chain(first);
}
