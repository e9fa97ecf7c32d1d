// Inverse of the chained-XOR scramble of a storage file's area image, in
// blocks of 16 or 32 bytes (SSE2, or AVX2 chosen at run time: the run-time
// library runs on processors we do not know, so only the AVX2 functions are
// compiled for it, and they are called only after the processor said it has
// it).
//
// p[i] = c[i]^c[i-1]^c[i-2]^k: every plain byte depends only on stored
// bytes. Out of place, any order works. In place, a block of bytes is done at
// once as long as the two bytes below it are still the stored ones: blocks go
// from the top down, and each block's loads come before the store of the
// block under it. The block kernels stop at byte 2 and leave the rest to the
// byte loop; the two lowest bytes depend on what lies below the part.
#include "area_unscramble.h"

#include "brp_alloc.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Bytes [2, i) of src are still stored; plain bytes go to dst.
void unscramble_bytes_below(unsigned char *dst, const unsigned char *src, uint64_t i, uint8_t k) {
    while (i > 2) {
        --i;
        dst[i] = src[i] ^ src[i - 1] ^ src[i - 2] ^ k;
    }
}

// Bytes 1 and 0: byte 1 first, since it reads byte 0 as stored.
void unscramble_head(unsigned char *dst, const unsigned char *src, uint64_t n, uint8_t k, bool first, uint8_t below1,
                     uint8_t below2) {
    if (first) {
        if (n > 1) dst[1] = src[1] ^ k;
        if (n > 0) dst[0] = src[0] ^ k;
        return;
    }
    if (n > 1) dst[1] = src[1] ^ src[0] ^ below1 ^ k;
    if (n > 0) dst[0] = src[0] ^ below1 ^ below2 ^ k;
}

#if defined(__x86_64__)

inline __m128i at128(const unsigned char *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); }

inline __m128i plain128(const unsigned char *src, uint64_t i, __m128i kk) {
    return _mm_xor_si128(_mm_xor_si128(at128(src + i), at128(src + i - 1)), _mm_xor_si128(at128(src + i - 2), kk));
}

// Returns the index below which nothing was done.
uint64_t unscramble_sse2_blocks(unsigned char *dst, const unsigned char *src, uint64_t i, uint8_t k) {
    const __m128i kk = _mm_set1_epi8(static_cast<char>(k));
    while (i >= 2 + 64) {
        i -= 64;
        const __m128i w3 = plain128(src, i + 48, kk), w2 = plain128(src, i + 32, kk);
        const __m128i w1 = plain128(src, i + 16, kk), w0 = plain128(src, i, kk);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 48), w3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 32), w2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 16), w1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), w0);
    }
    while (i >= 2 + 16) {
        i -= 16;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), plain128(src, i, kk));
    }
    return i;
}

__attribute__((target("avx2"))) inline __m256i plain256(const unsigned char *src, uint64_t i, __m256i kk) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i - 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i - 2));
    return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, kk));
}

__attribute__((target("avx2"))) uint64_t unscramble_avx2_blocks(unsigned char *dst, const unsigned char *src,
                                                                uint64_t i, uint8_t k) {
    const __m256i kk = _mm256_set1_epi8(static_cast<char>(k));
    while (i >= 2 + 64) {
        i -= 64;
        const __m256i w1 = plain256(src, i + 32, kk), w0 = plain256(src, i, kk);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i + 32), w1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), w0);
    }
    return i;
}

bool avx2_available() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return yes;
}

#else

// Eight bytes at a time where there is no vector unit we know.
uint64_t unscramble_word_blocks(unsigned char *dst, const unsigned char *src, uint64_t i, uint8_t k) {
    const uint64_t kk = 0x0101010101010101ull * k;
    while (i >= 2 + 8) {
        i -= 8;
        brp_store_u64(dst + i, brp_load_u64(src + i) ^ brp_load_u64(src + i - 1) ^ brp_load_u64(src + i - 2) ^ kk);
    }
    return i;
}

#endif

// The baseline blocks, then the byte loop down to byte 2.
void unscramble_baseline_from(unsigned char *dst, const unsigned char *src, uint64_t i, uint8_t k) {
#if defined(__x86_64__)
    unscramble_bytes_below(dst, src, unscramble_sse2_blocks(dst, src, i, k), k);
#else
    unscramble_bytes_below(dst, src, unscramble_word_blocks(dst, src, i, k), k);
#endif
}

}  // namespace

void brp_unscramble_bytewise(unsigned char *c, uint64_t n, uint8_t k) {
    unscramble_bytes_below(c, c, n, k);
    unscramble_head(c, c, n, k, true, 0, 0);
}

void brp_unscramble_baseline(unsigned char *c, uint64_t n, uint8_t k) {
    unscramble_baseline_from(c, c, n, k);
    unscramble_head(c, c, n, k, true, 0, 0);
}

bool brp_unscramble_avx2_available() {
#if defined(__x86_64__)
    return avx2_available();
#else
    return false;
#endif
}

void brp_unscramble_avx2(unsigned char *c, uint64_t n, uint8_t k) {
#if defined(__x86_64__)
    unscramble_baseline_from(c, c, unscramble_avx2_blocks(c, c, n, k), k);
    unscramble_head(c, c, n, k, true, 0, 0);
#else
    brp_unscramble_baseline(c, n, k);
#endif
}

void brp_unscramble_part(unsigned char *dst, const unsigned char *src, uint64_t n, uint8_t k, bool first,
                         uint8_t below1, uint8_t below2) {
    uint64_t i = n;
#if defined(__x86_64__)
    if (avx2_available()) i = unscramble_avx2_blocks(dst, src, i, k);
#endif
    unscramble_baseline_from(dst, src, i, k);
    unscramble_head(dst, src, n, k, first, below1, below2);
}

void brp_unscramble(unsigned char *c, uint64_t n, uint8_t k) { brp_unscramble_part(c, c, n, k, true, 0, 0); }
