// The loaded storage's rule index: each group member's first bytes, built
// beside the index in use at every load and exchanged with it.
#include "rule_index.h"

#include "stored_regex.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

rule_index index_;  // the index in use

first_byte_set all_bytes() {
    first_byte_set s;
    std::memset(s.words, 0xFF, sizeof s.words);
    return s;
}

}  // namespace

first_byte_set vorq_pattern_first_bytes(const pcre *re) {
    first_byte_set out{};
    if (re == nullptr) return all_bytes();
    unsigned long options = 0;
    // An anchored pattern has no start-up information; PCRE can't say.
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &options) != 0 || (options & PCRE_ANCHORED) != 0)
        return all_bytes();
    // The study's table is what PCRE itself uses to pass over start
    // positions: the first byte of every match is in it.
    const char *error = nullptr;
    pcre_extra *extra = pcre_study(re, 0, &error);
    const unsigned char *table = nullptr;
    if (extra != nullptr && pcre_fullinfo(re, extra, PCRE_INFO_FIRSTTABLE, &table) == 0 && table != nullptr) {
        std::memcpy(out.words, table, sizeof out.words);
        pcre_free_study(extra);
        return out;
    }
    pcre_free_study(extra);
    // A fixed first character; both of its cases, since a caseless pattern
    // reports only one of them.
    int flags = 0;
    uint32_t first = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTER, &first) == 0 && first < 256) {
        const auto c = static_cast<unsigned char>(first);
        out.add(c);
        out.add(static_cast<unsigned char>(std::tolower(c)));
        out.add(static_cast<unsigned char>(std::toupper(c)));
        return out;
    }
    return all_bytes();
}

first_byte_set vorq_detection_first_bytes(const char *text, const pcre *re) {
    if (text == nullptr || text[0] != '^') return vorq_pattern_first_bytes(re);
    const char *error = nullptr;
    int offset = 0;
    pcre *rest = pcre_compile(text + 1, 0, &error, &offset, nullptr);
    if (rest == nullptr) return all_bytes();
    const first_byte_set out = vorq_pattern_first_bytes(rest);
    pcre_free(rest);
    return out;
}

first_byte_set vorq_rule_first_bytes(const rule *r) {
    first_byte_set out{};
    switch (r->detection_kind) {
    case 0: {
        if (r->detection_rc <= 0 || r->detection_code == nullptr) return out;
        // A loaded detection is compiled anchored, which keeps no start-up
        // information: the set comes from its text, worked out once for
        // every rule that shares the pattern.
        // The index compiles every detection at load (a short text, and few
        // distinct ones); one that does not compile never matches.
        vorq_pattern *p = vorq_pattern_of(r->detection_code);
        if (p == nullptr || !vorq_pattern_compile(p)) return out;
        if (!p->has_first_bytes) {
            const first_byte_set set = vorq_detection_first_bytes(r->detection, p->re);
            std::memcpy(p->first_bytes, set.words, sizeof set.words);
            p->has_first_bytes = true;
        }
        std::memcpy(out.words, p->first_bytes, sizeof out.words);
        return out;
    }
    case 1:
        if (r->detection_string != nullptr && r->detection_string_len != 0)
            out.add(static_cast<unsigned char>(r->detection_string[0]));
        return out;
    case 2:
        out.add(static_cast<unsigned char>(r->detection_char));
        return out;
    default:
        return out;
    }
}

void vorq_release_rule_index(rule_index *ix) {
    std::free(ix->groups);
    std::free(ix->rules);
    std::free(ix->bytes);
    std::free(ix->group_of);
    std::free(ix->by_byte_start);
    std::free(ix->by_byte);
    std::free(ix->wide);
    std::free(ix->hot);
    *ix = rule_index{};
}

