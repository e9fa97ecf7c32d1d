// Unit tests of the string-keyed maps: both families (area and heap), the hash,
// the node layout, growth and chain order (against a small reference model),
// cross-family reads, and the out-of-memory path in a full area.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"

namespace {

// The hash as defined for the format, written out independently: at most 16
// characters, each one a signed byte widened to 32 bits.
uint32_t ref_hash(const std::string &key) {
    uint32_t h = 5381;
    for (size_t i = 0; i < key.size() && i < 16; ++i) {
        int32_t c = static_cast<int8_t>(static_cast<unsigned char>(key[i]));
        h = h * 33u ^ static_cast<uint32_t>(c);
    }
    return h;
}

// Reference model of the chain order: buckets as deques, growth by gathering
// nodes from the last bucket to the first (each chain front to end, each put
// at the front of the gathered list) and re-adding them in list order, each to
// the front of its bucket.
struct order_model {
    std::vector<std::deque<std::string>> buckets;
    size_t entries = 0;

    void insert(const std::string &key) {
        if (entries >= buckets.size()) regrow(buckets.empty() ? 1 : buckets.size() * 2);
        buckets[ref_hash(key) & (buckets.size() - 1)].push_front(key);
        ++entries;
    }
    void regrow(size_t count) {
        std::list<std::string> gathered;
        for (size_t b = buckets.size(); b-- > 0;)
            for (const std::string &k : buckets[b]) gathered.push_front(k);
        buckets.assign(count, {});
        for (const std::string &k : gathered) buckets[ref_hash(k) & (count - 1)].push_front(k);
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto &chain : buckets) out.insert(out.end(), chain.begin(), chain.end());
        return out;
    }
};

// Keys of three kinds: short ASCII, bytes of 0x80 and above (placed by the
// sign-extended hash), and keys whose first 16 characters agree (one chain).
std::string mixed_key(int i) {
    static const char *const prefixes[] = {"k", "\xc3\xa9\xff", "0123456789abcdef"};
    std::string key(prefixes[i % 3]);
    key.append(std::to_string(i));  // append, not operator+: g++ 12 -O3 warns falsely on the latter
    return key;
}

struct area_buffer {
    std::vector<unsigned char> bytes;
    brp_area *area;
    explicit area_buffer(size_t size) : bytes(size), area(bytes.data()) {
        EXPECT_EQ(brp_malloc_init2(area, size), 0);
    }
    uint64_t request_count() const {
        return brp_load_u64(bytes.data() + offsetof(brp_control, request_count));
    }
};

std::vector<std::string> heap_order(hash_map *m) {
    std::vector<std::string> out;
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(m, &cur)) out.emplace_back(k);
    return out;
}

bool is_zero_map(const hash_map *m) {
    static const unsigned char zero[sizeof(hash_map)] = {};
    return std::memcmp(m, zero, sizeof zero) == 0;
}

enum class family { heap, area };

// Runs a test body against one family, through the calling convention of the
// callers: values pass through the typed_map's `staged` field.
class MapFamily : public ::testing::TestWithParam<family> {
protected:
    area_buffer buf{1 << 20};
    typed_map t{};
    hash_map *m = tmap(&t);

    bool heap() const { return GetParam() == family::heap; }
    void TearDown() override {
        if (heap()) map_deinit_(m);
    }
    // Releases the map and starts again from a zero-filled one.
    void reset() {
        if (heap()) map_deinit_(m);
        else brp_map_deinit_(m, buf.area);
        *m = hash_map{};
    }
    int set(const std::string &key, int32_t v) {
        t.staged = 0;
        std::memcpy(&t.staged, &v, sizeof v);
        return heap() ? map_set_(m, key.c_str(), &t.staged, 4)
                      : brp_map_set_(m, key.c_str(), &t.staged, 4, buf.area);
    }
    void *get(const std::string &key) {
        t.found = heap() ? map_get_(m, key.c_str()) : brp_map_get_(m, key.c_str(), buf.area);
        return t.found;
    }
    void remove(const std::string &key) {
        if (heap()) map_remove_(m, key.c_str());
        else brp_map_remove_(m, key.c_str(), buf.area);
    }
    std::vector<std::string> order() {
        if (heap()) return heap_order(m);
        std::vector<std::string> out;
        map_cursor cur = brp_map_iter_(nullptr);
        while (const char *k = brp_map_next_(m, &cur, buf.area)) out.emplace_back(k);
        return out;
    }
    // The stored value of `key`, or -1 when absent (tests store only values >= 0).
    int64_t value(const std::string &key) {
        void *p = get(key);
        return p == nullptr ? -1 : static_cast<int32_t>(brp_load_u32(p));
    }
};

