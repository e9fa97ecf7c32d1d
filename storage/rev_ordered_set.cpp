// Reverse-ordered string set: a fixed-capacity sorted array of reversed keys,
// searched by binary search from the end of the query, for exact names and for
// entries that form the ending of a name (file extensions, domain suffixes).
//
// Layout: `items` is an array of `capacity` 8-byte string addresses. Inside an
// area the array and the strings are unaligned chunks, so every slot is read
// and written with brp_load_ptr / brp_store_ptr, never through a cast. Slots
// [0, count) hold NUL-terminated reversed keys in strictly ascending order
// (signed bytes, shorter string first on a common prefix); the others are null.
// Example: keys a.php, b.php, a.txt are stored as php.a, php.b, txt.a.
#include "rev_ordered_set.h"

#include <cstdlib>
#include <cstring>

void *vorq_rev_set_alloc(void *area, uint64_t n) { return area ? brp_malloc(area, n) : std::malloc(n); }

namespace {

constexpr uint64_t slot_size = 8;
static_assert(sizeof(void *) == slot_size);

unsigned char *slot_address(unsigned char *items, uint32_t i) { return items + uint64_t{i} * slot_size; }

void set_free(void *area, void *p) {
    if (area)
        brp_free(area, p);
    else
        std::free(p);
}

// Address of the query's last byte. With len 0 nothing is ever read through
// it, so the key itself is passed rather than forming key - 1 (which is not a
// valid pointer when key is null).
const char *query_end_of(const char *key, uint32_t len) { return len ? key + (len - 1) : key; }

// The shared loop of both comparisons: walks the stored string forwards and
// the query backwards. Sets *i to the number of equal bytes on a tie.
int compare_common(const char *stored, const char *query_end, uint32_t len, uint32_t *i) {
    uint32_t k = 0;
    for (; stored[k] != '\0' && k < len; ++k) {
        const signed char s = static_cast<signed char>(stored[k]);
        const signed char q = static_cast<signed char>(*(query_end - k));
        if (s < q) return -1;
        if (s > q) return 1;
    }
    *i = k;
    return 0;
}

template <int (*Compare)(const char *, const char *, uint32_t)>
uint32_t binary_search(const rev_ordered_set *set, const char *query_end, uint32_t len, int *not_found) {
    uint32_t lo = 0;
    uint32_t hi = set->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;  // count <= 2^29, no overflow
        const int c = Compare(vorq_rev_ordered_item(set, mid), query_end, len);
        if (c == 0) {
            *not_found = 0;
            return mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *not_found = 1;
    return lo;
}

}  // namespace

extern "C" {

void vorq_initialize_rev_ordered_set(rev_ordered_set *set, int32_t capacity, brp_area *area) {
    set->count = 0;
    set->area = area;
    const uint32_t cap = static_cast<uint32_t>(capacity);
    // The array size is a 32-bit byte count; a capacity whose array does not
    // fit (negative values included) is treated like a failed allocation
    // instead of creating an array smaller than the capacity it claims.
    if (uint64_t{cap} * slot_size > UINT32_MAX) {
        set->items = nullptr;
        set->capacity = 0;
        return;
    }
    const uint32_t bytes = cap * static_cast<uint32_t>(slot_size);
    auto *items = static_cast<unsigned char *>(vorq_rev_set_alloc(area, bytes));
    if (!items) {
        set->items = nullptr;
        set->capacity = 0;
        return;
    }
    std::memset(items, 0, bytes);
    set->items = items;
    set->capacity = cap;
}

int vorq_rev_ordered_set_insert(rev_ordered_set *set, const char *key, uint32_t len) {
    int not_found = 0;
    const uint32_t index = vorq_rev_ordered_sub_find(set, query_end_of(key, len), len, &not_found);
    if (!not_found) return static_cast<int>(index);
    if (set->count == set->capacity) return -1;

    // The copy is obtained before anything moves, so a failed allocation
    // leaves the set exactly as it was.
    auto *copy = static_cast<char *>(vorq_rev_set_alloc(set->area, uint64_t{len} + 1));
    if (!copy) return -1;
    for (uint32_t k = 0; k < len; ++k) copy[k] = key[len - 1 - k];
    copy[len] = '\0';

    std::memmove(slot_address(set->items, index + 1), slot_address(set->items, index),
                 uint64_t{set->count - index} * slot_size);
    brp_store_ptr(slot_address(set->items, index), copy);
    ++set->count;
    return static_cast<int>(index);
}

int vorq_rev_ordered_find(const rev_ordered_set *set, const char *key, uint32_t len) {
    int not_found = 0;
    const uint32_t index = vorq_rev_ordered_sub_find(set, query_end_of(key, len), len, &not_found);
    return not_found ? -1 : static_cast<int>(index);
}

int vorq_rev_ordered_find_partial(const rev_ordered_set *set, const char *key, uint32_t len) {
    int not_found = 0;
    const uint32_t index = vorq_rev_ordered_sub_find_partial(set, query_end_of(key, len), len, &not_found);
    return not_found ? -1 : static_cast<int>(index);
}

void vorq_deallocated_rev_ordered_set(rev_ordered_set *set) {
    while (set->count > 0) {
        set_free(set->area, brp_load_ptr(slot_address(set->items, set->count - 1)));
        --set->count;
    }
    set_free(set->area, set->items);
}

int vorq_default_rev_compare_keys(const char *stored, const char *query_end, uint32_t len) {
    uint32_t i = 0;
    const int c = compare_common(stored, query_end, len, &i);
    if (c != 0) return c;
    if (stored[i] != '\0') return 1;  // the stored string is longer
    if (i < len) return -1;           // the query is longer
    return 0;
}

int vorq_partial_rev_compare_keys(const char *stored, const char *query_end, uint32_t len) {
    uint32_t i = 0;
    const int c = compare_common(stored, query_end, len, &i);
    if (c != 0) return c;
    // 0 when the stored string is a prefix of the reversed query, i.e. the
    // entry's key is an ending of the query.
    return stored[i] != '\0' ? 1 : 0;
}

uint32_t vorq_rev_ordered_sub_find(const rev_ordered_set *set, const char *query_end, uint32_t len, int *not_found) {
    return binary_search<vorq_default_rev_compare_keys>(set, query_end, len, not_found);
}

uint32_t vorq_rev_ordered_sub_find_partial(const rev_ordered_set *set, const char *query_end, uint32_t len,
                                           int *not_found) {
    return binary_search<vorq_partial_rev_compare_keys>(set, query_end, len, not_found);
}

const char *vorq_rev_ordered_item(const rev_ordered_set *set, uint32_t i) {
    return static_cast<const char *>(brp_load_ptr(slot_address(set->items, i)));
}

}  // extern "C"
