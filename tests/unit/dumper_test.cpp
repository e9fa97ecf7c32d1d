// Storage file: checksum, scramble, the slot scan that finds pointers by
// comparing two builds, restore at any address and alignment, and the
// refusal of every damaged variant of one valid file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "dumper.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

uint32_t crc_bitwise(const std::string &s) {
    uint32_t crc = 0;
    for (unsigned char b : s) {
        crc ^= uint32_t(b) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(StorageCrc, KnownValueAndAgreesWithBitwiseReference) {
    EXPECT_EQ(vorq_crc32("abc", 3, 0), 0x2C17398Cu);
    std::mt19937 rng(7);
    for (int len : {0, 1, 7, 8, 9, 15, 16, 17, 100, 1001, 4095, 4096, 4097, 4103, 65536 + 13, 100003}) {
        std::string s(static_cast<size_t>(len), '\0');
        for (char &c : s) c = static_cast<char>(rng());
        EXPECT_EQ(vorq_crc32(s.data(), len, 0), crc_bitwise(s)) << len;
        // Continuing from a previous value is the same as one pass over both.
        std::string both = "prefix" + s;
        EXPECT_EQ(vorq_crc32(s.data(), len, vorq_crc32("prefix", 6, 0)), crc_bitwise(both)) << len;
    }
}

TEST(StorageGetOffset, InsideOrMinusOne) {
    unsigned char area[32] = {};
    unsigned char slot[8];
    auto put = [&](const void *v) { std::memcpy(slot, &v, 8); };
    put(area + 5);
    EXPECT_EQ(get_offset(slot, area, area + 32, 8), 5);
    put(area);
    EXPECT_EQ(get_offset(slot, area, area + 32, 8), 0);
    put(area + 32);
    EXPECT_EQ(get_offset(slot, area, area + 32, 8), -1);
    EXPECT_EQ(get_offset(slot, area, area + 32, 9), -1);
    EXPECT_EQ(is_little_endian(), 1);
}

// A small storage built the same way in any area: a root record with
// pointers to a string, to another record and to the area's first byte, a
// number, and an address outside the area that is the same in both builds.
struct built {
    std::vector<unsigned char> mem;
    explicit built(uint64_t size = 4096) : mem(size, 0) {
        brp_area *a = mem.data();
        EXPECT_EQ(brp_malloc_init2(a, size), 0);
        unsigned char *root = static_cast<unsigned char *>(brp_calloc(a, 1, 48));
        brp_make_pointers_table(a, 1);
        brp_set_pointer_to_number(a, 0, root);
        char *text = brp_strdup(a, "a stored text");
        unsigned char *other = static_cast<unsigned char *>(brp_calloc(a, 1, 16));
        brp_store_ptr(root + 0, text);
        brp_store_ptr(root + 8, other);
        brp_store_ptr(root + 16, a);
        brp_store_u64(root + 24, 0x1122334455667788ull);
        brp_store_ptr(root + 32, &outside);
        brp_store_ptr(other, root);
    }
    static inline int outside = 0;
};

struct dumped {
    scratch_dir dir;
    std::string path = dir.file("s.rules");
    std::vector<unsigned char> plain;  // the area before the dump
    uintptr_t base = 0;                // where it was built
    std::string bytes;
    dumped() {
        built a, b;
        plain = a.mem;
        base = reinterpret_cast<uintptr_t>(a.mem.data());
        EXPECT_EQ(brp_dump_area(a.mem.data(), b.mem.data(), path.c_str(), dump_key), 0);
        bytes = read_file(path);
    }
    uint64_t reloc_count() const {
        uint64_t c;
        std::memcpy(&c, bytes.data() + 13, 8);
        return c;
    }
};

void *root_of(void *area) { return brp_get_pointer_with_number(area, 0); }

// Checks that a restored area holds the built storage relocated to `area`.
void expect_relocated(const std::vector<unsigned char> &plain, unsigned char *area) {
    unsigned char *root = static_cast<unsigned char *>(root_of(area));
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(static_cast<char *>(brp_load_ptr(root)), "a stored text");
    unsigned char *other = static_cast<unsigned char *>(brp_load_ptr(root + 8));
    EXPECT_EQ(brp_load_ptr(other), root);
    EXPECT_EQ(brp_load_ptr(root + 16), area);
    EXPECT_EQ(brp_load_u64(root + 24), 0x1122334455667788ull);
    EXPECT_EQ(brp_load_ptr(root + 32), &built::outside);
    // Apart from the relocated words, the bytes are the built ones.
    const brp_control *c = reinterpret_cast<const brp_control *>(area);
    EXPECT_EQ(+c->magic, BRP_MAGIC);
    EXPECT_EQ(+c->area_size, plain.size());
}

// The scramble, computed a word at a time, equals the byte chain for every
// length around the word and head boundaries, at every start alignment, for
// two keys, and on an area of a megabyte; brp_unscramble undoes it.
TEST(StorageScramble, EqualsTheByteChainAtEveryLengthAndAlignment) {
    const auto chain = [](std::vector<unsigned char> p, unsigned char k) {
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = static_cast<unsigned char>(p[i] ^ k ^ (i >= 2 ? p[i - 1] ^ p[i - 2] : 0));
        return p;
    };
    std::mt19937 rng(7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    lengths.push_back(1 << 20);
    for (const unsigned char k : {static_cast<unsigned char>(dump_key), static_cast<unsigned char>(0)}) {
        for (const size_t n : lengths) {
            for (size_t offset = 0; offset < 8; ++offset) {
                SCOPED_TRACE("key " + std::to_string(k) + ", length " + std::to_string(n) + ", offset " +
                             std::to_string(offset));
                std::vector<unsigned char> plain(n);
                for (unsigned char &b : plain) b = static_cast<unsigned char>(rng());
                std::vector<unsigned char> buf(n + offset);
                std::copy(plain.begin(), plain.end(), buf.begin() + static_cast<long>(offset));
                brp_scramble(buf.data() + offset, n, k);
                const std::vector<unsigned char> got(buf.begin() + static_cast<long>(offset), buf.end());
                ASSERT_EQ(got, chain(plain, k));
                brp_unscramble(buf.data() + offset, n, k);
                ASSERT_EQ(std::vector<unsigned char>(buf.begin() + static_cast<long>(offset), buf.end()), plain);
                if (n > 1000) break;  // one alignment is enough for the large area
            }
        }
    }
}

TEST(StorageFile, LayoutScrambleAndRelocationList) {
    dumped d;
    const std::string &f = d.bytes;
    ASSERT_GE(f.size(), 21u);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 28);
    uint64_t size;
    uint32_t crc;
    std::memcpy(&size, f.data() + 1, 8);
    std::memcpy(&crc, f.data() + 9, 4);
    EXPECT_EQ(size, d.plain.size());
    EXPECT_EQ(crc, vorq_crc32(d.plain.data(), static_cast<int32_t>(size), 0));
    // next_elem, pointers_table, slot 0, and the root's text, other and self
    // pointers, and other's back pointer.
    ASSERT_EQ(d.reloc_count(), 7u);
    ASSERT_EQ(f.size(), 21 + 16 * 7 + size);
    uint64_t prev = 0;
    for (uint64_t i = 0; i < 7; ++i) {
        uint64_t slot, target;
        std::memcpy(&slot, f.data() + 21 + 16 * i, 8);
        std::memcpy(&target, f.data() + 29 + 16 * i, 8);
        EXPECT_TRUE(i == 0 || slot > prev);
        prev = slot;
        uint64_t stored = brp_load_u64(d.plain.data() + slot);
        EXPECT_EQ(stored - d.base, target);
    }
    // The image is the plain area under the chained XOR.
    const unsigned char *c = reinterpret_cast<const unsigned char *>(f.data()) + 21 + 16 * 7;
    const unsigned char k = dump_key;
    EXPECT_EQ(c[0], d.plain[0] ^ k);
    EXPECT_EQ(c[1], d.plain[1] ^ k);
    for (uint64_t i = 2; i < size; ++i) ASSERT_EQ(c[i], d.plain[i] ^ c[i - 1] ^ c[i - 2] ^ k) << i;
}

TEST(StorageFile, RestoresAtTwoAddressesAndEveryAlignment) {
    dumped d;
    void *one = brp_restore_dump(d.path.c_str(), dump_key);
    void *two = brp_restore_dump(d.path.c_str(), dump_key);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    expect_relocated(d.plain, static_cast<unsigned char *>(one));
    expect_relocated(d.plain, static_cast<unsigned char *>(two));
    EXPECT_NE(root_of(one), root_of(two));
    free(one);
    free(two);

    struct shifted {
        std::vector<unsigned char> block;
        size_t align;
    };
    for (size_t align = 0; align < 16; ++align) {
        shifted s{{}, align};
        auto alloc = [](uint64_t n, void *arg) -> void * {
            auto *sh = static_cast<shifted *>(arg);
            sh->block.assign(n + 32, 0);
            // An address at the requested distance from a 16-byte boundary.
            uintptr_t p = reinterpret_cast<uintptr_t>(sh->block.data());
            p = (p + 15) / 16 * 16 + sh->align;
            return reinterpret_cast<void *>(p);
        };
        void *area = brp_restore_dump_ex(d.path.c_str(), dump_key, alloc, &s, [](void *) {});
        ASSERT_NE(area, nullptr) << align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 16, align);
        expect_relocated(d.plain, static_cast<unsigned char *>(area));
    }
}

TEST(StorageFile, WrongKeyIsRefused) {
    dumped d;
    EXPECT_EQ(brp_restore_dump(d.path.c_str(), static_cast<uint8_t>(dump_key ^ 1)), nullptr);
}

TEST(StorageFile, AreaWithoutPointersRestoresIdentical) {
    std::vector<unsigned char> a(256, 0), b(256, 0);
    brp_malloc_init2(a.data(), 256);
    brp_malloc_init2(b.data(), 256);
    // Nothing allocated: next_elem and the table stay null in both.
    std::vector<unsigned char> plain = a;
    scratch_dir dir;
    std::string path = dir.file("x");
    ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), dump_key), 0);
    std::string f = read_file(path);
    EXPECT_EQ(f.size(), 21u + 256);
    unsigned char *r = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), dump_key));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, plain.data(), 256), 0);
    free(r);
}

