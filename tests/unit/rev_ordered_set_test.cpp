// Tests of the reverse-ordered string set: ordering, exact and ending lookups,
// the fixed capacity, memory failures inside an area, and release. Every case
// runs on a heap set and on a set inside a storage area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "rev_ordered_set.h"

namespace {

enum class placement { heap, area };

const char *placement_name(placement p) { return p == placement::heap ? "heap" : "area"; }

constexpr placement all_placements[] = {placement::heap, placement::area};

// A set with its area (when it has one); released on destruction unless the
// test released it itself.
struct test_set {
    std::vector<unsigned char> buf;
    rev_ordered_set set{};
    bool released = false;

    test_set(placement p, int32_t capacity, size_t area_size = 1 << 16) {
        brp_area *area = nullptr;
        if (p == placement::area) {
            buf.resize(area_size);
            EXPECT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
            area = buf.data();
        }
        vorq_initialize_rev_ordered_set(&set, capacity, area);
    }
    ~test_set() { release(); }
    test_set(const test_set &) = delete;
    test_set &operator=(const test_set &) = delete;

    void release() {
        if (!released) vorq_deallocated_rev_ordered_set(&set);
        released = true;
    }
    bool inside_area(const void *p) const {
        auto *b = static_cast<const unsigned char *>(p);
        return b >= buf.data() && b < buf.data() + buf.size();
    }
};

// Keys are passed in buffers of exactly their length (no NUL), so that the
// sanitizer build catches any read outside [key, key + len).
std::unique_ptr<char[]> exact_copy(const std::string &key) {
    std::unique_ptr<char[]> p(new char[key.size()]);
    std::memcpy(p.get(), key.data(), key.size());
    return p;
}

int insert(rev_ordered_set *s, const std::string &key) {
    auto k = exact_copy(key);
    return vorq_rev_ordered_set_insert(s, k.get(), static_cast<uint32_t>(key.size()));
}
int find(const rev_ordered_set *s, const std::string &key) {
    auto k = exact_copy(key);
    return vorq_rev_ordered_find(s, k.get(), static_cast<uint32_t>(key.size()));
}
int find_partial(const rev_ordered_set *s, const std::string &key) {
    auto k = exact_copy(key);
    return vorq_rev_ordered_find_partial(s, k.get(), static_cast<uint32_t>(key.size()));
}

std::vector<std::string> contents(const rev_ordered_set &s) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < s.count; ++i) out.emplace_back(vorq_rev_ordered_item(&s, i));
    return out;
}

std::string reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

// Reference order: byte-wise with each byte taken as signed, a proper prefix
// first. Written independently of the set's own comparison.
struct signed_less {
    bool operator()(const std::string &a, const std::string &b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<signed char>(x) < static_cast<signed char>(y);
        });
    }
};
using reference_set = std::set<std::string, signed_less>;

std::vector<std::string> reference_contents(const std::vector<std::string> &keys) {
    reference_set ref;
    for (const auto &k : keys) ref.insert(reversed(k));
    return {ref.begin(), ref.end()};
}

