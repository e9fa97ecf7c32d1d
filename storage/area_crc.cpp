// The storage file's CRC-32 (MSB first, polynomial 0x04C11DB7, initial 0, no
// final XOR) in its forms: the byte table (the definition), slicing by 8 (any
// processor) and a carry-less-multiplication fold (x86-64 with PCLMULQDQ, and
// four blocks per instruction with VPCLMULQDQ on AVX-512), chosen at run time.
//
// The run-time library is built from these sources and runs inside processes
// we do not control, on processors we do not know: only the fold functions
// are compiled for those instructions (function target attributes), and they
// are called only after the processor said it has them.
#include "area_crc.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define BRP_HAVE_FOLD 1
#endif

namespace {

constexpr uint32_t CRC_POLY = 0x04C11DB7;

// Slicing-by-8 tables: t[0] is the classic byte table, t[k][b] is the CRC of
// b followed by k zero bytes.
struct crc_tables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    crc_tables() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b << 24;
            for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ CRC_POLY : c << 1;
            t[0][b] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
};

const crc_tables &tables() {
    static const crc_tables tabs;
    return tabs;
}

uint32_t crc_slice8(uint32_t crc, const unsigned char *p, size_t n) {
    const auto &t = tables().t;
    while (n >= 8) {
        uint32_t x = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xff] ^ t[5][(x >> 8) & 0xff] ^ t[4][x & 0xff] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

// The CRC has initial value 0 and no final XOR, so it is linear:
// crc(A||B) = crc(A) * x^(8|B|) mod P  XOR  crc_0(B). Large blocks are split
// into four streams run side by side (the table lookups of one stream wait
// on each other; four streams keep the loads busy) and then combined.
uint32_t gf_mulmod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLY : r << 1;
        if ((b >> i) & 1u) r ^= a;
    }
    return r;
}

// x^(8 * bytes) mod P.
uint32_t gf_shift_for(size_t bytes) {
    uint32_t result = 1, base = 0x100;  // x^0, x^8
    while (bytes) {
        if (bytes & 1) result = gf_mulmod(result, base);
        base = gf_mulmod(base, base);
        bytes >>= 1;
    }
    return result;
}

constexpr size_t CRC_SPLIT_MIN = 4096;

uint32_t crc_four_streams(uint32_t crc, const unsigned char *p, size_t n) {
    const auto &t = tables().t;
    const size_t seg = (n / 4) & ~size_t(7);
    const unsigned char *q[4] = {p, p + seg, p + 2 * seg, p + 3 * seg};
    uint32_t c[4] = {crc, 0, 0, 0};
    for (size_t done = 0; done < seg; done += 8) {
        for (int s = 0; s < 4; ++s) {
            const unsigned char *b = q[s] + done;
            uint32_t x = c[s] ^ (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
            c[s] = t[7][x >> 24] ^ t[6][(x >> 16) & 0xff] ^ t[5][(x >> 8) & 0xff] ^ t[4][x & 0xff] ^ t[3][b[4]] ^
                   t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
        }
    }
    const size_t last = n - 3 * seg;
    c[3] = crc_slice8(c[3], q[3] + seg, last - seg);
    const uint32_t shift_seg = gf_shift_for(seg);
    uint32_t r = gf_mulmod(c[0], shift_seg) ^ c[1];
    r = gf_mulmod(r, shift_seg) ^ c[2];
    return gf_mulmod(r, gf_shift_for(last)) ^ c[3];
}

}  // namespace

uint32_t brp_crc32_bytewise(uint32_t crc, const unsigned char *p, size_t n) {
    const auto &t = tables().t[0];
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ t[(crc >> 24) ^ p[i]];
    return crc;
}

uint32_t brp_crc32_table(uint32_t crc, const unsigned char *p, size_t n) {
    return n < CRC_SPLIT_MIN ? crc_slice8(crc, p, n) : crc_four_streams(crc, p, n);
}

// Below this many bytes the fold's set-up and final reduction cost more than
// the table (and the wide fold's more than the narrow one).
constexpr size_t FOLD_MIN = 64, FOLD_WIDE_MIN = 256;

#if BRP_HAVE_FOLD

namespace {

// x^k mod P, bit i the coefficient of x^i.
constexpr uint64_t x_pow_mod(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLY : r << 1;
    return r;
}

// The fold reads the message as one polynomial, first byte's top bit highest.
// Each 16-byte block, byte-reversed, is a 128-bit number whose bit i is the
// coefficient of x^i within the block. An accumulator A that stands d bits
// before the block it is added to is moved there as
//     A * x^d = A_hi * x^(d+64) + A_lo * x^d,
// with x^(d+64) and x^d replaced by their 32-bit remainders mod P: two
// 64x32-bit carry-less products, at most 96 bits, so the accumulator stays
// 128 bits wide and congruent to the message so far. Four accumulators 64
// bytes apart run side by side (d = 512), are then joined one block at a time
// (d = 128), and the final 128-bit value R, congruent to the message M, gives
// crc = M * x^32 mod P = the byte table run over R's 16 bytes from 0.
constexpr int64_t X128 = static_cast<int64_t>(x_pow_mod(128)), X192 = static_cast<int64_t>(x_pow_mod(192)),
                  X512 = static_cast<int64_t>(x_pow_mod(512)), X576 = static_cast<int64_t>(x_pow_mod(576)),
                  X1024 = static_cast<int64_t>(x_pow_mod(1024)), X1088 = static_cast<int64_t>(x_pow_mod(1088));

// One 16-byte block as a 128-bit number, first byte highest.
__attribute__((target("pclmul,ssse3"))) inline __m128i load_block(const unsigned char *q) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), reverse);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i fold_by(__m128i acc, __m128i k, __m128i next) {
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// The 16-byte steps after the wide loops, the final reduction and the tail
// of fewer than 16 bytes: shared by both widths of the fold.
__attribute__((target("pclmul,ssse3"))) inline uint32_t fold_finish(__m128i acc, const unsigned char *p, size_t n) {
    const __m128i by1 = _mm_set_epi64x(X192, X128);
    while (n >= 16) {
        acc = fold_by(acc, by1, load_block(p));
        p += 16;
        n -= 16;
    }
    // Back to message order: the first byte the highest again.
    alignas(16) unsigned char r[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(r), acc);
    std::reverse(r, r + 16);
    return crc_slice8(crc_slice8(0, r, 16), p, n);
}

}  // namespace