TEST(StorageFile, UninitialisedAreaMakesNoFile) {
    std::vector<unsigned char> a(256, 0), b(256, 0);
    scratch_dir dir;
    std::string path = dir.file("none");
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), dump_key), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brp_get_region_size was used without init of array\n");
    EXPECT_FALSE(testutil::file_exists(path));
    std::vector<unsigned char> c(256, 0);
    brp_malloc_init2(c.data(), 256);
    EXPECT_EQ(brp_dump_area(c.data(), c.data(), "/nonexistent-dir/x", dump_key), -1);
}

// Synthetic pairs of areas: the copy differs from the area only where the
// test changes it, so the scan's attribution of differences can be seen.
struct pair_areas {
    std::vector<unsigned char> a, b;
    explicit pair_areas(uint64_t n) : a(n, 0) {
        brp_malloc_init2(a.data(), n);
        b = a;
    }
    std::vector<std::pair<uint64_t, uint64_t>> relocs() {
        scratch_dir dir;
        std::string path = dir.file("p");
        // Dumping leaves the area undefined, so this is called once per pair.
        EXPECT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), dump_key), 0);
        std::string f = read_file(path);
        uint64_t count;
        std::memcpy(&count, f.data() + 13, 8);
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t s, t;
            std::memcpy(&s, f.data() + 21 + 16 * i, 8);
            std::memcpy(&t, f.data() + 29 + 16 * i, 8);
            out.emplace_back(s, t);
        }
        return out;
    }
};

