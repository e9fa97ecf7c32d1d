// String-keyed hash maps: the storage family (brp_map_*, memory from an area)
// and the heap family (map_*, memory from malloc) over one record and node
// layout, so a map built by either is read by the heap family's lookups.
//
// Node layout (one allocation per entry):
//   0  hash    4  reserved    8  value address    16  next node
//   24 key with its NUL, padded to a multiple of 8 (padding not written)
//   24 + round8(strlen(key) + 1)  value bytes
// Inside an area nothing is aligned: node fields are reached through the
// packed hash_node record, and bucket slots (8-byte addresses at any address)
// only through brp_load_ptr / brp_store_ptr.
//
// The chain order produced by add and resize decides the iteration order,
// which callers rely on when they walk a map to build other records; the
// algorithms below are therefore fixed, not just any correct hash table.
#include "brp_map.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The two families differ only in where memory comes from; every step below
// is written once and parameterised by one of these.
struct heap_memory {
    void *alloc(size_t n) const { return std::malloc(n); }
    void *resize(void *p, size_t n) const { return std::realloc(p, n); }
    void release(void *p) const { std::free(p); }
};

struct area_memory {
    brp_area *area;
    void *alloc(size_t n) const { return brp_malloc(area, n); }
    void *resize(void *p, size_t n) const { return brp_realloc(area, p, n); }
    void release(void *p) const { brp_free(area, p); }
};

constexpr size_t map_slot_size = sizeof(hash_node *);  // one bucket slot: an 8-byte address
constexpr int map_hash_chars = 16;                     // only this many key characters are hashed

// A link is the address of an 8-byte slot that holds a node address: either a
// bucket slot or the `next` field of a node. Both may be unaligned.
inline unsigned char *map_slot(const hash_map *m, uint32_t index) {
    return reinterpret_cast<unsigned char *>(m->bucket_table) + static_cast<size_t>(index) * map_slot_size;
}

inline unsigned char *map_next_link(hash_node *n) {
    return reinterpret_cast<unsigned char *>(n) + offsetof(hash_node, next);
}

inline hash_node *map_load_link(const unsigned char *link) {
    return static_cast<hash_node *>(brp_load_ptr(link));
}

inline void map_store_link(unsigned char *link, const hash_node *n) { brp_store_ptr(link, n); }

inline size_t map_round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

uint32_t map_hash_impl(const char *key) {
    uint32_t h = 5381;
    for (int i = 0; i < map_hash_chars && key[i] != '\0'; ++i) {
        // The character as a signed byte widened to 32 bits: bytes of 0x80 and
        // above contribute 0xFFFFFF00 | byte. Stored hashes depend on this.
        uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
        h = (h * 33u) ^ c;
    }
    return h;
}

// A node for `key` holding a copy of `vsize` bytes from `value`; `next` is left
// for map_addnode. Null when the allocation fails.
template <class Mem>
hash_node *map_newnode(const char *key, const void *value, int32_t vsize, const Mem &mem) {
    size_t ksize = std::strlen(key) + 1;
    size_t key_room = map_round8(ksize);
    size_t vbytes = static_cast<size_t>(vsize);
    auto *n = static_cast<hash_node *>(mem.alloc(sizeof(hash_node) + key_room + vbytes));
    if (n == nullptr) return nullptr;
    std::memcpy(n->key, key, ksize);
    n->hash = map_hash_impl(key);
    unsigned char *vp = reinterpret_cast<unsigned char *>(n->key) + key_room;
    n->value = vp;
    if (vbytes > 0) std::memcpy(vp, value, vbytes);
    return n;
}

inline uint32_t map_bucketidx(const hash_map *m, uint32_t hash) { return hash & (m->bucket_count - 1); }

// Puts `n` at the front of its bucket's chain. The map must have a table.
void map_addnode(hash_map *m, hash_node *n) {
    unsigned char *slot = map_slot(m, map_bucketidx(m, n->hash));
    n->next = map_load_link(slot);
    map_store_link(slot, n);
}

// Rebuilds the table with `count` buckets. Nodes are gathered from the last
// bucket to the first, each chain front to end, each pushed to the front of
// the gathered list; then re-added in list order, each to the front of its
// bucket. Nodes that share an old and a new bucket thus keep their order, and
// nodes from later old buckets come first. When the table cannot be
// reallocated the old table and count stay (and the re-add restores the old
// chains exactly); the answer is then -1, else 0.
template <class Mem>
int map_resize(hash_map *m, uint32_t count, const Mem &mem) {
    hash_node *gathered = nullptr;
    for (uint32_t b = m->bucket_count; b-- > 0;) {
        hash_node *n = map_load_link(map_slot(m, b));
        while (n != nullptr) {
            hash_node *following = n->next;
            n->next = gathered;
            gathered = n;
            n = following;
        }
    }

    int rc = -1;
    if (count != 0) {
        void *table = mem.resize(m->bucket_table, static_cast<size_t>(count) * map_slot_size);
        if (table != nullptr) {
            m->bucket_table = static_cast<hash_node **>(table);
            m->bucket_count = count;
            rc = 0;
        }
    }

    if (m->bucket_table != nullptr) {
        std::memset(m->bucket_table, 0, static_cast<size_t>(m->bucket_count) * map_slot_size);
        while (gathered != nullptr) {
            hash_node *following = gathered->next;
            map_addnode(m, gathered);
            gathered = following;
        }
    }
    return rc;
}

// Address of the link that points to the node of `key`, or null when the key
// is absent. The first node of the chain whose hash and full key match wins.
unsigned char *map_getref(const hash_map *m, const char *key) {
    if (m->bucket_count == 0 || m->bucket_table == nullptr) return nullptr;
    uint32_t h = map_hash_impl(key);
    unsigned char *link = map_slot(m, map_bucketidx(m, h));
    for (hash_node *n = map_load_link(link); n != nullptr; n = map_load_link(link)) {
        if (n->hash == h && std::strcmp(n->key, key) == 0) return link;
        link = map_next_link(n);
    }
    return nullptr;
}

