// Storage file reader: unscramble and the restore of a storage file at any
// address (the checksum is in area_crc.cpp). Shared by the compiler (which tests what it writes) and the
// run-time library (which loads what was installed); the writer is in
// shared-storage/dumper.cpp. See docs/formats.md for the layout.
#include "storage_file.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "area_check.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// ---- unscramble ------------------------------------------------------
//
// Inverse, in place from the top down: p[i] = c[i]^c[i-1]^c[i-2]^k. Every
// plain byte depends only on stored bytes, so a block of bytes is done at
// once as long as the two bytes below it are still the stored ones: blocks
// go from the top down, and each block's loads come before the store of the
// block under it. The block kernels stop at byte 2 and leave the rest to the
// byte loop.

namespace {

// Bytes [2, i) are still stored, the rest is plain.
void unscramble_bytes_below(unsigned char *c, uint64_t i, uint8_t k) {
    while (i > 2) {
        --i;
        c[i] = c[i] ^ c[i - 1] ^ c[i - 2] ^ k;
    }
}

void unscramble_head(unsigned char *c, uint64_t n, uint8_t k) {
    if (n > 1) c[1] ^= k;
    if (n > 0) c[0] ^= k;
}

#if defined(__x86_64__)

// SSE2 is part of x86-64 itself: no check needed.
uint64_t unscramble_sse2_blocks(unsigned char *c, uint64_t i, uint8_t k) {
    const __m128i kk = _mm_set1_epi8(static_cast<char>(k));
    auto at = [c](uint64_t off) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + off)); };
    while (i >= 2 + 64) {
        i -= 64;
        const __m128i w3 = _mm_xor_si128(_mm_xor_si128(at(i + 48), at(i + 47)), _mm_xor_si128(at(i + 46), kk));
        const __m128i w2 = _mm_xor_si128(_mm_xor_si128(at(i + 32), at(i + 31)), _mm_xor_si128(at(i + 30), kk));
        const __m128i w1 = _mm_xor_si128(_mm_xor_si128(at(i + 16), at(i + 15)), _mm_xor_si128(at(i + 14), kk));
        const __m128i w0 = _mm_xor_si128(_mm_xor_si128(at(i), at(i - 1)), _mm_xor_si128(at(i - 2), kk));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i + 48), w3);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i + 32), w2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i + 16), w1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i), w0);
    }
    while (i >= 2 + 16) {
        i -= 16;
        const __m128i w = _mm_xor_si128(_mm_xor_si128(at(i), at(i - 1)), _mm_xor_si128(at(i - 2), kk));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(c + i), w);
    }
    return i;
}

__attribute__((target("avx2"))) inline __m256i at256(const unsigned char *q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}

__attribute__((target("avx2"))) uint64_t unscramble_avx2_blocks(unsigned char *c, uint64_t i, uint8_t k) {
    const __m256i kk = _mm256_set1_epi8(static_cast<char>(k));
    while (i >= 2 + 64) {
        i -= 64;
        const __m256i w1 = _mm256_xor_si256(_mm256_xor_si256(at256(c + i + 32), at256(c + i + 31)),
                                            _mm256_xor_si256(at256(c + i + 30), kk));
        const __m256i w0 = _mm256_xor_si256(_mm256_xor_si256(at256(c + i), at256(c + i - 1)),
                                            _mm256_xor_si256(at256(c + i - 2), kk));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(c + i + 32), w1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(c + i), w0);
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
uint64_t unscramble_word_blocks(unsigned char *c, uint64_t i, uint8_t k) {
    const uint64_t kk = 0x0101010101010101ull * k;
    while (i >= 2 + 8) {
        i -= 8;
        brp_store_u64(c + i, brp_load_u64(c + i) ^ brp_load_u64(c + i - 1) ^ brp_load_u64(c + i - 2) ^ kk);
    }
    return i;
}

#endif

}  // namespace

void brp_unscramble_bytewise(unsigned char *c, uint64_t n, uint8_t k) {
    unscramble_bytes_below(c, n, k);
    unscramble_head(c, n, k);
}

