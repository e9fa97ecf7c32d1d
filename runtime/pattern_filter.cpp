// The byte filter of a loaded pattern run as a parameter test: what PCRE
// knows of every match of the compiled pattern (its first bytes, its
// required character, its shortest match), read once on the pattern's first
// such run; vorq_pattern_may_match (stored_regex.h) applies it.
#include <pcre.h>

#include <cstdint>
#include <cstring>

#include "stored_regex.h"

namespace {
// The other case of an ASCII letter, `c` itself otherwise: PCRE's default
// character tables, which every pattern here is compiled with, know no
// other case pairs (whatever locale the host process has set).
unsigned char other_case(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
    return c;
}
}  // namespace

void vorq_pattern_filter_init(vorq_pattern *p) {
    p->filter = VORQ_FILTER_NONE;
    // A verb can make a match fail at a start the optimisations would pass
    // over, a callout sees every start: PCRE's start-up knowledge is not a
    // statement about every match there.
    if (p->re == nullptr || vorq_pattern_needs_no_start_optimize(p->text)) return;
    // The JIT's study has the same study data; a pattern the JIT refused,
    // or one loaded for the interpreter, is studied here for it alone.
    const char *error = nullptr;
    pcre_extra *own = p->jit == nullptr ? pcre_study(p->re, 0, &error) : nullptr;
    const pcre_extra *study = p->jit != nullptr ? p->jit : own;
    int min_len = 0;
    if (study != nullptr && pcre_fullinfo(p->re, study, PCRE_INFO_MINLENGTH, &min_len) == 0 && min_len > 0)
        p->filter_min_len = static_cast<uint32_t>(min_len);
    int flags = 0;
    uint32_t c = 0;
    if (pcre_fullinfo(p->re, nullptr, PCRE_INFO_REQUIREDCHARFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(p->re, nullptr, PCRE_INFO_REQUIREDCHAR, &c) == 0 && c < 256) {
        p->filter_required[0] = static_cast<unsigned char>(c);
        p->filter_required[1] = other_case(static_cast<unsigned char>(c));
        p->filter_has_required = true;
    }
    // The table of first bytes, which PCRE keeps only for a pattern that
    // is not anchored in its compiled form and has no fixed first character;
    // else that character. Matched from the first byte, it is that byte's;
    // a pattern compiled anchored for the JIT keeps neither, so its text is
    // compiled once more without the option, for them alone.
    pcre *unanchored = nullptr;
    pcre_extra *unanchored_study = nullptr;
    const pcre *re = p->re;
    if (p->for_jit && p->anchored) {
        int offset = 0;
        unanchored = pcre_compile(p->text, 0, &error, &offset, nullptr);
        if (unanchored != nullptr) unanchored_study = pcre_study(unanchored, 0, &error);
        re = unanchored;
        study = unanchored_study;
    }
    const unsigned char *table = nullptr;
    if (re == nullptr) {
        // no memory for the copy: no first bytes
    } else if (study != nullptr && pcre_fullinfo(re, study, PCRE_INFO_FIRSTTABLE, &table) == 0 && table != nullptr) {
        std::memcpy(p->filter_first, table, sizeof p->filter_first);
        p->filter_has_first = true;
    } else if (pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 && flags == 1 &&
               pcre_fullinfo(re, nullptr, PCRE_INFO_FIRSTCHARACTER, &c) == 0 && c < 256) {
        const auto b = static_cast<unsigned char>(c), o = other_case(b);
        p->filter_first[b >> 6] |= uint64_t{1} << (b & 63);
        p->filter_first[o >> 6] |= uint64_t{1} << (o & 63);
        p->filter_has_first = true;
    }
    pcre_free_study(unanchored_study);
    pcre_free(unanchored);
    pcre_free_study(own);
    p->filter_uses_bytes = p->filter_has_required || (p->filter_has_first && !p->anchored);
    if (p->filter_min_len > 0 || p->filter_has_first || p->filter_has_required) p->filter = VORQ_FILTER_ON;
}
