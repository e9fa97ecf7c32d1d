// The fast forms of the storage file's checksum and unscramble against their
// one-byte-at-a-time definitions: random data of many lengths and unaligned
// starts, the stored fixtures, and a restore of many chunks with pointer
// slots across every chunk border, checked against a restore done by the
// definitions, through a file on disk (mapped), a stream and memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "area_crc.h"
#include "brp_alloc.h"
#include "dumper.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

struct crc_form {
    const char *name;
    bool available;
    uint32_t (*run)(uint32_t, const unsigned char *, size_t);
};

uint32_t through_public_entry(uint32_t crc, const unsigned char *p, size_t n) {
    return vorq_crc32(p, static_cast<int32_t>(n), crc);
}

// Every form this processor can run; the table form always is one, so a
// processor without the fold still has its fallback checked.
std::vector<crc_form> crc_forms() {
    return {{"table", true, brp_crc32_table},
            {"fold", brp_crc32_fold_available(), brp_crc32_fold},
            {"wide fold", brp_crc32_fold_wide_available(), brp_crc32_fold_wide},
            {"vorq_crc32", true, through_public_entry}};
}

struct unscramble_form {
    const char *name;
    bool available;
    void (*run)(unsigned char *, uint64_t, uint8_t);
};

std::vector<unscramble_form> unscramble_forms() {
    return {{"baseline", true, brp_unscramble_baseline},
            {"avx2", brp_unscramble_avx2_available(), brp_unscramble_avx2},
            {"brp_unscramble", true, brp_unscramble}};
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// Lengths around every block size the forms use (8, 16, 64, 128, 256, the
// four-stream split at 4096), odd ones, and a few thousand.
std::vector<size_t> lengths() {
    std::vector<size_t> v;
    for (size_t n = 0; n <= 300; ++n) v.push_back(n);
    for (size_t n : {383u, 511u, 512u, 513u, 1000u, 1023u, 1025u, 2047u, 3001u, 4095u, 4096u, 4097u, 4103u,
                     5000u, 8191u, 12345u})
        v.push_back(n);
    return v;
}

TEST(AreaCrcForms, KnownValue) {
    for (const crc_form &f : crc_forms()) {
        if (!f.available) continue;
        const auto *abc = reinterpret_cast<const unsigned char *>("abc");
        EXPECT_EQ(f.run(0, abc, 3), 0x2C17398Cu) << f.name;
    }
    EXPECT_EQ(brp_crc32_bytewise(0, reinterpret_cast<const unsigned char *>("abc"), 3), 0x2C17398Cu);
}

TEST(AreaCrcForms, EqualTheByteTableOnEveryLengthStartAndInitialValue) {
    const std::vector<unsigned char> data = random_bytes(12345 + 64, 11);
    for (const crc_form &f : crc_forms()) {
        if (!f.available) {
            std::printf("note: %s form not run: the processor lacks it\n", f.name);
            continue;
        }
        for (size_t n : lengths())
            for (size_t start : {0u, 1u, 3u, 7u, 13u, 63u})
                for (uint32_t init : {0u, 0xFFFFFFFFu, 0x80000001u, 0x2C17398Cu}) {
                    const unsigned char *p = data.data() + start;
                    ASSERT_EQ(f.run(init, p, n), brp_crc32_bytewise(init, p, n))
                        << f.name << " length " << n << " start " << start << " init " << init;
                }
    }
}

TEST(AreaCrcForms, ChainedCallsEqualOnePass) {
    // The restore checksums an area a chunk at a time, carrying the value.
    const std::vector<unsigned char> data = random_bytes(200003, 5);
    const uint32_t whole = brp_crc32_bytewise(0, data.data(), data.size());
    for (const crc_form &f : crc_forms()) {
        if (!f.available) continue;
        for (size_t piece : {1u, 17u, 255u, 4096u, 65537u}) {
            uint32_t crc = 0;
            for (size_t at = 0; at < data.size(); at += piece)
                crc = f.run(crc, data.data() + at, std::min(piece, data.size() - at));
            EXPECT_EQ(crc, whole) << f.name << " pieces of " << piece;
        }
    }
}

TEST(UnscrambleForms, EqualTheByteLoopOnEveryLengthStartAndKey) {
    const std::vector<unsigned char> stored = random_bytes(12345 + 64, 3);
    for (const unscramble_form &f : unscramble_forms()) {
        if (!f.available) {
            std::printf("note: %s form not run: the processor lacks it\n", f.name);
            continue;
        }
        for (size_t n : lengths())
            for (size_t start : {0u, 1u, 5u, 31u})
                for (uint8_t key : {uint8_t{0}, dump_key, uint8_t{0xFF}}) {
                    // The expected buffer: the stored bytes, the n at `start`
                    // unscrambled one at a time; the form works in place in a
                    // copy, so bytes outside the n must stay as stored.
                    std::vector<unsigned char> want = stored;
                    brp_unscramble_bytewise(want.data() + start, n, key);
                    std::vector<unsigned char> got = stored;
                    f.run(got.data() + start, n, key);
                    ASSERT_EQ(got, want) << f.name << " length " << n << " start " << start << " key " << int(key);
                    // And it inverts the writer's scramble.
                    brp_scramble(got.data() + start, n, key);
                    ASSERT_EQ(got, stored) << f.name << " length " << n;
                }
    }
}

TEST(FastFormsOnFixtures, StoredChecksumsAndImagesAgree) {
    for (const char *name : {"empty-package.rules", "damaged-reloc.rules"}) {
        const std::string f = read_file(std::string(SOURCE_ROOT) + "/tests/fixtures/storage/" + name);
        ASSERT_GE(f.size(), sizeof(storage_file_header)) << name;
        uint64_t size, count;
        uint32_t stored_crc;
        std::memcpy(&size, f.data() + 1, 8);
        std::memcpy(&stored_crc, f.data() + 9, 4);
        std::memcpy(&count, f.data() + 13, 8);
        const size_t image = sizeof(storage_file_header) + 16 * count;
        ASSERT_LE(image + size, f.size()) << name;
        std::vector<unsigned char> want(f.begin() + static_cast<long>(image),
                                        f.begin() + static_cast<long>(image + size));
        brp_unscramble_bytewise(want.data(), size, dump_key);
        EXPECT_EQ(brp_crc32_bytewise(0, want.data(), size), stored_crc) << name;
        for (const unscramble_form &u : unscramble_forms()) {
            if (!u.available) continue;
            std::vector<unsigned char> got(f.begin() + static_cast<long>(image),
                                           f.begin() + static_cast<long>(image + size));
            u.run(got.data(), size, dump_key);
            EXPECT_EQ(got, want) << name << " " << u.name;
        }
        for (const crc_form &c : crc_forms()) {
            if (!c.available) continue;
            EXPECT_EQ(c.run(0, want.data(), size), stored_crc) << name << " " << c.name;
        }
    }
}

// ---- a restore of many chunks ----------------------------------------------

// An initialised area of `size` bytes: one block filled with random bytes
// over nearly all of it, and pointer slots into the area around every chunk
// border (a slot ending exactly at a border, straddling it, starting at it),
// in ascending order as the writer lists them, and one more out of order.
struct big_file {
    std::vector<unsigned char> plain;  // before relocation
    std::vector<reloc_entry> relocs;
    uint64_t size;

    explicit big_file(uint64_t n) : plain(n, 0), size(n) {
        brp_area *a = plain.data();
        EXPECT_EQ(brp_malloc_init2(a, n), 0);
        auto *block = static_cast<unsigned char *>(brp_malloc(a, n - 4096));
        EXPECT_NE(block, nullptr);
        const uint64_t lo = static_cast<uint64_t>(block - plain.data());
        std::mt19937 rng(9);
        for (uint64_t i = 0; i < n - 4096; ++i) block[i] = static_cast<unsigned char>(rng());
        // The control header's own pointers into the area.
        for (uint64_t slot = 0; slot + 8 <= BRP_CONTROL_SIZE; slot += 8) {
            const int64_t off = get_offset(plain.data() + slot, plain.data(), plain.data() + n, 8);
            if (off >= 0) relocs.push_back({slot, static_cast<uint64_t>(off)});
        }
        const size_t first_border_entry = relocs.size();
        for (uint64_t border = RESTORE_CHUNK; border < n; border += RESTORE_CHUNK)
            for (uint64_t slot = border - 9; slot <= border + 1; slot += 2)
                if (slot >= lo && slot + 8 <= lo + (n - 4096)) relocs.push_back({slot, rng() % n});
        // Out of order at the end: the first border slot again, to another
        // target, which must win.
        relocs.push_back({relocs[first_border_entry].slot_offset, rng() % n});
    }

    std::string file(uint8_t key) const {
        std::vector<unsigned char> image = plain;
        storage_file_header h{};
        h.format_marker = STORAGE_FORMAT_MARKER;
        h.area_size = size;
        h.area_crc = brp_crc32_bytewise(0, plain.data(), size);
        h.reloc_count = relocs.size();
        brp_scramble(image.data(), size, key);
        std::string out(reinterpret_cast<const char *>(&h), sizeof h);
        out.append(reinterpret_cast<const char *>(relocs.data()), relocs.size() * sizeof(reloc_entry));
        out.append(reinterpret_cast<const char *>(image.data()), image.size());
        return out;
    }

    // What the restore must give at `base`: the plain bytes with every entry
    // applied in file order.
    std::vector<unsigned char> expected_at(const unsigned char *base) const {
        std::vector<unsigned char> want = plain;
        for (const reloc_entry &e : relocs) {
            const uint64_t v = reinterpret_cast<uintptr_t>(base) + e.target_offset;
            std::memcpy(want.data() + e.slot_offset, &v, 8);
        }
        return want;
    }
};

// Through the stream form, or (`in_memory`) the form that reads a mapped
// file. `claimed` stands for the file size the caller found (0: the real one).
restore_status restore_text(const std::string &bytes, void **out, bool in_memory, uint64_t claimed = 0) {
    if (in_memory)
        return brp_restore_bytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), dump_key,
                                 stateless_calloc, nullptr, free, out);
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    EXPECT_NE(f, nullptr);
    restore_status s = brp_restore_stream(f, claimed ? claimed : bytes.size(), dump_key, stateless_calloc, nullptr,
                                          free, out);
    fclose(f);
    return s;
}