void *map_get_impl(const hash_map *m, const char *key) {
    unsigned char *link = map_getref(m, key);
    return link == nullptr ? nullptr : map_load_link(link)->value;
}

// Adds a node made by `make` unless `key` is present, in which case
// `overwrite` is applied to the stored value address. 0, or -1 when memory ran
// out; on -1 the map is as it was.
template <class Mem, class Make, class Overwrite>
int map_insert(hash_map *m, const char *key, const Mem &mem, Make make, Overwrite overwrite) {
    if (unsigned char *link = map_getref(m, key)) {
        overwrite(map_load_link(link)->value);
        return 0;
    }
    hash_node *n = make();
    if (n == nullptr) return -1;
    if (m->entry_count >= m->bucket_count) {
        uint32_t count = m->bucket_count == 0 ? 1 : m->bucket_count * 2;
        if (map_resize(m, count, mem) != 0) {
            mem.release(n);
            return -1;
        }
    }
    map_addnode(m, n);
    m->entry_count++;
    return 0;
}

template <class Mem>
int map_set_impl(hash_map *m, const char *key, const void *value, int32_t vsize, const Mem &mem) {
    if (vsize < 0) return -1;
    return map_insert(
        m, key, mem, [&] { return map_newnode(key, value, vsize, mem); },
        [&](void *stored) {
            if (vsize > 0) std::memcpy(stored, value, static_cast<size_t>(vsize));
        });
}

template <class Mem>
void map_remove_impl(hash_map *m, const char *key, const Mem &mem) {
    unsigned char *link = map_getref(m, key);
    if (link == nullptr) return;
    hash_node *n = map_load_link(link);
    map_store_link(link, n->next);
    mem.release(n);
    m->entry_count--;
}

// Releases every node (buckets from last to first, chains front to end) and
// then the table. The record's fields are left to the caller.
template <class Mem>
void map_release_all(hash_map *m, const Mem &mem) {
    for (uint32_t b = m->bucket_count; b-- > 0;) {
        hash_node *n = map_load_link(map_slot(m, b));
        while (n != nullptr) {
            hash_node *following = n->next;
            mem.release(n);
            n = following;
        }
    }
    mem.release(m->bucket_table);
}

map_cursor map_fresh_cursor() { return map_cursor{0xFFFFFFFFu, nullptr}; }

const char *map_next_impl(const hash_map *m, map_cursor *cur) {
    if (cur->node != nullptr) {
        cur->node = cur->node->next;
        if (cur->node != nullptr) return cur->node->key;
    }
    // From 0xFFFFFFFF the first increment wraps to bucket 0.
    for (;;) {
        cur->bucket_index++;
        if (cur->bucket_index >= m->bucket_count) return nullptr;
        cur->node = map_load_link(map_slot(m, cur->bucket_index));
        if (cur->node != nullptr) return cur->node->key;
    }
}

}  // namespace

extern "C" {

uint32_t map_hash(const char *key) { return map_hash_impl(key); }
uint32_t brp_map_hash(const char *key) { return map_hash_impl(key); }

// ---- storage family -------------------------------------------------------

void *brp_map_get_(hash_map *m, const char *key, brp_area * /*area*/) { return map_get_impl(m, key); }

int brp_map_set_(hash_map *m, const char *key, const void *value, int32_t vsize, brp_area *area) {
    return map_set_impl(m, key, value, vsize, area_memory{area});
}

void brp_map_remove_(hash_map *m, const char *key, brp_area *area) {
    map_remove_impl(m, key, area_memory{area});
}

// Leaves the record's fields as they were: callers zero the record before
// using it again.
void brp_map_deinit_(hash_map *m, brp_area *area) { map_release_all(m, area_memory{area}); }

map_cursor brp_map_iter_(void * /*unused*/) { return map_fresh_cursor(); }

const char *brp_map_next_(hash_map *m, map_cursor *cur, brp_area * /*area*/) { return map_next_impl(m, cur); }

// ---- heap family ----------------------------------------------------------

void *map_get_(hash_map *m, const char *key) { return map_get_impl(m, key); }

int map_set_(hash_map *m, const char *key, const void *value, int32_t vsize) {
    return map_set_impl(m, key, value, vsize, heap_memory{});
}

// The value is one signed 32-bit integer, so only a value size of 4 is
// accepted; any other size answers -1 and changes nothing.
int map_increment_int_(hash_map *m, const char *key, int32_t vsize) {
    if (vsize != static_cast<int32_t>(sizeof(int32_t))) return -1;
    const int32_t one = 1;
    heap_memory mem;
    return map_insert(
        m, key, mem, [&] { return map_newnode(key, &one, vsize, mem); },
        [](void *stored) {
            // Unsigned arithmetic: wraps instead of overflowing at INT32_MAX.
            brp_store_u32(stored, brp_load_u32(stored) + 1u);
        });
}

void map_remove_(hash_map *m, const char *key) { map_remove_impl(m, key, heap_memory{}); }

void map_deinit_(hash_map *m) {
    map_release_all(m, heap_memory{});
    m->bucket_table = nullptr;
    m->bucket_count = 0;
    m->entry_count = 0;
}

map_cursor map_iter_(void) { return map_fresh_cursor(); }

const char *map_next_(hash_map *m, map_cursor *cur) { return map_next_impl(m, cur); }

void *map_value_(const map_cursor *cur) { return cur->node == nullptr ? nullptr : cur->node->value; }

}  // extern "C"
