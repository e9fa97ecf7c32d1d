// Storage file reader: the restore of a storage file at any address (the
// checksum is in area_crc.cpp, the unscramble in area_unscramble.cpp). Shared
// by the compiler (which tests what it writes) and the run-time library (which
// loads what was installed); the writer is in shared-storage/dumper.cpp. See
// docs/formats.md for the layout.
#include "storage_file.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "area_check.h"
#include "installed_file.h"
#include "installed_trust.h"

namespace {

struct file_closer {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

bool read_exact(FILE *f, void *dst, size_t n) { return fread(dst, 1, n, f) == n; }

// Relocation entries read from a stream are applied in blocks: 64 KiB from
// the heap, or 4 KiB on the stack when the heap refuses.
constexpr size_t RELOC_BLOCK_BIG = 4096, RELOC_BLOCK_SMALL = 256;

// Where a restore takes the file's bytes from: an open stream, read a chunk
// at a time and unscrambled into the area, or the whole file in memory,
// unscrambled from there straight into the area.
struct restore_input {
    FILE *f = nullptr;
    const unsigned char *bytes = nullptr;
};

restore_status restore_from(const restore_input &in, uint64_t file_size, uint8_t key, area_alloc_cb alloc, void *arg,
                            area_free_cb release, void **out) {
    *out = nullptr;
    // The header's fields are checked in the order they come: a file cut
    // inside the header is `truncated` at the first field it cuts.
    constexpr uint64_t header = sizeof(storage_file_header);
    unsigned char h[header];
    size_t have;
    if (in.bytes != nullptr) {
        have = file_size < header ? static_cast<size_t>(file_size) : header;
        std::memcpy(h, in.bytes, have);
    } else {
        have = fread(h, 1, header, in.f);
    }
    uint8_t marker;
    uint64_t area_size, reloc_count;
    uint32_t crc;
    if (have < offsetof(storage_file_header, area_size)) return restore_status::truncated;
    std::memcpy(&marker, h + offsetof(storage_file_header, format_marker), 1);
    if (marker != STORAGE_FORMAT_MARKER) return restore_status::not_ours;
    if (have < offsetof(storage_file_header, area_crc)) return restore_status::truncated;
    std::memcpy(&area_size, h + offsetof(storage_file_header, area_size), 8);
    if (area_size == 0) return restore_status::bad_header;
    if (have < offsetof(storage_file_header, reloc_count)) return restore_status::truncated;
    std::memcpy(&crc, h + offsetof(storage_file_header, area_crc), 4);
    if (crc == 0) return restore_status::bad_header;
    if (have < header) return restore_status::truncated;
    std::memcpy(&reloc_count, h + offsetof(storage_file_header, reloc_count), 8);

    // Stored sizes against the real file, before any memory is asked for.
    if (area_size < BRP_MIN_AREA || area_size > INT32_MAX) return restore_status::bad_header;
    if (file_size < header || !in_range(header, area_size, file_size)) return restore_status::truncated;
    uint64_t room_for_relocs = file_size - header - area_size;
    if (reloc_count > room_for_relocs / sizeof(reloc_entry)) return restore_status::truncated;
    uint64_t image_offset = header + reloc_count * sizeof(reloc_entry);

    if (in.f != nullptr && fseeko(in.f, static_cast<off_t>(image_offset), SEEK_SET) != 0)
        return restore_status::truncated;
    unsigned char *mem = static_cast<unsigned char *>(alloc(area_size, arg));
    if (mem == nullptr) return restore_status::no_memory;
    auto fail = [&](restore_status s) {
        release(mem);
        return s;
    };

    // Entries from a stream need a buffer; in memory they are used in place
    // (packed records: valid at any address).
    std::array<reloc_entry, RELOC_BLOCK_SMALL> small_block;
    std::unique_ptr<reloc_entry, decltype(&free)> big_block(nullptr, free);
    size_t block_cap = in.bytes != nullptr ? static_cast<size_t>(reloc_count) : small_block.size();
    if (in.f != nullptr && reloc_count > small_block.size()) {
        big_block.reset(static_cast<reloc_entry *>(malloc(RELOC_BLOCK_BIG * sizeof(reloc_entry))));
        if (big_block) block_cap = RELOC_BLOCK_BIG;
    }
    const reloc_entry *block = nullptr;

    // The area is read, unscrambled and checksummed one chunk at a time from
    // the bottom up, each chunk while it is still in the cache; then the
    // relocation entries whose slots lie wholly in the part done so far are
    // applied, in file order. The result is that of the whole-area steps one
    // after the other: every slot gets its address after its bytes were
    // checksummed, later entries still overwrite earlier ones, and a failure
    // is reported with the same precedence (an area of which nothing could be
    // read first, then the checksum, then the relocation entries); entries
    // out of order only wait longer.
    uint64_t stream_at = image_offset, image_at = image_offset, reloc_at = header;
    uint64_t relocs_left = reloc_count;
    size_t have_entries = 0, next = 0;
    restore_status reloc_failure = restore_status::ok;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem);
    auto apply_relocs_below = [&](uint64_t done) {
        while (reloc_failure == restore_status::ok) {
            if (next == have_entries) {
                if (relocs_left == 0) return;
                size_t k = relocs_left < block_cap ? static_cast<size_t>(relocs_left) : block_cap;
                if (in.bytes != nullptr) {
                    block = reinterpret_cast<const reloc_entry *>(in.bytes + reloc_at);
                } else {
                    reloc_entry *buf = big_block ? big_block.get() : small_block.data();
                    if ((stream_at != reloc_at && fseeko(in.f, static_cast<off_t>(reloc_at), SEEK_SET) != 0) ||
                        !read_exact(in.f, buf, k * sizeof(reloc_entry))) {
                        reloc_failure = restore_status::truncated;
                        return;
                    }
                    block = buf;
                    stream_at = reloc_at + k * sizeof(reloc_entry);
                }
                reloc_at += k * sizeof(reloc_entry);
                relocs_left -= k;
                have_entries = k;
                next = 0;
            }
            for (; next < have_entries; ++next) {
                const uint64_t slot = block[next].slot_offset, target = block[next].target_offset;
                if (!in_range(slot, 8, area_size) || target >= area_size) {
                    reloc_failure = restore_status::bad_reloc;
                    return;
                }
                if (slot + 8 > done) return;
                brp_store_u64(mem + slot, start + target);
            }
        }
    };

