// Compiling a rule's pattern and keeping copies of its compiled code and its
// study block: into a storage area for the records a build pass stores
// directly, or onto the heap for the rule records that are moved into the
// area later. One compile path means one stored form of the study block.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "brp_alloc.h"

// The copies of one compiled pattern.
struct pattern_copy {
    unsigned char *code = nullptr;
    uint64_t code_size = 0;
    unsigned char *study = nullptr;  // null when PCRE had nothing to study
    uint64_t study_size = 0;
};

// Compiles `text` (options 0), studies it and copies the compiled code and
// the stored form of the study block into `area`, or onto the heap (calloc /
// malloc, released with free) when `area` is null. True on success. False
// when the text does not compile or study, PCRE cannot size it, or a copy
// cannot be allocated: *out is then empty. Heap copies of a failed attempt
// are released; area copies stay allocated (areas are not freed piecemeal,
// and every build pass makes the same allocations).
bool compile_pattern_copy(const char *text, brp_area *area, pattern_copy *out);

// Writes the stored form of a study block: the first `study_size` bytes of
// the extra-data block that pcre_study returned, taken from its start, with
// every field but the flags word zeroed. Those fields are the study data's
// heap address in this process and fields that pcre_study leaves unset; no
// reader follows or reads them (the block is only passed to matching with
// anchored matching and start-up optimisations off), and keeping them would
// make two build passes store different bytes.
void vorq_copy_study_block(unsigned char *dest, const pcre_extra *extra, size_t study_size);
