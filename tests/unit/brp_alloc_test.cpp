// Region allocator: initialisation, next-fit allocation with split and
// forward coalescing, faults of free and realloc, the pointer table, the
// allocation picture and listing, and the guard on uninitialised areas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brp_alloc.h"

namespace {

struct area_buf {
    std::vector<unsigned char> mem;
    explicit area_buf(uint64_t size) : mem(size, 0) {}
    brp_area *a() { return mem.data(); }
    const brp_control &ctl() const { return *reinterpret_cast<const brp_control *>(mem.data()); }
    const brp_chunk &chunk_of(const void *p) const {
        return *reinterpret_cast<const brp_chunk *>(static_cast<const unsigned char *>(p) - BRP_CHUNK_SIZE);
    }
    std::string picture(uint64_t len = 64) {
        std::string buf(len, '\0');
        brp_return_allocation_picture(a(), buf.data(), len);
        return std::string(buf.c_str());
    }
};

std::string listing(brp_area *a) {
    testing::internal::CaptureStdout();
    brp_return_allocation_stdout(a);
    return testing::internal::GetCapturedStdout();
}

TEST(BrpAllocInit, SmallestAcceptedSizeIs68) {
    area_buf small(67), ok(68);
    EXPECT_EQ(brp_malloc_init2(small.a(), 67), -1);
    EXPECT_NE(+small.ctl().magic, BRP_MAGIC);
    EXPECT_EQ(brp_malloc_init2(ok.a(), 68), 0);
    EXPECT_EQ(+ok.ctl().magic, BRP_MAGIC);
    EXPECT_EQ(+ok.ctl().area_size, 68u);
    EXPECT_EQ(brp_malloc_init3(ok.a(), 68, nullptr), 0);
    EXPECT_EQ(brp_get_alloc_alg(ok.a()), 0);
}

TEST(BrpAllocInit, MarkedAreaKeepsChunksAndCounters) {
    area_buf b(1000);
    ASSERT_EQ(brp_malloc_init2(b.a(), 1000), 0);
    void *p = brp_malloc(b.a(), 40);
    ASSERT_NE(p, nullptr);
    std::vector<unsigned char> before = b.mem;
    EXPECT_EQ(brp_malloc_init3(b.a(), 500, "sbrk"), 0);
    EXPECT_EQ(b.mem, before);
}

TEST(BrpAllocInit, FreshAreaHasNoChunk) {
    area_buf b(500);
    ASSERT_EQ(brp_malloc_init2(b.a(), 500), 0);
    EXPECT_EQ(brp_get_free(b.a()), 0u);
    EXPECT_EQ(brp_get_inuse(b.a()), 0u);
    std::string buf = "untouched";
    testing::internal::CaptureStdout();
    brp_return_allocation_picture(b.a(), buf.data(), buf.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\n");
    EXPECT_EQ(buf, "untouched");
    EXPECT_EQ(listing(b.a()), "Incorrect data\n");
    void *hdr = nullptr;
    EXPECT_EQ(brp_get_next_region_info(b.a(), nullptr, &hdr), nullptr);
    EXPECT_EQ(hdr, reinterpret_cast<void *>(1));
}

TEST(BrpAllocFirst, ExactFillLeavesNoRoom) {
    area_buf b(300);
    ASSERT_EQ(brp_malloc_init2(b.a(), 300), 0);
    void *p = brp_malloc(b.a(), 300 - 67);
    ASSERT_EQ(p, b.mem.data() + 67);
    EXPECT_EQ(brp_get_free(b.a()), 0u);
    EXPECT_EQ(brp_get_inuse(b.a()), 300u - 67);
    EXPECT_EQ(brp_malloc(b.a(), 1), nullptr);
    EXPECT_EQ(brp_malloc(b.a(), 0), nullptr);
}

TEST(BrpAllocFirst, TooLargeFirstRequestFailsButCounts) {
    area_buf b(300);
    ASSERT_EQ(brp_malloc_init2(b.a(), 300), 0);
    EXPECT_EQ(brp_malloc(b.a(), 300 - 66), nullptr);
    EXPECT_EQ(+b.ctl().request_count, 1u);
    EXPECT_EQ(+b.ctl().requested_total, 234u);
    EXPECT_EQ(brp_summary_allocation_size(b.a()), 234u + 11 + 67);
    EXPECT_EQ(+b.ctl().next_elem, nullptr);
}

// The first allocation leaves rest = area - 67 - n bytes: up to 11 stay a tail
// outside any chunk, more become a free chunk of rest - 11 bytes.
TEST(BrpAllocFirst, TailOrFreeChunk) {
    struct row {
        uint64_t rest;
        bool free_chunk;
    };
    for (row r : {row{0, false}, row{1, false}, row{5, false}, row{11, false}, row{12, true}, row{40, true}}) {
        SCOPED_TRACE(r.rest);
        const uint64_t size = 400, n = size - 67 - r.rest;
        area_buf b(size);
        ASSERT_EQ(brp_malloc_init2(b.a(), size), 0);
        void *p = brp_malloc(b.a(), n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(+b.chunk_of(p).size, n);
        if (r.free_chunk) {
            EXPECT_EQ(brp_get_free(b.a()), r.rest - 11);
            EXPECT_EQ(b.picture(), "UF");
            EXPECT_EQ(+b.ctl().next_elem, b.mem.data() + 67 + n);
        } else {
            EXPECT_EQ(brp_get_free(b.a()), 0u);
            EXPECT_EQ(b.picture(), "U");
            EXPECT_EQ(+b.ctl().next_elem, b.mem.data() + 56);
            std::string expect = "1) STATUS U SIZE " + std::to_string(n) + " ST 56 DC 11\n----> SIZE " +
                                 std::to_string(n) + " DIRTY " + std::to_string(size - r.rest) + "\n";
            EXPECT_EQ(listing(b.a()), expect);
        }
    }
}

// Builds an area whose chunks are: used 50, free `gap`, used 30 (then the
// free rest), so that a later request meets the gap first.
struct gap_area {
    area_buf b{2000};
    void *p1, *gap, *p3;
    explicit gap_area(uint64_t gap_size) {
        brp_malloc_init2(b.a(), 2000);
        p1 = brp_malloc(b.a(), 50);
        gap = brp_malloc(b.a(), gap_size);
        p3 = brp_malloc(b.a(), 30);
        brp_free(b.a(), gap);
        // Fill the rest so the search has to come round to the gap.
        void *rest = brp_malloc(b.a(), brp_get_free(b.a()) - gap_size);
        EXPECT_NE(rest, nullptr);
        EXPECT_EQ(b.picture(), "UFUU");
    }
};

TEST(BrpAllocNextFit, WholeTakeOrSplit) {
    {  // 105 - 100 = 5 <= 11: taken whole with its larger size
        gap_area g(105);
        void *p = brp_malloc(g.b.a(), 100);
        EXPECT_EQ(p, g.gap);
        EXPECT_EQ(+g.b.chunk_of(p).size, 105u);
        EXPECT_EQ(g.b.picture(), "UUUU");
    }
    {  // 112 - 100 = 12 > 11: a free chunk of 1 byte is split off
        gap_area g(112);
        void *p = brp_malloc(g.b.a(), 100);
        EXPECT_EQ(p, g.gap);
        EXPECT_EQ(+g.b.chunk_of(p).size, 100u);
        EXPECT_EQ(g.b.picture(), "UUFUU");
        EXPECT_EQ(brp_get_free(g.b.a()), 1u);
        EXPECT_EQ(+g.b.ctl().next_elem, static_cast<unsigned char *>(p) + 100);
    }
    {  // exact size
        gap_area g(64);
        EXPECT_EQ(brp_malloc(g.b.a(), 64), g.gap);
        EXPECT_EQ(g.b.picture(), "UUUU");
    }
}

TEST(BrpAllocNextFit, CoalescesFreeNeighboursForward) {
    area_buf b(2000);
    ASSERT_EQ(brp_malloc_init2(b.a(), 2000), 0);
    void *x = brp_malloc(b.a(), 100);
    void *y = brp_malloc(b.a(), 100);
    void *z = brp_malloc(b.a(), 20);
    void *rest = brp_malloc(b.a(), brp_get_free(b.a()));
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(z, nullptr);
    brp_free(b.a(), x);
    brp_free(b.a(), y);
    EXPECT_EQ(b.picture(), "FFUU");  // freeing never merges
    void *p = brp_malloc(b.a(), 150);
    ASSERT_EQ(p, x);
    EXPECT_EQ(+b.chunk_of(p).size, 150u);
    EXPECT_EQ(b.picture(), "UFUU");
    EXPECT_EQ(brp_get_free(b.a()), 50u);  // 211 - 150 - 11
}

TEST(BrpAllocNextFit, NeverMergesBackwardsOrAcrossUsed) {
    area_buf b(600);
    ASSERT_EQ(brp_malloc_init2(b.a(), 600), 0);
    void *x = brp_malloc(b.a(), 40);
    void *u = brp_malloc(b.a(), 40);
    void *y = brp_malloc(b.a(), 40);
    ASSERT_NE(brp_malloc(b.a(), brp_get_free(b.a())), nullptr);
    brp_free(b.a(), x);
    brp_free(b.a(), y);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(brp_malloc(b.a(), 60), nullptr);  // 40 + 40 separated by a used chunk
    EXPECT_EQ(b.picture(), "FUFU");
    // The last allocation filled the area, so the search starts again at the
    // first chunk; the next one resumes after it.
    EXPECT_EQ(brp_malloc(b.a(), 40), x);
    EXPECT_EQ(brp_malloc(b.a(), 40), y);
}

TEST(BrpAllocCounters, EveryRequestCounts) {
    area_buf b(200);
    ASSERT_EQ(brp_malloc_init2(b.a(), 200), 0);
    ASSERT_NE(brp_malloc(b.a(), 10), nullptr);
    ASSERT_NE(brp_calloc(b.a(), 2, 5), nullptr);
    EXPECT_EQ(brp_malloc(b.a(), 1000), nullptr);
    void *p = brp_malloc(b.a(), 7);
    brp_free(b.a(), p);
    EXPECT_EQ(+b.ctl().request_count, 4u);
    EXPECT_EQ(+b.ctl().requested_total, 1027u);
    EXPECT_EQ(brp_summary_allocation_size(b.a()), 1027u + 44 + 67);
}

// The measured size is enough for an area that receives the same requests.
TEST(BrpAllocCounters, SummarySizeHoldsTheSameRequests) {
    std::vector<uint64_t> sizes = {2392, 8, 1, 0, 17, 300, 64, 5};
    area_buf big(1 << 16);
    ASSERT_EQ(brp_malloc_init2(big.a(), big.mem.size()), 0);
    for (uint64_t s : sizes) ASSERT_NE(brp_malloc(big.a(), s), nullptr);
    uint64_t need = brp_summary_allocation_size(big.a());
    area_buf exact(need);
    ASSERT_EQ(brp_malloc_init2(exact.a(), need), 0);
    for (uint64_t s : sizes) ASSERT_NE(brp_malloc(exact.a(), s), nullptr) << s;
}

// The real passes get the measured size plus a tenth, never a size narrowed
// or wrapped: a size too large for a storage gives 0 (the build refuses it).
TEST(BrpAllocCounters, GrownAreaSizeIsBoundedNotNarrowed) {
    const uint64_t largest = 1952257861;  // + largest / 10 == INT32_MAX
    const struct {
        uint64_t measured, grown;
    } rows[] = {
        {67, 73},
        {1000, 1100},
        {largest, 2147483647},
        {largest + 1, 0},
        {(uint64_t{1} << 32) + 100, 0},  // narrowed to 32 bits it would be 100
        {UINT64_MAX, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(brp_grown_area_size(r.measured), r.grown) << r.measured;
}

TEST(BrpAllocFree, FaultsLeaveTheAreaUnchanged) {
    area_buf b(500);
    ASSERT_EQ(brp_malloc_init2(b.a(), 500), 0);
    char *p = static_cast<char *>(brp_malloc(b.a(), 30));
    ASSERT_NE(brp_malloc(b.a(), 30), nullptr);
    brp_free(b.a(), p);
    std::vector<unsigned char> before = b.mem;

    char msg[64];
    struct row {
        void *ptr;
        const char *suffix;
    };
    for (row r : {row{p, " is freed earlier\n"}, row{p + 3, " is garbage\n"},
                  row{b.mem.data() + 60, " corrupted, out of storage\n"}}) {
        snprintf(msg, sizeof msg, "%p%s", r.ptr, r.suffix);
        testing::internal::CaptureStderr();
        brp_free(b.a(), r.ptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), msg);
        testing::internal::CaptureStderr();
        EXPECT_EQ(brp_realloc(b.a(), r.ptr, 10), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), msg);
        EXPECT_EQ(b.mem, before);
    }
    brp_free(b.a(), nullptr);
    EXPECT_EQ(b.mem, before);
}

TEST(BrpAllocFree, FreeNullZeroesRecordedSizeAndAbortsOnFault) {
    area_buf b(500);
    ASSERT_EQ(brp_malloc_init2(b.a(), 500), 0);
    unsigned char *p = static_cast<unsigned char *>(brp_malloc(b.a(), 20));
    memset(p, 0xAB, 20);
    brp_free_null(b.a(), p);
    EXPECT_EQ(+b.chunk_of(p).status, BRP_FREE);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_DEATH(brp_free_null(b.a(), p), "is freed earlier");
}

TEST(BrpAllocRealloc, CopiesMinOfNewAndOldSize) {
    area_buf b(2000);
    ASSERT_EQ(brp_malloc_init2(b.a(), 2000), 0);
    unsigned char *p = static_cast<unsigned char *>(brp_malloc(b.a(), 16));
    for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i + 1);

    unsigned char *q = static_cast<unsigned char *>(brp_realloc(b.a(), p, 8));  // smaller
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(+b.chunk_of(p).status, BRP_FREE);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], i + 1);