    // A stream's chunk is read into a buffer that stays in the cache and is
    // unscrambled from there into the area, so that the area is written once
    // (reading into the area and unscrambling it there writes it twice).
    // Without the buffer the chunk is read into the area itself.
    std::unique_ptr<unsigned char, decltype(&free)> bounce(nullptr, free);
    if (in.f != nullptr) bounce.reset(static_cast<unsigned char *>(malloc(RESTORE_CHUNK)));

    uint32_t sum = 0;
    bool reading = in.f != nullptr;
    uint8_t below1 = 0, below2 = 0;
    for (uint64_t lo = 0; lo < area_size;) {
        const uint64_t n = area_size - lo < RESTORE_CHUNK ? area_size - lo : RESTORE_CHUNK;
        unsigned char *c = mem + lo;
        const unsigned char *src = in.bytes != nullptr ? in.bytes + image_offset + lo : c;
        if (reading) {
            unsigned char *dst = bounce ? bounce.get() : c;
            // A short read is not an error here: the checksum catches it
            // (the bytes not read are zeros), unless
            // nothing at all could be read.
            if (stream_at != image_at && fseeko(in.f, static_cast<off_t>(image_at), SEEK_SET) != 0)
                return fail(restore_status::truncated);
            const size_t got = fread(dst, 1, n, in.f);
            if (got == 0 && lo == 0) return fail(restore_status::truncated);
            // The rest of the area will not be read: zeros, whatever the
            // allocation held (the loader does not ask for zeroed memory,
            // since every byte of a full read is written here).
            if (got < n) std::memset(c + got, 0, static_cast<size_t>(area_size - lo - got));
            if (dst != c) {
                std::memcpy(dst + got, c + got, n - got);  // bytes not read: the zeros above
                src = dst;
            }
            image_at += got;
            stream_at = image_at;
            reading = got == n;
        }
        // The two stored bytes under the next chunk, before they turn plain.
        const uint8_t top1 = src[n - 1], top2 = n > 1 ? src[n - 2] : below1;
        brp_unscramble_part(c, src, n, key, lo == 0, below1, below2);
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

// The restore writes every byte of the area (the gap a short file leaves is
// zeroed where it is found), so the area need not be zeroed first: that
// cost a twentieth of a load.
void *stateless_malloc(uint64_t size, void *) { return malloc(size); }

void *brp_restore_dump_ex(const char *path, uint8_t key, area_alloc_cb alloc, void *arg, area_free_cb release) {
    return brp_restore_installed(path, installed_name::given, key, alloc, arg, release);
}

void *brp_restore_dump(const char *path, uint8_t key) {
    // Not zeroed: the restore writes every byte of the area (zeroing 20 MiB
    // first cost a twentieth of a load).
    return brp_restore_dump_ex(path, key, [](uint64_t size, void *) { return malloc(size); }, nullptr, free);
}

}  // extern "C"

void *brp_restore_installed(const char *path, installed_name name, uint8_t key, area_alloc_cb alloc, void *arg,
                            area_free_cb release) {
    struct stat st;
    std::unique_ptr<FILE, file_closer> f(installed_fopen(path, name, &st));
    if (!f || st.st_size < 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Read, never mapped: the run-time library restores installed files
    // inside the host's process, and a mapped file that someone truncates in
    // place (a copy over it) would kill the process with SIGBUS, where a
    // read just comes up short and the restore is refused.
    void *out = nullptr;
    if (!installed_trust_active()) {
        const restore_status s = brp_restore_stream(f.get(), size, key, alloc, arg, release, &out);
        return s == restore_status::ok ? out : nullptr;
    }
    // A signed file is read whole and checked first; the restore then works
    // on exactly the bytes that were checked, never on the file again.
    if (size > SIZE_MAX) return nullptr;
    unsigned char *bytes = installed_read_all(fileno(f.get()), static_cast<size_t>(size));
    if (bytes == nullptr) return nullptr;
    restore_status s = restore_status::not_opened;
    if (installed_verify(path, name, bytes, static_cast<size_t>(size)) == signature_status::ok)
        s = brp_restore_bytes(bytes, size, key, alloc, arg, release, &out);
    std::free(bytes);
    return s == restore_status::ok ? out : nullptr;
}

restore_status brp_restore_stream(FILE *f, uint64_t file_size, uint8_t key, area_alloc_cb alloc, void *arg,
                                  area_free_cb release, void **out) {
    restore_input in;
    in.f = f;
    return restore_from(in, file_size, key, alloc, arg, release, out);
}

restore_status brp_restore_bytes(const unsigned char *file, uint64_t file_size, uint8_t key, area_alloc_cb alloc,
                                 void *arg, area_free_cb release, void **out) {
    restore_input in;
    in.bytes = file;
    return restore_from(in, file_size, key, alloc, arg, release, out);
}