TEST(ChunkedRestore, ManyChunksEqualTheWholeAreaDefinition) {
    // Not a multiple of the chunk, and a last chunk of one byte.
    for (uint64_t size : {3 * RESTORE_CHUNK + 12345, 2 * RESTORE_CHUNK + 1}) {
        big_file b(size);
        ASSERT_GE(b.relocs.size(), 6u);
        const std::string bytes = b.file(dump_key);
        scratch_dir dir;
        const std::string path = dir.file("big.rules");
        write_file(path, bytes);
        void *areas[3] = {brp_restore_dump(path.c_str(), dump_key), nullptr, nullptr};
        EXPECT_EQ(restore_text(bytes, &areas[1], false), restore_status::ok) << size;
        EXPECT_EQ(restore_text(bytes, &areas[2], true), restore_status::ok) << size;
        for (void *area : areas) {
            ASSERT_NE(area, nullptr) << size;
            const auto *mem = static_cast<const unsigned char *>(area);
            EXPECT_EQ(0, std::memcmp(mem, b.expected_at(mem).data(), size)) << size;
        }
        for (void *area : areas) free(area);
    }
}

TEST(ChunkedRestore, FailuresKeepTheirPrecedence) {
    big_file b(3 * RESTORE_CHUNK + 777);
    const std::string good = b.file(dump_key);
    const size_t image = sizeof(storage_file_header) + b.relocs.size() * sizeof(reloc_entry);
    auto entry_at = [&](size_t i) { return sizeof(storage_file_header) + i * sizeof(reloc_entry); };
    auto with_bad_reloc = [&](std::string f, size_t i) {
        const uint64_t outside = b.size;
        std::memcpy(&f[entry_at(i)], &outside, 8);
        return f;
    };
    auto with_flipped_image_byte = [&](std::string f, uint64_t at) {
        f[image + at] = static_cast<char>(f[image + at] ^ 0x40);
        return f;
    };
    struct row {
        const char *what;
        std::string bytes;
        restore_status want;
        uint64_t claimed = 0;
    } rows[] = {
        {"good", good, restore_status::ok},
        {"a byte of the last chunk damaged", with_flipped_image_byte(good, b.size - 3), restore_status::bad_checksum},
        {"a byte of the first chunk damaged", with_flipped_image_byte(good, 100), restore_status::bad_checksum},
        {"an early entry out of the area", with_bad_reloc(good, 1), restore_status::bad_reloc},
        {"the last entry out of the area", with_bad_reloc(good, b.relocs.size() - 1), restore_status::bad_reloc},
        // The checksum speaks before the relocation entries.
        {"both", with_flipped_image_byte(with_bad_reloc(good, 1), b.size - 3), restore_status::bad_checksum},
        {"cut in the second chunk", good.substr(0, image + RESTORE_CHUNK + 5), restore_status::truncated},
        // The stream ends before the size it was said to have: the read
        // stops in the second chunk, the bytes not read stay zero, and only
        // the checksum can tell.
        {"shorter than said", good.substr(0, image + RESTORE_CHUNK + 5), restore_status::bad_checksum, good.size()},
        {"nothing of the area", good.substr(0, image), restore_status::truncated, good.size()},
    };
    for (const row &r : rows)
        for (bool in_memory : {false, true}) {
            if (in_memory && r.claimed != 0) continue;  // memory has the size it has
            void *out = nullptr;
            EXPECT_EQ(restore_text(r.bytes, &out, in_memory, r.claimed), r.want)
                << r.what << (in_memory ? " (in memory)" : " (stream)");
            if (out != nullptr) free(out);
        }
}

}  // namespace