    unsigned char *r = static_cast<unsigned char *>(brp_realloc_null(b.a(), q, 40));  // larger, zeroed rest
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], i + 1);
    for (int i = 8; i < 40; ++i) EXPECT_EQ(r[i], 0) << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], 0);  // released as by free_null

    EXPECT_NE(brp_realloc(b.a(), nullptr, 5), nullptr);  // null allocates
    unsigned char *s = static_cast<unsigned char *>(brp_realloc(b.a(), r, 5000));  // no room: old kept
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(+b.chunk_of(r).status, BRP_USED);
}

TEST(BrpAllocCopy, StrdupStrndupDup) {
    area_buf b(500);
    ASSERT_EQ(brp_malloc_init2(b.a(), 500), 0);
    char *s = brp_strdup(b.a(), "hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(+b.chunk_of(s).size, 6u);
    char *t = brp_strndup(b.a(), "hello", 3);
    EXPECT_STREQ(t, "hel");
    EXPECT_EQ(+b.chunk_of(t).size, 4u);
    const unsigned char raw[3] = {0, 1, 2};
    unsigned char *d = static_cast<unsigned char *>(brp_dup(b.a(), raw, 3));
    EXPECT_EQ(memcmp(d, raw, 3), 0);
}

TEST(BrpAllocPointers, TableIsCreatedOnceAndBounded) {
    area_buf b(500);
    ASSERT_EQ(brp_malloc_init2(b.a(), 500), 0);
    ASSERT_EQ(brp_make_pointers_table(b.a(), 2), 0);
    EXPECT_EQ(brp_make_pointers_table(b.a(), 10), 0);
    EXPECT_EQ(+b.ctl().pointers_count, 2u);
    int x = 0, y = 0;
    brp_set_pointer_to_number(b.a(), 0, &x);
    brp_set_pointer_to_number(b.a(), 1, &y);
    brp_set_pointer_to_number(b.a(), 2, &x);
    EXPECT_EQ(brp_get_pointer_with_number(b.a(), 0), &x);
    EXPECT_EQ(brp_get_pointer_with_number(b.a(), 1), &y);
    EXPECT_EQ(brp_get_pointer_with_number(b.a(), 2), nullptr);

    area_buf full(100);
    ASSERT_EQ(brp_malloc_init2(full.a(), 100), 0);
    EXPECT_EQ(brp_make_pointers_table(full.a(), 10), 1);
    EXPECT_EQ(+full.ctl().pointers_table, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(full.a(), 0), nullptr);
}

TEST(BrpAllocWalk, PictureStopsAtLengthMinusTwoAndWraps) {
    area_buf b(1000);
    ASSERT_EQ(brp_malloc_init2(b.a(), 1000), 0);
    std::vector<void *> ps;
    for (int i = 0; i < 5; ++i) ps.push_back(brp_malloc(b.a(), 10));
    brp_free(b.a(), ps[1]);
    EXPECT_EQ(b.picture(), "UFUUUF");
    EXPECT_EQ(b.picture(5), "UFU");
    EXPECT_EQ(b.picture(2), "U");

    void *hdr = nullptr;
    void *p = brp_get_next_region_info(b.a(), nullptr, &hdr);
    void *first = hdr;
    int steps = 0;
    do {
        p = brp_get_next_region_info(b.a(), p, &hdr);
        ++steps;
    } while (hdr != first);
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(p, b.mem.data() + 67);
}

// Every guarded operation on memory that was never initialised writes its
// message and answers its failure value.
TEST(BrpAllocGuard, UninitialisedAreaIsRefused) {
    std::vector<unsigned char> zero(256, 0);
    brp_area *a = zero.data();
    char buf[8] = "keep";
    void *out = reinterpret_cast<void *>(0x77);
    struct row {
        const char *name;
        std::function<bool()> call;
    };
    const row rows[] = {
        {"malloc", [&] { return brp_malloc(a, 1) == nullptr; }},
        {"free", [&] { brp_free(a, zero.data() + 100); return true; }},
        {"realloc", [&] { return brp_realloc(a, nullptr, 1) == nullptr; }},
        {"calloc", [&] { return brp_calloc(a, 1, 1) == nullptr; }},
        {"calloc", [&] { return brp_strdup(a, "x") == nullptr; }},
        {"free_null", [&] { brp_free_null(a, zero.data() + 100); return true; }},
        {"realloc_null", [&] { return brp_realloc_null(a, nullptr, 1) == nullptr; }},
        {"brp_get_next_region_info",
         [&] { return brp_get_next_region_info(a, nullptr, &out) == nullptr && out == reinterpret_cast<void *>(0x77); }},
        {"brp_return_allocation_picture",
         [&] { brp_return_allocation_picture(a, buf, sizeof buf); return std::string(buf) == "keep"; }},
        {"brp_get_next_elem", [&] { return brp_get_next_elem(a) == nullptr; }},
        {"brp_get_free", [&] { return brp_get_free(a) == 0; }},
        {"brp_get_inuse", [&] { return brp_get_inuse(a) == 0; }},
        {"brp_return_allocation_stdout", [&] { brp_return_allocation_stdout(a); return true; }},
        {"brp_make_pointers_table", [&] { return brp_make_pointers_table(a, 1) == 1; }},
        {"brp_get_pointer_with_number", [&] { return brp_get_pointer_with_number(a, 0) == nullptr; }},
        {"brp_set_pointer_to_number", [&] { brp_set_pointer_to_number(a, 0, a); return true; }},
        {"brp_get_region_size", [&] { return brp_get_region_size(a) == 0; }},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(r.call()) << r.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << r.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(r.name) + " was used without init of array\n");
        EXPECT_EQ(zero, std::vector<unsigned char>(256, 0)) << r.name;
    }
    EXPECT_EQ(brp_get_alloc_alg(a), -1);
    EXPECT_EQ(brp_get_region_size_1(a), 0u);
}

}  // namespace