INSTANTIATE_TEST_SUITE_P(Families, MapFamily, ::testing::Values(family::heap, family::area),
                         [](const auto &info) { return info.param == family::heap ? "Heap" : "Area"; });

TEST(MapEmpty, ZeroFilledMapIsAValidEmptyMap) {
    area_buffer buf(4096);
    typed_map t{};
    hash_map *m = tmap(&t);

    EXPECT_EQ(map_get_(m, "a"), nullptr);
    EXPECT_EQ(map_get_(m, ""), nullptr);
    EXPECT_EQ(brp_map_get_(m, "a", buf.area), nullptr);

    map_cursor cur = map_iter_();
    EXPECT_EQ(cur.bucket_index, 0xFFFFFFFFu);
    EXPECT_EQ(map_next_(m, &cur), nullptr);
    EXPECT_EQ(map_value_(&cur), nullptr);
    map_cursor bcur = brp_map_iter_(nullptr);
    EXPECT_EQ(brp_map_next_(m, &bcur, buf.area), nullptr);

    map_remove_(m, "a");
    brp_map_remove_(m, "a", buf.area);
    EXPECT_TRUE(is_zero_map(m));
    EXPECT_EQ(brp_get_inuse(buf.area), 0u);
}

TEST(MapHash, SignExtendsHighBytesAndStopsAfterSixteenCharacters) {
    // Expected values from the definition by hand: 5381 * 33 = 177573.
    struct hash_case {
        const char *key;
        uint32_t expected;
    };
    const hash_case cases[] = {
        {"", 5381u},
        {"a", 177573u ^ 0x61u},
        {"\x80", 177573u ^ 0xFFFFFF80u},
        {"a\xff", ((177573u ^ 0x61u) * 33u) ^ 0xFFFFFFFFu},
    };
    for (const hash_case &c : cases) {
        EXPECT_EQ(map_hash(c.key), c.expected) << c.key;
        EXPECT_EQ(brp_map_hash(c.key), c.expected) << c.key;
    }
    EXPECT_NE(map_hash("\x80"), 177573u ^ 0x80u);  // not taken as an unsigned byte

    EXPECT_EQ(map_hash("0123456789abcdef"), map_hash("0123456789abcdefXYZ"));
    EXPECT_NE(map_hash("0123456789abcde"), map_hash("0123456789abcdeX"));
}

