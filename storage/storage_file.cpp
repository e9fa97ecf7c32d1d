// Storage file reader: checksum, unscramble and the restore of a storage file
// at any address. Shared by the compiler (which tests what it writes) and the
// run-time library (which loads what was installed); the writer is in
// shared-storage/dumper.cpp. See docs/formats.md for the layout.
#include "storage_file.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "area_check.h"

namespace {

// ---- checksum ----------------------------------------------------------

constexpr uint32_t CRC_POLY = 0x04C11DB7;

// Slicing-by-8 tables for the MSB-first CRC: table[0] is the classic byte
// table, table[k][b] is the CRC of b followed by k zero bytes.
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

// Slicing-by-8 over one stream.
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

// Inverse, in place from the top down: p[i] = c[i]^c[i-1]^c[i-2]^k. Every
// plain byte depends only on stored bytes, so eight bytes are done at once
// as long as the two bytes below the word are still the stored ones.
void brp_unscramble(unsigned char *c, uint64_t n, uint8_t k) {
    const uint64_t kk = 0x0101010101010101ull * k;
    uint64_t i = n;
    while (i >= 10) {
        i -= 8;
        uint64_t w = brp_load_u64(c + i) ^ brp_load_u64(c + i - 1) ^ brp_load_u64(c + i - 2) ^ kk;
        brp_store_u64(c + i, w);
    }
    while (i > 2) {
        --i;
        c[i] = c[i] ^ c[i - 1] ^ c[i - 2] ^ k;
    }
    if (n > 1) c[1] ^= k;
    if (n > 0) c[0] ^= k;
}

namespace {

struct file_closer {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

bool read_exact(FILE *f, void *dst, size_t n) { return fread(dst, 1, n, f) == n; }

// Relocation entries are read and applied in blocks of this many (4 KiB on
// the stack: no allocation besides the area itself).
constexpr size_t RELOC_BLOCK = 256;

}  // namespace

extern "C" {

uint32_t vorq_crc32(const void *data, int32_t len, uint32_t crc) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (len <= 0) return crc;
    size_t n = static_cast<size_t>(len);
    if (n < CRC_SPLIT_MIN) return crc_slice8(crc, p, n);
    return crc_four_streams(crc, p, n);
}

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

    size_t got = fread(mem, 1, area_size, f);
    if (got == 0) return fail(restore_status::truncated);
    if (fseeko(f, static_cast<off_t>(header), SEEK_SET) != 0) return fail(restore_status::truncated);

    brp_unscramble(mem, area_size, key);
    if (vorq_crc32(mem, static_cast<int32_t>(area_size), 0) != crc) return fail(restore_status::bad_checksum);

    std::array<reloc_entry, RELOC_BLOCK> block;
    uint64_t left = reloc_count;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem);
    while (left > 0) {
        size_t k = left < block.size() ? static_cast<size_t>(left) : block.size();
        if (!read_exact(f, block.data(), k * sizeof(reloc_entry))) return fail(restore_status::truncated);
        for (size_t i = 0; i < k; ++i) {
            const reloc_entry &e = block[i];
            if (!in_range(e.slot_offset, 8, area_size) || e.target_offset >= area_size)
                return fail(restore_status::bad_reloc);
            brp_store_u64(mem + e.slot_offset, start + e.target_offset);
        }
        left -= k;
    }

    if (!brp_area_header_sane(mem, area_size)) return fail(restore_status::bad_area);
    *out = mem;
    return restore_status::ok;
}
