// Reverse-ordered string set: entries are stored reversed in a sorted array,
// so that exact names and name endings are both found by binary search. A set
// lives on the heap (area null) or inside a storage area.
#pragma once

#include <cstdint>

#include "brp_alloc.h"
#include "records.h"

extern "C" {

// Allocates the array of `capacity` slots in `area` (or on the heap when area
// is null). When the array can't be obtained the set is left empty with
// capacity 0, so every later insertion answers -1.
void vorq_initialize_rev_ordered_set(rev_ordered_set *set, int32_t capacity, brp_area *area);

// Index of the key (new or already present); -1 when the set is full or the
// key's copy can't be allocated (the set is then unchanged).
int vorq_rev_ordered_set_insert(rev_ordered_set *set, const char *key, uint32_t len);

// Index of the exact key, or -1.
int vorq_rev_ordered_find(const rev_ordered_set *set, const char *key, uint32_t len);

// Index of an entry that is an ending of the key, or -1 (plain binary search:
// an ending can be missed when other entries sort between it and the query).
int vorq_rev_ordered_find_partial(const rev_ordered_set *set, const char *key, uint32_t len);

// Memory for a set living in `area`, or on the heap when area is null: the
// one allocator of the set's array and key copies, also used by builders that
// place keys themselves.
void *vorq_rev_set_alloc(void *area, uint64_t n);

// Releases every string and the array; count ends at 0.
void vorq_deallocated_rev_ordered_set(rev_ordered_set *set);

// Internal steps, exported for tests.
int vorq_default_rev_compare_keys(const char *stored, const char *query_end, uint32_t len);
int vorq_partial_rev_compare_keys(const char *stored, const char *query_end, uint32_t len);
uint32_t vorq_rev_ordered_sub_find(const rev_ordered_set *set, const char *query_end, uint32_t len, int *not_found);
uint32_t vorq_rev_ordered_sub_find_partial(const rev_ordered_set *set, const char *query_end, uint32_t len, int *not_found);

// Address of the stored (reversed) string at index i (no bounds check).
const char *vorq_rev_ordered_item(const rev_ordered_set *set, uint32_t i);

}  // extern "C"