bool ends_with(const std::string &s, const std::string &tail) {
    return tail.size() <= s.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------
// Edge cases of ordering, capacity and lookups
// ---------------------------------------------------------------------------

enum class op { insert, find, find_partial };

struct edge_case {
    const char *name;
    int32_t capacity;
    std::vector<std::string> keys;  // inserted in this order first
    op operation;
    std::string query;
    int expected;
};

const edge_case edge_cases[] = {
    {"new key sorts by its ending", 3, {"b.php", "a.txt"}, op::insert, "a.php", 0},
    {"present key answers its index", 3, {"b.php", "a.txt"}, op::insert, "a.txt", 1},
    {"present key answered when full", 2, {"b.php", "a.txt"}, op::insert, "b.php", 0},
    {"full set refuses a new key", 2, {"b.php", "a.txt"}, op::insert, "c.php", -1},
    {"exact find needs the whole key", 1, {".php"}, op::find, "x.php", -1},
    {"partial find of an ending", 1, {".php"}, op::find_partial, "x.php", 0},
    {"partial find of a shorter query", 1, {".php"}, op::find_partial, "hp", -1},
    {"partial search misses a hidden ending", 3, {".php", "a.php", "b.php"}, op::find_partial, "x.c.php", -1},
    {"partial search of a lone ending", 1, {".php"}, op::find_partial, "x.c.php", 0},
    {"high byte sorts before ASCII", 2, {"a.txt"}, op::insert, "\x80.txt", 0},
    {"0xff sorts before 0x01", 2, {"\x01"}, op::insert, "\xff", 0},
    {"empty key sorts first", 3, {"a", "b"}, op::insert, "", 0},
    {"exact find of the empty key", 2, {"a", ""}, op::find, "", 0},
    {"empty query is not an entry", 1, {"a"}, op::find, "", -1},
    {"empty query has no nonempty ending", 1, {"a"}, op::find_partial, "", -1},
    {"partial search reaching the empty entry", 2, {"zz", ""}, op::find_partial, "anything", 0},
    {"exact find among nested endings", 3, {"php", "a.php", "x.a.php"}, op::find, "a.php", 1},
};

TEST(RevOrderedSetEdge, CasesOnHeapAndInArea) {
    for (const auto &c : edge_cases) {
        for (placement p : all_placements) {
            SCOPED_TRACE(std::string(c.name) + " / " + placement_name(p));
            test_set t(p, c.capacity);
            ASSERT_EQ(t.set.capacity, static_cast<uint32_t>(c.capacity));
            for (const auto &k : c.keys) ASSERT_GE(insert(&t.set, k), 0);

            std::vector<std::string> after = c.keys;
            int got = -2;
            switch (c.operation) {
            case op::insert:
                got = insert(&t.set, c.query);
                if (got >= 0) after.push_back(c.query);
                break;
            case op::find: got = find(&t.set, c.query); break;
            case op::find_partial: got = find_partial(&t.set, c.query); break;
            }
            EXPECT_EQ(got, c.expected);
            // Lookups and refused or repeated insertions change nothing; a new
            // key takes its place in the order.
            const auto expected = reference_contents(after);
            EXPECT_EQ(contents(t.set), expected);
            EXPECT_EQ(t.set.count, expected.size());
            if (got >= 0 && c.operation == op::insert) {
                EXPECT_EQ(std::string(vorq_rev_ordered_item(&t.set, got)), reversed(c.query));
            }
        }
    }
}

// Exactly len bytes of a key are used, whatever follows them.
TEST(RevOrderedSetEdge, UsesOnlyTheGivenLength) {
    for (placement p : all_placements) {
        SCOPED_TRACE(placement_name(p));
        test_set t(p, 2);
        const char text[] = "a.phpXYZ";
        EXPECT_EQ(vorq_rev_ordered_set_insert(&t.set, text, 5), 0);
        EXPECT_EQ(contents(t.set), std::vector<std::string>{"php.a"});
        EXPECT_EQ(vorq_rev_ordered_find(&t.set, text, 5), 0);
        EXPECT_EQ(vorq_rev_ordered_find(&t.set, text, 6), -1);
        EXPECT_EQ(vorq_rev_ordered_find_partial(&t.set, "zz.a.php", 8), 0);
    }
}

// ---------------------------------------------------------------------------
// Randomized comparison with an independent reference
// ---------------------------------------------------------------------------

TEST(RevOrderedSetRandom, AgreesWithReference) {
    // A small alphabet with bytes on both sides of 0x80 gives many shared
    // endings, prefixes of one another and duplicates.
    const char alphabet[] = {'a', 'b', '.', 'z', '\x01', '\x7f', '\x80', '\xff'};
    std::mt19937 rng(20240611);
    auto random_key = [&] {
        std::string k(std::uniform_int_distribution<int>(0, 7)(rng), ' ');
        for (char &ch : k) ch = alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 1)(rng)];
        return k;
    };
    std::vector<std::string> keys(1500);
    for (auto &k : keys) k = random_key();
    const int32_t capacity = 1600;  // more than can be distinct, to check the spare slots

    std::vector<std::vector<std::string>> results;
    for (placement p : all_placements) {
        SCOPED_TRACE(placement_name(p));
        test_set t(p, capacity, 1 << 20);
        reference_set ref;
        for (const auto &k : keys) {
            const std::string r = reversed(k);
            const auto pos = static_cast<int>(std::distance(ref.begin(), ref.lower_bound(r)));
            ref.insert(r);
            ASSERT_EQ(insert(&t.set, k), pos) << "key of length " << k.size();
        }
        ASSERT_EQ(t.set.count, ref.size());
        ASSERT_EQ(contents(t.set), std::vector<std::string>(ref.begin(), ref.end()));
        for (uint32_t i = t.set.count; i < t.set.capacity; ++i) ASSERT_EQ(vorq_rev_ordered_item(&t.set, i), nullptr);

        if (p == placement::area) {
            // A storage-resident set keeps its array and every string in its area.
            EXPECT_TRUE(t.inside_area(t.set.items));
            for (uint32_t i = 0; i < t.set.count; ++i) EXPECT_TRUE(t.inside_area(vorq_rev_ordered_item(&t.set, i)));
        }

        for (const auto &k : keys) {
            const auto pos = static_cast<int>(std::distance(ref.begin(), ref.find(reversed(k))));
            ASSERT_EQ(find(&t.set, k), pos);
            // A present key guarantees that the ending search finds some ending.
            const int partial = find_partial(&t.set, k);
            ASSERT_GE(partial, 0);
            ASSERT_TRUE(ends_with(k, reversed(vorq_rev_ordered_item(&t.set, partial))));
        }
        for (int n = 0; n < 3000; ++n) {
            const std::string probe = random_key() + random_key();
            const auto it = ref.find(reversed(probe));
            const int expected = it == ref.end() ? -1 : static_cast<int>(std::distance(ref.begin(), it));
            ASSERT_EQ(find(&t.set, probe), expected);
            // Whatever the ending search answers must be an ending of the probe.
            const int partial = find_partial(&t.set, probe);
            if (partial >= 0) {
                ASSERT_TRUE(ends_with(probe, reversed(vorq_rev_ordered_item(&t.set, partial))));
            }
        }
        results.push_back(contents(t.set));
    }
    EXPECT_EQ(results[0], results[1]);
}