TEST(MapLayout, NodeHoldsHashKeyAndValueAtFixedOffsets) {
    // Key lengths around the 8-byte rounding of (length + 1); a 5-byte value
    // so that the node size is not a multiple of 8.
    const std::string keys[] = {"", "a", "abcdef", "abcdefg", "abcdefgh", "0123456789abcde",
                                "0123456789abcdef", "\x80\x81\x82"};
    const unsigned char val[5] = {1, 2, 3, 4, 5};
    for (const std::string &key : keys) {
        SCOPED_TRACE(key.size());
        size_t rounded = (key.size() + 1 + 7) / 8 * 8;
        area_buffer buf(4096);
        typed_map area_map{}, heap_map{};
        ASSERT_EQ(brp_map_set_(tmap(&area_map), key.c_str(), val, 5, buf.area), 0);
        ASSERT_EQ(map_set_(tmap(&heap_map), key.c_str(), val, 5), 0);

        for (hash_map *m : {tmap(&area_map), tmap(&heap_map)}) {
            map_cursor cur = map_iter_();
            const char *k = map_next_(m, &cur);
            ASSERT_NE(k, nullptr);
            const unsigned char *node = reinterpret_cast<const unsigned char *>(k) - 24;
            EXPECT_EQ(static_cast<const void *>(node), static_cast<const void *>(cur.node));
            EXPECT_EQ(brp_load_u32(node), ref_hash(key));
            EXPECT_EQ(brp_load_ptr(node + 8), static_cast<const void *>(k + rounded));
            EXPECT_EQ(brp_load_ptr(node + 16), nullptr);
            EXPECT_EQ(std::memcmp(k, key.c_str(), key.size() + 1), 0);
            EXPECT_EQ(map_value_(&cur), static_cast<const void *>(k + rounded));
            EXPECT_EQ(std::memcmp(k + rounded, val, 5), 0);
        }
        // In the area the node is one chunk of exactly 24 + rounded key + value.
        const unsigned char *area_node =
            static_cast<const unsigned char *>(map_get_(tmap(&area_map), key.c_str())) - rounded - 24;
        EXPECT_EQ(brp_load_u64(area_node - BRP_CHUNK_SIZE + offsetof(brp_chunk, size)), 24 + rounded + 5);
        map_deinit_(tmap(&heap_map));
    }
}

TEST_P(MapFamily, BucketCountIsSmallestPowerOfTwoNotBelowEntryCount) {
    for (uint32_t n = 1; n <= 40; ++n) {
        ASSERT_EQ(set("key" + std::to_string(n), static_cast<int32_t>(n)), 0);
        EXPECT_EQ(m->entry_count, n);
        EXPECT_EQ(m->bucket_count, std::bit_ceil(n)) << "after " << n << " insertions";
    }
    for (uint32_t n = 1; n <= 40; ++n) EXPECT_EQ(value("key" + std::to_string(n)), n);
}

TEST_P(MapFamily, KeysAgreeingInSixteenCharactersAreToldApartByFullText) {
    const std::string keys[] = {"0123456789abcdef", "0123456789abcdefX", "0123456789abcdefY"};
    // Remove each position of the shared chain in turn: front, middle and end.
    for (const std::string &removed : keys) {
        SCOPED_TRACE(removed);
        reset();
        ASSERT_EQ(set("other", 9), 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(set(keys[i], i), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(value(keys[i]), i);
        EXPECT_EQ(value("0123456789abcdefZ"), -1);
        EXPECT_EQ(value("0123456789abcde"), -1);

        remove(removed);
        EXPECT_EQ(m->entry_count, 3u);
        EXPECT_EQ(value(removed), -1);
        for (int i = 0; i < 3; ++i) {
            if (keys[i] == removed) continue;
            EXPECT_EQ(value(keys[i]), i);
        }
        EXPECT_EQ(value("other"), 9);
        remove(removed);  // absent now: nothing changes
        EXPECT_EQ(m->entry_count, 3u);
    }
}

TEST_P(MapFamily, SetOfPresentKeyOverwritesValueInPlace) {
    ASSERT_EQ(set("a", 1), 0);
    ASSERT_EQ(set("b", 2), 0);
    void *before = get("a");
    uint64_t requests = buf.request_count();

    ASSERT_EQ(set("a", 7), 0);
    EXPECT_EQ(get("a"), before);
    EXPECT_EQ(value("a"), 7);
    EXPECT_EQ(value("b"), 2);
    EXPECT_EQ(m->entry_count, 2u);
    EXPECT_EQ(m->bucket_count, 2u);
    EXPECT_EQ(buf.request_count(), requests);  // no allocation in the area
}

TEST_P(MapFamily, NegativeValueSizeIsRefused) {
    ASSERT_EQ(set("a", 1), 0);
    int32_t v = 5;
    EXPECT_EQ(heap() ? map_set_(m, "b", &v, -1) : brp_map_set_(m, "b", &v, -1, buf.area), -1);
    EXPECT_EQ(heap() ? map_set_(m, "a", &v, -4) : brp_map_set_(m, "a", &v, -4, buf.area), -1);
    EXPECT_EQ(m->entry_count, 1u);
    EXPECT_EQ(value("a"), 1);
    EXPECT_EQ(value("b"), -1);
}

TEST_P(MapFamily, IterationOrderFollowsTheGatheringRuleAfterEveryGrowth) {
    for (int n = 1; n <= 100; ++n) {
        SCOPED_TRACE(n);
        reset();
        order_model model;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(set(mixed_key(i), i), 0);
            model.insert(mixed_key(i));
        }
        ASSERT_EQ(m->bucket_count, model.buckets.size());
        ASSERT_EQ(order(), model.order());
    }
    // The cursor's value belongs to the key it stands on.
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(m, &cur)) EXPECT_EQ(map_value_(&cur), get(k));
}