void brp_unscramble_baseline(unsigned char *c, uint64_t n, uint8_t k) {
#if defined(__x86_64__)
    unscramble_bytes_below(c, unscramble_sse2_blocks(c, n, k), k);
#else
    unscramble_bytes_below(c, unscramble_word_blocks(c, n, k), k);
#endif
    unscramble_head(c, n, k);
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
    uint64_t i = unscramble_avx2_blocks(c, n, k);
    unscramble_bytes_below(c, unscramble_sse2_blocks(c, i, k), k);
    unscramble_head(c, n, k);
#else
    brp_unscramble_baseline(c, n, k);
#endif
}

namespace {

// Unscrambles n bytes that stand above two stored bytes no longer in memory
// (below1 was at c[-1], below2 at c[-2]); with `first` they are the area's
// first bytes and have nothing below them. The restore works a chunk at a
// time from the bottom up and keeps the two stored bytes under each chunk.
void unscramble_chunk(unsigned char *c, uint64_t n, uint8_t k, bool first, uint8_t below1, uint8_t below2) {
    uint64_t i = n;
#if defined(__x86_64__)
    if (avx2_available()) i = unscramble_avx2_blocks(c, i, k);
    i = unscramble_sse2_blocks(c, i, k);
#else
    i = unscramble_word_blocks(c, i, k);
#endif
    unscramble_bytes_below(c, i, k);
    if (first) {
        unscramble_head(c, n, k);
        return;
    }
    if (n > 1) c[1] = c[1] ^ c[0] ^ below1 ^ k;
    if (n > 0) c[0] = c[0] ^ below1 ^ below2 ^ k;
}

}  // namespace

void brp_unscramble(unsigned char *c, uint64_t n, uint8_t k) { unscramble_chunk(c, n, k, true, 0, 0); }