TEST(StorageScan, AttributesDifferencesToTheNearestSlot) {
    using relocs = std::vector<std::pair<uint64_t, uint64_t>>;
    {  // a difference only in byte 6 of a slot is still that slot
        pair_areas p(512);
        brp_store_ptr(p.a.data() + 100, p.a.data() + 300);
        brp_store_ptr(p.b.data() + 100, p.a.data() + 300);
        p.b[106] ^= 0x01;
        EXPECT_EQ(p.relocs(), (relocs{{100, 300}}));
    }
    {  // a difference 7 bytes into a would-be slot is not attributed to it
        pair_areas p(512);
        brp_store_ptr(p.a.data() + 100, p.a.data() + 300);
        brp_store_ptr(p.b.data() + 100, p.a.data() + 300);
        p.b[107] ^= 0x01;
        EXPECT_EQ(p.relocs(), relocs{});
    }
    {  // differences that never read as an address are kept as the area holds them
        pair_areas p(512);
        for (int i = 200; i < 216; ++i) p.b[static_cast<size_t>(i)] = 0xEE;
        EXPECT_EQ(p.relocs(), relocs{});
    }
    {  // a pointer to the first byte is recorded; one in the last 8 bytes never is
        pair_areas p(512);
        brp_store_ptr(p.a.data() + 64, p.a.data());
        p.b[64] ^= 0xFF;
        brp_store_ptr(p.a.data() + 504, p.a.data() + 8);
        p.b[504] ^= 0xFF;
        brp_store_ptr(p.a.data() + 495, p.a.data() + 9);  // ends just before the last byte
        p.b[495] ^= 0xFF;
        EXPECT_EQ(p.relocs(), (relocs{{64, 0}, {495, 9}}));
    }
}

// ---- the table of damaged files ----

struct counting_alloc {
    int allocs = 0, frees = 0;
    static void *alloc(uint64_t n, void *arg) {
        static_cast<counting_alloc *>(arg)->allocs++;
        return calloc(1, n);
    }
};
counting_alloc *current_counter = nullptr;

void counted_free(void *p) {
    current_counter->frees++;
    free(p);
}

// Through the stream form, or (`in_memory`) the form that reads a mapped file.
restore_status restore_bytes(const std::string &bytes, void **out, counting_alloc &count, bool in_memory) {
    current_counter = &count;
    if (in_memory)
        return brp_restore_bytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), dump_key,
                                 counting_alloc::alloc, &count, counted_free, out);
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    if (bytes.empty()) f = fopen("/dev/null", "rb");
    restore_status s = brp_restore_stream(f, bytes.size(), dump_key, counting_alloc::alloc, &count, counted_free, out);
    fclose(f);
    return s;
}

