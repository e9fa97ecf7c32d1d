// Inverse of the storage file's chained-XOR scramble (the scramble itself is
// the writer's, in shared-storage/dumper.cpp): the fastest form this
// processor runs, and the forms behind it for the tests.
#pragma once

#include <cstdint>

// p[0] = c[0]^k, p[1] = c[1]^k, p[i] = c[i]^c[i-1]^c[i-2]^k: in place, with
// AVX2 when the processor has it, else the baseline.
void brp_unscramble(unsigned char *c, uint64_t n, uint8_t key);

// The n stored bytes at `src`, which follow the two stored bytes `below1`
// (the one just under src) and `below2` (the one under that), written plain
// to `dst`; with `first` they are the area's first bytes and nothing is below
// them. `dst` is `src` (in place) or does not overlap it. This is how the
// restore works through an area a chunk at a time from the bottom up.
void brp_unscramble_part(unsigned char *dst, const unsigned char *src, uint64_t n, uint8_t key, bool first,
                         uint8_t below1, uint8_t below2);

// One byte at a time from the top down: the definition.
void brp_unscramble_bytewise(unsigned char *c, uint64_t n, uint8_t key);

// The baseline: SSE2 blocks on x86-64 (part of the architecture), 8-byte
// words elsewhere.
void brp_unscramble_baseline(unsigned char *c, uint64_t n, uint8_t key);

// AVX2 blocks; only to be called when brp_unscramble_avx2_available().
bool brp_unscramble_avx2_available();
void brp_unscramble_avx2(unsigned char *c, uint64_t n, uint8_t key);