namespace {

struct file_closer {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

bool read_exact(FILE *f, void *dst, size_t n) { return fread(dst, 1, n, f) == n; }

// Relocation entries are read and applied in blocks: 64 KiB from the heap,
// or 4 KiB on the stack when the heap refuses.
constexpr size_t RELOC_BLOCK_BIG = 4096, RELOC_BLOCK_SMALL = 256;

}  // namespace

extern "C" {

int64_t get_offset(const void *slot, const void *start, const void *end, int width) {
    if (width <= 0 || width > 8) return -1;
    const unsigned char *s = static_cast<const unsigned char *>(slot);
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | s[i];
    uint64_t lo = reinterpret_cast<uintptr_t>(start), hi = reinterpret_cast<uintptr_t>(end);
    if (v >= lo && v < hi) return static_cast<int64_t>(v - lo);
    return -1;
}

int is_little_endian(void) {
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

void *stateless_calloc(uint64_t size, void *) { return calloc(1, size); }

void *brp_restore_dump_ex(const char *path, uint8_t key, area_alloc_cb alloc, void *arg, area_free_cb release) {
    std::unique_ptr<FILE, file_closer> f(fopen(path, "rb"));
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0) return nullptr;
    void *out = nullptr;
    restore_status s = brp_restore_stream(f.get(), static_cast<uint64_t>(st.st_size), key, alloc, arg, release, &out);
    return s == restore_status::ok ? out : nullptr;
}

void *brp_restore_dump(const char *path, uint8_t key) {
    return brp_restore_dump_ex(path, key, stateless_calloc, nullptr, free);
}

}  // extern "C"

restore_status brp_restore_stream(FILE *f, uint64_t file_size, uint8_t key, area_alloc_cb alloc, void *arg,
                                  area_free_cb release, void **out) {
    *out = nullptr;
    uint8_t marker;
    uint64_t area_size, reloc_count;
    uint32_t crc;
    if (!read_exact(f, &marker, 1)) return restore_status::truncated;
    if (marker != STORAGE_FORMAT_MARKER) return restore_status::not_ours;
    if (!read_exact(f, &area_size, 8)) return restore_status::truncated;
    if (area_size == 0) return restore_status::bad_header;
    if (!read_exact(f, &crc, 4)) return restore_status::truncated;
    if (crc == 0) return restore_status::bad_header;
    if (!read_exact(f, &reloc_count, 8)) return restore_status::truncated;

    // Stored sizes against the real file, before any memory is asked for.
    constexpr uint64_t header = sizeof(storage_file_header);
    if (area_size < BRP_MIN_AREA || area_size > INT32_MAX) return restore_status::bad_header;
    if (file_size < header || !in_range(header, area_size, file_size)) return restore_status::truncated;
    uint64_t room_for_relocs = file_size - header - area_size;
    if (reloc_count > room_for_relocs / sizeof(reloc_entry)) return restore_status::truncated;
    uint64_t image_offset = header + reloc_count * sizeof(reloc_entry);

    if (fseeko(f, static_cast<off_t>(image_offset), SEEK_SET) != 0) return restore_status::truncated;
    unsigned char *mem = static_cast<unsigned char *>(alloc(area_size, arg));
    if (mem == nullptr) return restore_status::no_memory;
    auto fail = [&](restore_status s) {
        release(mem);
        return s;
    };

    // Relocation entries are read in blocks, on the heap when it gives one
    // (fewer reads), else on the stack.
    std::array<reloc_entry, RELOC_BLOCK_SMALL> small_block;
    std::unique_ptr<reloc_entry, decltype(&free)> big_block(nullptr, free);
    size_t block_cap = small_block.size();
    if (reloc_count > small_block.size()) {
        big_block.reset(static_cast<reloc_entry *>(malloc(RELOC_BLOCK_BIG * sizeof(reloc_entry))));
        if (big_block) block_cap = RELOC_BLOCK_BIG;
    }
    reloc_entry *block = big_block ? big_block.get() : small_block.data();

    // The area is read, unscrambled and checksummed one chunk at a time from
    // the bottom up, each chunk while it is still in the cache that the read
    // left it in; then the relocation entries whose slots lie wholly in the
    // part done so far are applied, in file order. The result is that of the
    // whole-area steps one after the other: every slot gets its address after
    // its bytes were checksummed, later entries still overwrite earlier ones,
    // and a failure is reported with the same precedence (a short area read
    // before anything, the checksum before the relocation entries); entries
    // out of order only wait longer.
    uint64_t stream_at = image_offset, image_at = image_offset, reloc_at = header;
    uint64_t relocs_left = reloc_count;
    size_t have = 0, next = 0;
    restore_status reloc_failure = restore_status::ok;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem);
    auto apply_relocs_below = [&](uint64_t done) {
        while (reloc_failure == restore_status::ok) {
            if (next == have) {
                if (relocs_left == 0) return;
                size_t k = relocs_left < block_cap ? static_cast<size_t>(relocs_left) : block_cap;
                if ((stream_at != reloc_at && fseeko(f, static_cast<off_t>(reloc_at), SEEK_SET) != 0) ||
                    !read_exact(f, block, k * sizeof(reloc_entry))) {
                    reloc_failure = restore_status::truncated;
                    return;
                }
                reloc_at += k * sizeof(reloc_entry);
                stream_at = reloc_at;
                relocs_left -= k;
                have = k;
                next = 0;
            }
            const reloc_entry &e = block[next];
            if (!in_range(e.slot_offset, 8, area_size) || e.target_offset >= area_size) {
                reloc_failure = restore_status::bad_reloc;
                return;
            }
            if (e.slot_offset + 8 > done) return;
            brp_store_u64(mem + e.slot_offset, start + e.target_offset);
            ++next;
        }
    };

    uint32_t sum = 0;
    bool reading = true;
    uint8_t below1 = 0, below2 = 0;
    for (uint64_t lo = 0; lo < area_size;) {
        const uint64_t n = area_size - lo < RESTORE_CHUNK ? area_size - lo : RESTORE_CHUNK;
        unsigned char *c = mem + lo;
        if (reading) {
            // A short read is not an error here: the checksum catches it,
            // unless nothing at all could be read.
            if (stream_at != image_at && fseeko(f, static_cast<off_t>(image_at), SEEK_SET) != 0)
                return fail(restore_status::truncated);
            const size_t got = fread(c, 1, n, f);
            if (got == 0 && lo == 0) return fail(restore_status::truncated);
            image_at += got;
            stream_at = image_at;
            reading = got == n;
        }
        const uint8_t top1 = c[n - 1], top2 = n > 1 ? c[n - 2] : below1;
        unscramble_chunk(c, n, key, lo == 0, below1, below2);
        below1 = top1;
        below2 = top2;
        sum = vorq_crc32(c, static_cast<int32_t>(n), sum);
        lo += n;
        apply_relocs_below(lo);
    }
    if (sum != crc) return fail(restore_status::bad_checksum);
    if (reloc_failure != restore_status::ok) return fail(reloc_failure);

    if (!brp_area_header_sane(mem, area_size)) return fail(restore_status::bad_area);
    *out = mem;
    return restore_status::ok;
}