namespace {

// An exhausted area refuses requests without walking every chunk each time,
// and becomes usable again as soon as something is freed.
TEST(BrpAllocExhausted, FailsFastAndRecoversAfterFree) {
    const uint64_t size = 4u << 20;
    area_buf b(size);
    ASSERT_EQ(brp_malloc_init2(b.a(), size), 0);
    std::vector<void *> blocks;
    while (void *p = brp_malloc(b.a(), 16)) blocks.push_back(p);
    ASSERT_GT(blocks.size(), 100000u);
    const std::vector<unsigned char> full = b.mem;

    // Hundreds of thousands of refusals over ~150k chunks: a walk per request
    // would take minutes; this is a hang guard, not a timing test.
    for (int i = 0; i < 300000; ++i) ASSERT_EQ(brp_malloc(b.a(), 16 + i % 7), nullptr);
    EXPECT_EQ(b.ctl().request_count, blocks.size() + 1 + 300000);
    // Nothing but the counters changed.
    std::vector<unsigned char> now = b.mem;
    std::memcpy(now.data() + offsetof(brp_control, requested_total), full.data() + offsetof(brp_control, requested_total), 16);
    EXPECT_EQ(now, full);

    // A smaller request still gets its own round: the last free chunk of the
    // area (smaller than 16 bytes) takes it.
    EXPECT_NE(brp_malloc(b.a(), 1), nullptr);
    brp_free(b.a(), blocks[1000]);
    EXPECT_EQ(brp_malloc(b.a(), 16), blocks[1000]);
}

}  // namespace