// ---------------------------------------------------------------------------
// Memory failures and release
// ---------------------------------------------------------------------------

struct snapshot {
    uint32_t count, capacity;
    std::vector<unsigned char> slots;
    std::vector<std::string> strings;
    bool operator==(const snapshot &) const = default;
};

snapshot take_snapshot(const rev_ordered_set &s) {
    snapshot out{s.count, s.capacity, {}, contents(s)};
    out.slots.assign(s.items, s.items + uint64_t{s.capacity} * 8);
    return out;
}

TEST(RevOrderedSetMemory, FailedKeyCopyLeavesSetUnchanged) {
    test_set t(placement::area, 8, 1024);
    ASSERT_EQ(t.set.capacity, 8u);
    const std::string pad(20, 'x');
    for (char last : {'m', 'n', 'o'}) ASSERT_GE(insert(&t.set, pad + last), 0);
    // Take every byte the area has left.
    while (brp_malloc(t.buf.data(), 1) != nullptr) {
    }
    const snapshot before = take_snapshot(t.set);

    // The refused key would land at index 0, ahead of every entry, so any
    // slot movement before the failed allocation would show.
    EXPECT_EQ(insert(&t.set, pad + 'a'), -1);
    EXPECT_TRUE(take_snapshot(t.set) == before);
    EXPECT_EQ(find(&t.set, pad + 'a'), -1);
    // Present keys need no memory and are still answered.
    EXPECT_EQ(insert(&t.set, pad + 'n'), 1);
    EXPECT_TRUE(take_snapshot(t.set) == before);
}

struct refused_creation {
    const char *name;
    size_t area_size;
    int32_t capacity;
};

TEST(RevOrderedSetMemory, ArrayThatCannotBeObtainedGivesCapacityZero) {
    const refused_creation cases[] = {
        {"area too small for the array", 100, 100},
        {"array size beyond 32 bits wraps to a small block", 1024, 0x20000001},
        {"negative capacity", 1024, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_set t(placement::area, c.capacity, c.area_size);
        EXPECT_EQ(t.set.items, nullptr);
        EXPECT_EQ(t.set.count, 0u);
        EXPECT_EQ(t.set.capacity, 0u);
        EXPECT_EQ(insert(&t.set, "a.php"), -1);
        EXPECT_EQ(insert(&t.set, ""), -1);
        EXPECT_EQ(find(&t.set, "a.php"), -1);
        EXPECT_EQ(find_partial(&t.set, "a.php"), -1);
        EXPECT_EQ(t.set.count, 0u);
        t.release();  // must be safe on a set without an array
        EXPECT_EQ(brp_get_inuse(t.buf.data()), 0u);
    }
}

TEST(RevOrderedSetMemory, ReleaseFreesArrayAndStrings) {
    for (placement p : all_placements) {
        SCOPED_TRACE(placement_name(p));
        // The heap case is checked by the leak detector of the sanitizer build.
        test_set t(p, 5);
        for (const char *k : {"a.php", "", "b.txt", "\x80z"}) ASSERT_GE(insert(&t.set, k), 0);
        unsigned char *const items = t.set.items;
        t.release();
        EXPECT_EQ(t.set.count, 0u);
        EXPECT_EQ(t.set.items, items);
        if (p == placement::area) {
            EXPECT_EQ(brp_get_inuse(t.buf.data()), 0u);
        }
    }
}

}  // namespace