TEST(MapCrossFamily, AreaMapIsReadByHeapReadersAndHeapMapByAreaGet) {
    area_buffer buf(1 << 16);
    typed_map area_map{}, heap_map{};
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) keys.push_back(mixed_key(i));
    for (int i = 0; i < 30; ++i) {
        int32_t v = 1000 + i;
        ASSERT_EQ(brp_map_set_(tmap(&area_map), keys[i].c_str(), &v, 4, buf.area), 0);
        ASSERT_EQ(map_set_(tmap(&heap_map), keys[i].c_str(), &v, 4), 0);
    }
    for (int i = 0; i < 30; ++i) {
        void *p = map_get_(tmap(&area_map), keys[i].c_str());
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(brp_load_u32(p), 1000u + i);
        p = brp_map_get_(tmap(&heap_map), keys[i].c_str(), buf.area);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(brp_load_u32(p), 1000u + i);
    }

    // Heap iteration over the area map: same sequence as the area iteration,
    // every key once, values matching.
    std::vector<std::string> seen;
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(tmap(&area_map), &cur)) {
        seen.emplace_back(k);
        EXPECT_EQ(map_value_(&cur), brp_map_get_(tmap(&area_map), k, buf.area));
    }
    std::vector<std::string> area_seen;
    map_cursor bcur = brp_map_iter_(nullptr);
    while (const char *k = brp_map_next_(tmap(&area_map), &bcur, buf.area)) area_seen.emplace_back(k);
    EXPECT_EQ(seen, area_seen);
    EXPECT_EQ(seen, heap_order(tmap(&heap_map)));  // same layout, same order
    std::vector<std::string> sorted_seen = seen, sorted_keys = keys;
    std::sort(sorted_seen.begin(), sorted_seen.end());
    std::sort(sorted_keys.begin(), sorted_keys.end());
    EXPECT_EQ(sorted_seen, sorted_keys);
    map_deinit_(tmap(&heap_map));
}

TEST(MapIncrement, StoresOneForMissingKeyAndAddsOneToPresentKey) {
    typed_map t{};
    hash_map *m = tmap(&t);
    ASSERT_EQ(map_increment_int_(m, "x", 4), 0);
    EXPECT_EQ(brp_load_u32(map_get_(m, "x")), 1u);
    ASSERT_EQ(map_increment_int_(m, "x", 4), 0);
    ASSERT_EQ(map_increment_int_(m, "x", 4), 0);
    EXPECT_EQ(brp_load_u32(map_get_(m, "x")), 3u);
    EXPECT_EQ(m->entry_count, 1u);

    ASSERT_EQ(map_increment_int_(m, "y", 4), 0);
    ASSERT_EQ(map_increment_int_(m, "z", 4), 0);
    EXPECT_EQ(m->entry_count, 3u);
    EXPECT_EQ(m->bucket_count, 4u);  // same growth as set
    EXPECT_EQ(brp_load_u32(map_get_(m, "y")), 1u);
    EXPECT_EQ(brp_load_u32(map_get_(m, "x")), 3u);

    // The value is one 32-bit integer: other sizes are refused, nothing is added.
    EXPECT_EQ(map_increment_int_(m, "w", 8), -1);
    EXPECT_EQ(map_increment_int_(m, "x", 0), -1);
    EXPECT_EQ(map_get_(m, "w"), nullptr);
    EXPECT_EQ(brp_load_u32(map_get_(m, "x")), 3u);
    map_deinit_(m);
}