namespace {

// A restored area can carry chunk sizes altered behind its checksum. Such a
// chunk must never lead an operation past the area's end: the area lies at
// the start of a larger buffer whose tail must stay as it was.
TEST(BrpAllocDamaged, ChunkSizesPastTheEndNeverLeaveTheArea) {
    constexpr uint64_t size = 600;
    constexpr uint64_t huge = 10000;  // runs far past the end of the area
    enum class damage { free_successor, free_last, used };
    for (damage d : {damage::free_successor, damage::free_last, damage::used}) {
        SCOPED_TRACE(static_cast<int>(d));
        area_buf b(size + 2 * huge);
        std::memset(b.mem.data() + size, 0xA5, b.mem.size() - size);
        const std::vector<unsigned char> tail(b.mem.begin() + size, b.mem.end());
        ASSERT_EQ(brp_malloc_init2(b.a(), size), 0);
        void *x = brp_malloc(b.a(), 40);
        void *y = brp_malloc(b.a(), 40);
        void *z = brp_malloc(b.a(), brp_get_free(b.a()));
        ASSERT_NE(z, nullptr);
        auto header = [](void *p) { return reinterpret_cast<brp_chunk *>(static_cast<unsigned char *>(p) - BRP_CHUNK_SIZE); };
        if (d == damage::free_successor) {
            brp_free(b.a(), x);
            brp_free(b.a(), y);
            header(y)->size = huge;  // joining it would make x reach past the end
        } else if (d == damage::free_last) {
            brp_free(b.a(), z);
            header(z)->size = huge;
        } else {
            header(y)->size = huge;
        }
        if (d == damage::used) {
            const std::vector<unsigned char> before(b.mem.begin(), b.mem.begin() + size);
            char msg[64];
            snprintf(msg, sizeof msg, "%p corrupted, out of storage\n", y);
            testing::internal::CaptureStderr();
            brp_free(b.a(), y);
            EXPECT_EQ(brp_realloc(b.a(), y, 5), nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(msg) + msg);
            EXPECT_EQ(std::vector<unsigned char>(b.mem.begin(), b.mem.begin() + size), before);
        } else {
            EXPECT_EQ(brp_malloc(b.a(), 700), nullptr);
            EXPECT_EQ(brp_malloc(b.a(), 5000), nullptr);
        }
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b.mem.begin() + size));
    }
}

}  // namespace

