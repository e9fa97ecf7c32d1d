// String-keyed hash maps in two families over one record and node layout:
// brp_map_* builds maps inside a storage area (so they travel with a storage
// file), map_* builds them on the process heap. The heap family's read
// operations (map_get_, map_iter_, map_next_, map_value_) serve both.
#pragma once

#include <cstdint>

#include "brp_alloc.h"
#include "records.h"

// Iteration state, held by the caller (never stored in an area).
struct map_cursor {
    uint32_t bucket_index;  // 0xFFFFFFFF before the first step
    hash_node *node;        // current node, or null
};

extern "C" {

// Hash of at most the first 16 characters, each taken as a signed byte.
uint32_t map_hash(const char *key);
uint32_t brp_map_hash(const char *key);

// Storage family: nodes and bucket table live in `area`.
void *brp_map_get_(hash_map *m, const char *key, brp_area *area);
int brp_map_set_(hash_map *m, const char *key, const void *value, int32_t vsize, brp_area *area);
void brp_map_remove_(hash_map *m, const char *key, brp_area *area);
void brp_map_deinit_(hash_map *m, brp_area *area);
map_cursor brp_map_iter_(void *unused);
const char *brp_map_next_(hash_map *m, map_cursor *cur, brp_area *area);

// Heap family.
void *map_get_(hash_map *m, const char *key);
int map_set_(hash_map *m, const char *key, const void *value, int32_t vsize);
int map_increment_int_(hash_map *m, const char *key, int32_t vsize);
void map_remove_(hash_map *m, const char *key);
void map_deinit_(hash_map *m);
map_cursor map_iter_(void);
const char *map_next_(hash_map *m, map_cursor *cur);
void *map_value_(const map_cursor *cur);

}  // extern "C"

// The 16-byte map part of a typed_map, for passing to the operations.
inline hash_map *tmap(typed_map *t) { return &t->map; }

// Address of a map's `staged` word, the value source of fixed-size sets.
inline unsigned char *staged(typed_map *t) {
    return reinterpret_cast<unsigned char *>(t) + offsetof(typed_map, staged);
}