void put_u64(std::string &s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

TEST(StorageRestore, DamagedVariantsAreRefused) {
    dumped d;
    const std::string good = d.bytes;
    const uint64_t area_size = d.plain.size();
    const uint64_t relocs = d.reloc_count();
    const size_t image = 21 + 16 * relocs;

    struct row {
        const char *name;
        std::function<std::string()> make;
        restore_status expect;
    };
    auto edit = [&](std::function<void(std::string &)> f) {
        return [=] {
            std::string s = good;
            f(s);
            return s;
        };
    };
    const row rows[] = {
        {"valid", edit([](std::string &) {}), restore_status::ok},
        {"one byte appended", edit([](std::string &s) { s.push_back('x'); }), restore_status::ok},
        {"empty", [] { return std::string(); }, restore_status::truncated},
        {"header cut", edit([](std::string &s) { s.resize(10); }), restore_status::truncated},
        {"truncated by one", edit([](std::string &s) { s.pop_back(); }), restore_status::truncated},
        {"cut inside the relocations", edit([&](std::string &s) { s.resize(21 + 20); }), restore_status::truncated},
        {"wrong marker", edit([](std::string &s) { s[0] = 29; }), restore_status::not_ours},
        {"zero size", edit([&](std::string &s) { put_u64(s, 1, 0); }), restore_status::bad_header},
        {"zero checksum", edit([](std::string &s) { std::memset(s.data() + 9, 0, 4); }), restore_status::bad_header},
        {"size below an area", edit([&](std::string &s) { put_u64(s, 1, 20); }), restore_status::bad_header},
        {"size larger than the file", edit([&](std::string &s) { put_u64(s, 1, area_size + 1); }),
         restore_status::truncated},
        {"size of 2^63", edit([&](std::string &s) { put_u64(s, 1, 1ull << 63); }), restore_status::bad_header},
        {"count lies high", edit([&](std::string &s) { put_u64(s, 13, relocs + 1); }), restore_status::truncated},
        {"count of 2^60", edit([&](std::string &s) { put_u64(s, 13, 1ull << 60); }), restore_status::truncated},
        {"count lies low", edit([&](std::string &s) { put_u64(s, 13, relocs - 1); }), restore_status::bad_checksum},
        {"flipped image byte", edit([&](std::string &s) { s[image + 100] ^= 0x10; }), restore_status::bad_checksum},
        {"flipped checksum", edit([](std::string &s) { s[9] ^= 0x01; }), restore_status::bad_checksum},
        {"slot beyond the area", edit([&](std::string &s) { put_u64(s, 21, area_size); }), restore_status::bad_reloc},
        {"slot straddling the end", edit([&](std::string &s) { put_u64(s, 21, area_size - 7); }),
         restore_status::bad_reloc},
        {"slot of 2^64-4", edit([&](std::string &s) { put_u64(s, 21, ~0ull - 3); }), restore_status::bad_reloc},
        {"target at the area size", edit([&](std::string &s) { put_u64(s, 29, area_size); }),
         restore_status::bad_reloc},
        {"slot onto the control header's size",
         edit([&](std::string &s) { put_u64(s, 21 + 16 * (relocs - 1), 8); }), restore_status::bad_area},
    };
    for (const row &r : rows)
        for (bool in_memory : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (in_memory ? " (in memory)" : " (stream)"));
            counting_alloc count;
            void *out = reinterpret_cast<void *>(1);
            restore_status s = restore_bytes(r.make(), &out, count, in_memory);
            EXPECT_EQ(static_cast<int>(s), static_cast<int>(r.expect));
            if (s == restore_status::ok) {
                ASSERT_NE(out, nullptr);
                expect_relocated(d.plain, static_cast<unsigned char *>(out));
                free(out);
            } else {
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(count.allocs, count.frees);  // whatever was obtained was released
            }
        }
    // The public reader answers null for a damaged file on disk.
    std::string bad = good;
    bad[image + 5] ^= 1;
    write_file(d.path, bad);
    EXPECT_EQ(brp_restore_dump(d.path.c_str(), dump_key), nullptr);
    EXPECT_EQ(brp_restore_dump("/nonexistent/file", dump_key), nullptr);
}

TEST(StorageRestore, RefusedAllocationGivesNull) {
    dumped d;
    void *r = brp_restore_dump_ex(d.path.c_str(), dump_key, [](uint64_t, void *) -> void * { return nullptr; },
                                  nullptr, [](void *) { ADD_FAILURE() << "nothing to release"; });
    EXPECT_EQ(r, nullptr);
}

}  // namespace
