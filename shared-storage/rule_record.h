// The rule record's compilation and copying: regular expressions compiled
// with PCRE into heap copies, and a finished heap rule copied with everything
// it references into the area of a build pass.
#pragma once

#include <pcre.h>

#include <cstdint>

#include "brp_alloc.h"
#include "records.h"

// Compiles `pattern` (options 0, default tables) and studies it (options 0).
// The outputs are the addresses of 8-byte slots (they may be unaligned fields
// of a packed record): a zero-filled heap copy of the compiled pattern and its
// size, a heap copy of the study block and its size (both none/0 when
// absent). 1 when the pattern compiled, -1 otherwise (no copies).
int compile_pcre(const char *pattern, void *code, void *code_size, void *study, void *study_size);

// A storage copy of a heap rule, or null when the area has no room. `is_fp`
// is 1 for a false-positive rule. Ends the process with message 0007 / 0008 when
// the rule's private false-positive lists can't be copied.
rule *copy_rule(brp_area *area, const rule *src, int is_fp);

// Copies one secondary test into the area; `dest` or null when out of room.
rule_re *copy_rule_re(brp_area *area, rule_re *dest, const rule_re *src);

// Releases a heap rule and everything it owns (texts, pattern copies,
// function map, sets, private false-positive rules).
void free_rule(rule *r);
void free_rule_re(rule_re *re);

// Slot i of an unaligned array of rule addresses (heap arrays of the walks).
inline rule *load_slot(rule **slots, int32_t i) {
    return static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(slots) + uint64_t(i) * sizeof(rule *)));
}
inline void store_slot(rule **slots, int32_t i, rule *r) {
    brp_store_ptr(reinterpret_cast<unsigned char *>(slots) + uint64_t(i) * sizeof(rule *), r);
}