// A restored area whose next-fit start carries a chunk sign but lies off the
// chain: the walk wraps to the first chunk and never meets the start again.
// It must give up after going round once, not loop for ever (found by the
// restore fuzzer). The alarm turns a hang into a failure.
TEST(BrpAllocDamaged, StartOffTheChainEndsTheWalkAfterOneRound) {
    struct row {
        const char *name;
        uint64_t first_size;  // 0: the first chunk fills the area (a chain of one)
    };
    for (const row &r : {row{"chain of one", 0}, row{"chain of two", 100}}) {
        SCOPED_TRACE(r.name);
        area_buf b(300);
        ASSERT_EQ(brp_malloc_init2(b.a(), 300), 0);
        void *first = brp_malloc(b.a(), r.first_size != 0 ? r.first_size : 300 - 67);
        ASSERT_NE(first, nullptr);
        if (r.first_size != 0) {
            ASSERT_NE(brp_malloc(b.a(), brp_get_free(b.a())), nullptr);
        }
        // A used chunk's sign planted inside the first block's data, named as
        // where the next search starts.
        unsigned char *fake = static_cast<unsigned char *>(first) + 20;
        brp_chunk planted{{'B', 'R'}, 0, BRP_USED};
        std::memcpy(fake, &planted, sizeof planted);
        reinterpret_cast<brp_control *>(b.a())->next_elem = fake;
        alarm(10);
        EXPECT_EQ(brp_malloc(b.a(), 10), nullptr);
        alarm(0);
    }
}