bool brp_crc32_fold_available() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return yes;
}

bool brp_crc32_fold_wide_available() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return brp_crc32_fold_available() && __builtin_cpu_supports("vpclmulqdq") &&
               __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }();
    return yes;
}

__attribute__((target("pclmul,ssse3"))) uint32_t brp_crc32_fold(uint32_t crc, const unsigned char *p, size_t n) {
    if (n < FOLD_MIN) return crc_slice8(crc, p, n);
    const __m128i by4 = _mm_set_epi64x(X576, X512), by1 = _mm_set_epi64x(X192, X128);
    // A starting value is the same as XOR-ing it into the first four bytes.
    __m128i a0 = _mm_xor_si128(load_block(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i a1 = load_block(p + 16), a2 = load_block(p + 32), a3 = load_block(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold_by(a0, by4, load_block(p));
        a1 = fold_by(a1, by4, load_block(p + 16));
        a2 = fold_by(a2, by4, load_block(p + 32));
        a3 = fold_by(a3, by4, load_block(p + 48));
        p += 64;
        n -= 64;
    }
    return fold_finish(fold_by(fold_by(fold_by(a0, by1, a1), by1, a2), by1, a3), p, n);
}

// The same fold four blocks per instruction (VPCLMULQDQ on 512-bit
// registers): two accumulators of four blocks each, 128 bytes apart
// (d = 1024). The eight blocks they end with are joined with the 16-byte
// fold.
__attribute__((target("pclmul,ssse3,vpclmulqdq,avx512f,avx512bw"))) uint32_t brp_crc32_fold_wide(
    uint32_t crc, const unsigned char *p, size_t n) {
    if (n < FOLD_WIDE_MIN) return brp_crc32_fold(crc, p, n);
    // (Set with plain set calls: g++ 12 warns about its own broadcast and cast helpers.)
    const __m512i reverse = _mm512_set4_epi32(0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f);
    const __m512i by8 = _mm512_set_epi64(X1088, X1024, X1088, X1024, X1088, X1024, X1088, X1024);
#define BRP_LOAD4(q) _mm512_shuffle_epi8(_mm512_loadu_si512(q), reverse)
    const __m512i start = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0);
    __m512i a0 = _mm512_xor_si512(BRP_LOAD4(p), start);
    __m512i a1 = BRP_LOAD4(p + 64);
    p += 128;
    n -= 128;
    while (n >= 128) {
        // 0x96: three-way XOR.
        a0 = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a0, by8, 0x11), _mm512_clmulepi64_epi128(a0, by8, 0x00),
                                       BRP_LOAD4(p), 0x96);
        a1 = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a1, by8, 0x11), _mm512_clmulepi64_epi128(a1, by8, 0x00),
                                       BRP_LOAD4(p + 64), 0x96);
        p += 128;
        n -= 128;
    }
#undef BRP_LOAD4
    const __m128i by1 = _mm_set_epi64x(X192, X128);
    alignas(64) __m128i blocks[8];  // in message order: the lowest lane is the first block
    _mm512_store_si512(blocks, a0);
    _mm512_store_si512(blocks + 4, a1);
    __m128i acc = blocks[0];
    for (int j = 1; j < 8; ++j) acc = fold_by(acc, by1, blocks[j]);
    return fold_finish(acc, p, n);
}

#else

bool brp_crc32_fold_available() { return false; }
bool brp_crc32_fold_wide_available() { return false; }
uint32_t brp_crc32_fold(uint32_t crc, const unsigned char *p, size_t n) { return brp_crc32_table(crc, p, n); }
uint32_t brp_crc32_fold_wide(uint32_t crc, const unsigned char *p, size_t n) { return brp_crc32_table(crc, p, n); }

#endif

extern "C" uint32_t vorq_crc32(const void *data, int32_t len, uint32_t crc) {
    if (len <= 0) return crc;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    const size_t n = static_cast<size_t>(len);
    if (n >= FOLD_WIDE_MIN && brp_crc32_fold_wide_available()) return brp_crc32_fold_wide(crc, p, n);
    if (n >= FOLD_MIN && brp_crc32_fold_available()) return brp_crc32_fold(crc, p, n);
    return brp_crc32_table(crc, p, n);
}