namespace {

// Calls f(c) for every byte c of the set, lowest first, by its set bits.
template <class F>
void for_each_byte(const first_byte_set &b, F f) {
    for (unsigned w = 0; w < 4; ++w)
        for (uint64_t bits = b.words[w]; bits != 0; bits &= bits - 1)
            f(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
}

uint32_t byte_count(const first_byte_set &b) {
    uint32_t n = 0;
    for (uint64_t w : b.words) n += static_cast<uint32_t>(__builtin_popcountll(w));
    return n;
}

}  // namespace

void vorq_build_rule_index(rule_index *out, const global_data *g) {
    *out = rule_index{};
    if (g == nullptr) return;
    uint32_t groups = 0, members = 0;
    for (const rules_group *grp = g->group_detectors; grp != nullptr; grp = grp->next) {
        ++groups;
        for (const struct group_member *m = grp->members; m != nullptr; m = m->next)
            if (m->rule != nullptr) ++members;
    }
    rule_index ix;
    ix.groups = static_cast<rule_index_group *>(std::calloc(groups + 1, sizeof(rule_index_group)));
    ix.rules = static_cast<const rule **>(std::calloc(members + 1, sizeof(const rule *)));
    ix.bytes = static_cast<first_byte_set *>(std::calloc(members + 1, sizeof(first_byte_set)));
    if (ix.groups == nullptr || ix.rules == nullptr || ix.bytes == nullptr) {
        vorq_release_rule_index(&ix);
        return;
    }
    ix.group_of = static_cast<uint32_t *>(std::calloc(members + 1, sizeof(uint32_t)));
    ix.by_byte_start = static_cast<uint32_t *>(std::calloc(257, sizeof(uint32_t)));
    ix.wide = static_cast<uint32_t *>(std::calloc(members + 1, sizeof(uint32_t)));
    ix.hot = static_cast<rule_hot *>(std::calloc(members + 1, sizeof(rule_hot)));
    if (ix.group_of == nullptr || ix.by_byte_start == nullptr || ix.wide == nullptr || ix.hot == nullptr) {
        vorq_release_rule_index(&ix);
        return;
    }
    uint32_t k = 0;
    for (const rules_group *grp = g->group_detectors; grp != nullptr; grp = grp->next) {
        rule_index_group &entry = ix.groups[ix.group_count];
        entry.group = grp;
        entry.first = k;
        for (const struct group_member *m = grp->members; m != nullptr; m = m->next)
            if (m->rule != nullptr) {
                ix.group_of[k] = ix.group_count;
                ix.rules[k++] = m->rule;
            }
        entry.end = k;
        ++ix.group_count;
    }
    ix.rule_count = k;
    // The rule records lie apart and out of the cache: the detection fields
    // of the rule a few places ahead are fetched while this one is done.
    constexpr uint32_t AHEAD = 8;
    for (uint32_t i = 0; i < k; ++i) {
        if (i + AHEAD < k) {
            const auto *ahead = reinterpret_cast<const char *>(ix.rules[i + AHEAD]);
            __builtin_prefetch(ahead + offsetof(rule, detection_code));
            __builtin_prefetch(ahead + offsetof(rule, detection_char));
            __builtin_prefetch(ahead + offsetof(rule, detection_kind));
        }
        ix.bytes[i] = vorq_rule_first_bytes(ix.rules[i]);
    }
    // The lists by first byte: counted, then filled in walk order.
    uint64_t listed = 0;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t n = byte_count(ix.bytes[i]);
        if (n > RULE_INDEX_NARROW) {
            ix.wide[ix.wide_count++] = i;
            continue;
        }
        for_each_byte(ix.bytes[i], [&](unsigned c) { ++ix.by_byte_start[c + 1]; });
        listed += n;
    }
    for (unsigned c = 0; c < 256; ++c) ix.by_byte_start[c + 1] += ix.by_byte_start[c];
    ix.by_byte = static_cast<uint32_t *>(std::calloc(listed + 1, sizeof(uint32_t)));
    if (ix.by_byte == nullptr) {
        vorq_release_rule_index(&ix);
        return;
    }
    uint32_t fill[256];
    for (unsigned c = 0; c < 256; ++c) fill[c] = ix.by_byte_start[c];
    for (uint32_t i = 0; i < k; ++i) {
        if (byte_count(ix.bytes[i]) > RULE_INDEX_NARROW) continue;
        for_each_byte(ix.bytes[i], [&](unsigned c) { ix.by_byte[fill[c]++] = i; });
    }
    ix.owner = g;
    *out = ix;
}

void vorq_exchange_rule_index(rule_index *other) {
    const rule_index in_use = index_;
    index_ = *other;
    *other = in_use;
}

const rule_index *vorq_rule_index_of(const global_data *g) {
    return g != nullptr && index_.owner == g ? &index_ : nullptr;
}