namespace {

// A size pass grows its area in place when a request finds no room. The
// same requests (with frees between them, and a last chunk that is used or
// free when the area runs out) must all succeed, count as in an area large
// enough from the start, and keep every byte written before a growth.
struct grower {
    uint64_t limit;   // the hook answers 0 past this size
    int calls = 0;
    static uint64_t grow(brp_area *, uint64_t size, uint64_t at_least, void *context) {
        grower *g = static_cast<grower *>(context);
        ++g->calls;
        const uint64_t n = std::max(2 * size, at_least);
        return n <= g->limit ? n : 0;
    }
};

// Requests of growing sizes; every third block is freed again, so free
// chunks sit between used ones and sometimes at the end.
struct kept_block {
    unsigned char *p;
    uint64_t n;
    unsigned char fill;
};

std::vector<kept_block> run_requests(brp_area *a, int count) {
    std::vector<kept_block> kept;
    for (int i = 0; i < count; ++i) {
        const uint64_t n = 1 + static_cast<uint64_t>(i * 37 % 300);
        unsigned char *p = static_cast<unsigned char *>(brp_malloc(a, n));
        if (p == nullptr) return kept;
        std::memset(p, i & 0xff, n);
        if (i % 3 == 2) brp_free(a, p);
        else kept.push_back({p, n, static_cast<unsigned char>(i & 0xff)});
    }
    return kept;
}

TEST(BrpAllocGrowth, GrownAreaCountsTheSameRequestsAndKeepsItsData) {
    const uint64_t reserved = 4u << 20;
    for (uint64_t start : {uint64_t{100}, uint64_t{1000}, uint64_t{4096}}) {
        SCOPED_TRACE(start);
        area_buf big(reserved), small(reserved);
        ASSERT_EQ(brp_malloc_init2(big.a(), reserved), 0);
        ASSERT_EQ(brp_malloc_init2(small.a(), start), 0);
        grower g{reserved};
        brp_set_grow_hook(small.a(), grower::grow, &g);
        const std::vector<kept_block> a = run_requests(big.a(), 3000), b = run_requests(small.a(), 3000);
        brp_set_grow_hook(small.a(), nullptr, nullptr);
        ASSERT_EQ(b.size(), a.size());
        EXPECT_GT(g.calls, 3);
        EXPECT_LT(g.calls, 20);  // doubling: a handful of growths, not one per request
        EXPECT_EQ(brp_summary_allocation_size(small.a()), brp_summary_allocation_size(big.a()));
        EXPECT_GT(small.ctl().area_size, start);
        // Each kept block still holds its fill and still names a used chunk.
        for (const kept_block &k : b) {
            ASSERT_EQ(small.chunk_of(k.p).status, BRP_USED);
            for (uint64_t j = 0; j < k.n; ++j) ASSERT_EQ(k.p[j], k.fill);
        }
        // The chunk chain tiles the whole grown area, the old end's tail included.
        uint64_t chunks = 0;
        void *hdr = nullptr;
        void *p = brp_get_next_region_info(small.a(), nullptr, &hdr);
        for (const void *first = hdr; p != nullptr;) {
            ++chunks;
            p = brp_get_next_region_info(small.a(), p, &hdr);
            if (hdr == first) break;
        }
        EXPECT_EQ(BRP_CONTROL_SIZE + BRP_CHUNK_SIZE * chunks + brp_get_inuse(small.a()) + brp_get_free(small.a()),
                  small.ctl().area_size);
    }
}

TEST(BrpAllocGrowth, RefusedOrRemovedHookFailsTheRequestCountedOnce) {
    area_buf with(8192), without(8192);
    ASSERT_EQ(brp_malloc_init2(with.a(), 1000), 0);
    ASSERT_EQ(brp_malloc_init2(without.a(), 1000), 0);
    grower g{2000};  // one growth to 2000, then refused
    brp_set_grow_hook(with.a(), grower::grow, &g);
    const size_t got = run_requests(with.a(), 200).size();
    EXPECT_GT(got, run_requests(without.a(), 200).size());
    EXPECT_EQ(with.ctl().area_size, 2000u);
    // The failed request is counted once, though the hook was asked.
    const uint64_t count = with.ctl().request_count;
    EXPECT_EQ(brp_malloc(with.a(), 1500), nullptr);
    EXPECT_EQ(with.ctl().request_count, count + 1);
    // Another area never reaches the hook; a removed hook is not asked.
    const int calls = g.calls;
    EXPECT_EQ(brp_malloc(without.a(), 5000), nullptr);
    brp_set_grow_hook(with.a(), nullptr, nullptr);
    EXPECT_EQ(brp_malloc(with.a(), 5000), nullptr);
    EXPECT_EQ(g.calls, calls);
    EXPECT_EQ(with.ctl().area_size, 2000u);
}

}  // namespace
