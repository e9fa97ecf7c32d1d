// Storage file writer: an area written together with the list of its
// internal pointers, scrambled and checksummed (the reader is
// storage/storage_file.cpp).
//
// The writer does not know the record types in the area. It is given the same
// storage built twice at two addresses; every byte where the two differ
// belongs to an 8-byte slot that holds an address into the area, and that
// slot goes into the relocation list. See docs/formats.md for the layout.
#include "dumper.h"

#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "publish.h"

// c[0] = p[0]^k, c[1] = p[1]^k, c[i] = p[i]^c[i-1]^c[i-2]^k.
//
// The chain runs through every byte of an area of many megabytes, so it is
// computed eight bytes at a time. Substituting the rule for c[i-1] into the
// one for c[i] gives, for i >= 3, c[i] = c[i-3] ^ p[i] ^ p[i-1] (the key
// cancels): with w[i] = p[i] ^ p[i-1], every third output is a running XOR of
// w. Within a little-endian word of bytes i..i+7 that is w ^ (w << 24) ^
// (w << 48), and each byte also takes the output three, six or nine places
// back, which is one of the three outputs before the word.
void brp_scramble(unsigned char *p, uint64_t n, uint8_t k) {
    if (n == 0) return;
    p[0] ^= k;
    if (n == 1) return;
    p[1] ^= k;
    if (n == 2) return;
    unsigned char before = p[2];  // the plain byte before the next one
    p[2] = static_cast<unsigned char>(p[2] ^ p[1] ^ p[0] ^ k);
    uint64_t i = 3;
    if constexpr (std::endian::native == std::endian::little) {
        // The last three outputs, oldest in the lowest byte.
        uint64_t last = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16;
        for (; n - i >= 8; i += 8) {
            uint64_t plain;
            std::memcpy(&plain, p + i, 8);
            const uint64_t w = plain ^ (plain << 8 | before);
            before = static_cast<unsigned char>(plain >> 56);
            const uint64_t out = w ^ (w << 24) ^ (w << 48) ^ last ^ (last << 24) ^ (last << 48);
            std::memcpy(p + i, &out, 8);
            last = out >> 40;
        }
    }
    for (; i < n; ++i) {
        const unsigned char plain = p[i];
        p[i] = static_cast<unsigned char>(p[i - 3] ^ plain ^ before);
        before = plain;
    }
}

namespace {

// ---- slot scan ---------------------------------------------------------

// Calls emit(slot_offset, target_offset) for every pointer slot, in ascending order.
template <typename Emit>
void scan_slots(const unsigned char *a, const unsigned char *b, uint64_t n, Emit emit) {
    const unsigned char *end = a + n;
    uint64_t pos = 0;
    while (pos < n) {
        // Equal stretches are skipped a word at a time.
        while (pos + 8 <= n && brp_load_u64(a + pos) == brp_load_u64(b + pos)) pos += 8;
        if (pos >= n) break;
        if (a[pos] == b[pos]) {
            ++pos;
            continue;
        }
        bool found = false;
        for (uint64_t j = 0; j <= 6 && j <= pos; ++j) {
            uint64_t c = pos - j;
            if (c + 8 >= n) continue;  // the slot must end before the area's last byte
            int64_t off = get_offset(a + c, a, end, 8);
            if (off >= 0) {
                emit(c, static_cast<uint64_t>(off));
                pos = c + 8;
                found = true;
                break;
            }
        }
        if (!found) ++pos;
    }
}

struct file_closer {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

}  // namespace

extern "C" {

int brp_dump_area(brp_area *area, brp_area *copy, const char *path, uint8_t key) {
    uint64_t n = brp_get_region_size(area);
    if (n == 0) return 0;
    // A fresh file: a stale or planted name (a symbolic link) is never written through.
    std::unique_ptr<FILE, file_closer> f(create_fresh_stream(path));
    if (!f) return -1;

    unsigned char *a = static_cast<unsigned char *>(area);
    const unsigned char *b = static_cast<const unsigned char *>(copy);

    // The literal writer scans twice (count, then write); one scan into a
    // list gives the same entries in the same order.
    std::vector<reloc_entry> relocs;
    scan_slots(a, b, n, [&](uint64_t slot, uint64_t target) { relocs.push_back({slot, target}); });

    storage_file_header h{};
    h.format_marker = STORAGE_FORMAT_MARKER;
    h.area_size = n;
    h.area_crc = vorq_crc32(a, static_cast<int32_t>(n), 0);
    h.reloc_count = relocs.size();
    bool written = fwrite(&h, sizeof h, 1, f.get()) == 1;
    if (!relocs.empty())
        written = written && fwrite(relocs.data(), sizeof(reloc_entry), relocs.size(), f.get()) == relocs.size();

    brp_scramble(a, n, key);
    written = written && fwrite(a, 1, n, f.get()) == n;
    // On the disk before anyone renames it into place: a power loss after
    // the rename must not publish an empty or partial file.
    written = written && fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
    FILE *raw = f.release();
    if (fclose(raw) != 0) written = false;
    return written ? 0 : -1;
}

}  // extern "C"