TEST(MapDeinit, HeapDeinitLeavesZeroedReusableMap) {
    typed_map t{};
    hash_map *m = tmap(&t);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(map_set_(m, mixed_key(i).c_str(), &i, 4), 0);
    map_deinit_(m);
    EXPECT_TRUE(is_zero_map(m));  // the sanitizer build also checks nothing leaked

    int v = 42;
    ASSERT_EQ(map_set_(m, "again", &v, 4), 0);
    EXPECT_EQ(m->bucket_count, 1u);
    EXPECT_EQ(brp_load_u32(map_get_(m, "again")), 42u);
    EXPECT_EQ(map_get_(m, mixed_key(0).c_str()), nullptr);
    map_deinit_(m);
    EXPECT_TRUE(is_zero_map(m));
}

TEST(MapDeinit, AreaDeinitReleasesEveryChunkAndKeepsTheRecord) {
    area_buffer buf(1 << 16);
    typed_map t{};
    hash_map *m = tmap(&t);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(brp_map_set_(m, mixed_key(i).c_str(), &i, 4, buf.area), 0);
    brp_map_remove_(m, mixed_key(7).c_str(), buf.area);
    ASSERT_GT(brp_get_inuse(buf.area), 0u);
    hash_map before = *m;

    brp_map_deinit_(m, buf.area);
    EXPECT_EQ(brp_get_inuse(buf.area), 0u);
    EXPECT_EQ(std::memcmp(m, &before, sizeof before), 0);
}

TEST(MapAreaFull, FailedSetReturnsMinusOneAndLeavesTheMapAsItWas) {
    // Areas of every size in a range run out at different points: some while
    // allocating the node, some while growing the table after the node was
    // made. The request counter tells the two apart (1 or 2 requests).
    bool node_failure_seen = false, table_failure_seen = false;
    for (size_t size = 80; size <= 900; ++size) {
        SCOPED_TRACE(size);
        area_buffer buf(size);
        typed_map t{};
        hash_map *m = tmap(&t);
        int inserted = 0;
        for (;; ++inserted) {
            ASSERT_LT(inserted, 100);
            hash_map before = *m;
            std::vector<std::string> order_before = heap_order(m);
            uint64_t requests = buf.request_count();
            uint64_t inuse = brp_get_inuse(buf.area);
            int32_t v = 100 + inserted;
            std::string key = mixed_key(inserted);
            if (brp_map_set_(m, key.c_str(), &v, 4, buf.area) == 0) continue;

            uint64_t made = buf.request_count() - requests;
            ASSERT_TRUE(made == 1 || made == 2) << made;
            (made == 1 ? node_failure_seen : table_failure_seen) = true;
            EXPECT_EQ(std::memcmp(m, &before, sizeof before), 0);
            EXPECT_EQ(brp_get_inuse(buf.area), inuse);  // a node made for nothing is released
            EXPECT_EQ(heap_order(m), order_before);
            EXPECT_EQ(map_get_(m, key.c_str()), nullptr);
            for (int i = 0; i < inserted; ++i) {
                void *p = map_get_(m, mixed_key(i).c_str());
                ASSERT_NE(p, nullptr) << i;
                EXPECT_EQ(brp_load_u32(p), 100u + i);
            }
            // Present keys can still be overwritten: that needs no memory.
            if (inserted > 0) {
                int32_t w = 7;
                EXPECT_EQ(brp_map_set_(m, mixed_key(0).c_str(), &w, 4, buf.area), 0);
                EXPECT_EQ(brp_load_u32(map_get_(m, mixed_key(0).c_str())), 7u);
            }
            break;
        }
    }
    EXPECT_TRUE(node_failure_seen);
    EXPECT_TRUE(table_failure_seen);
}

}  // namespace
