// Rules whitelist files: the reader (versions 3 and 4) into a heap map, the
// YAML dump that `rwldump` prints, and the per-rule lookup of the run time.
// The byte layout is in docs/formats.md, section "Rules whitelist files".
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"
#include "vorq.h"


// Format numbers. A version-3 entry is fixed-size; its 32-slot array must
// stay at a multiple of 4 inside the entry for the padding verdict to hold.
constexpr uint32_t WL_API_VER_3 = 3;
constexpr uint32_t WL_API_VER_4 = 4;
constexpr size_t WL_HEADER_SIZE = 4;            // the API version word
constexpr size_t WL_V3_ENTRY_SIZE = 4228;       // one `wl_entry_v3`
constexpr size_t WL_V3_NAME_OFFSET = 4;         // after the reserved word
constexpr size_t WL_V3_NAME_SIZE = 4096;        // NUL-terminated inside the field
constexpr size_t WL_V3_SLOTS_OFFSET = 4100;     // 32 x u32
constexpr uint32_t WL_V3_SLOT_COUNT = 32;
constexpr uint32_t WL_STATIC_BUFFER_SIZE = 100000;
static_assert(WL_V3_NAME_OFFSET + WL_V3_NAME_SIZE == WL_V3_SLOTS_OFFSET);
static_assert(WL_V3_SLOTS_OFFSET + 4 * WL_V3_SLOT_COUNT == WL_V3_ENTRY_SIZE);
static_assert(WL_V3_SLOTS_OFFSET % 4 == 0 && WL_V3_ENTRY_SIZE % 4 == 0);

extern "C" {

// Process-wide reader state (one instance per process, no lock).
// wl_buffer: bytes of the file read last; the static area of
// WL_STATIC_BUFFER_SIZE bytes or a heap block of wl_buffer_size bytes.
extern unsigned char *wl_buffer;
extern uint32_t wl_buffer_size;
// API version of the file read last (initially 3); decides how stored entry
// pointers are read: version 3 -> 32-slot array, version 4 -> count byte.
extern uint32_t wl_api_ver;
// The all-scripts entry and the current script's entry, or null. Both point
// into wl_buffer; every read that changes the buffer clears both.
extern const unsigned char *wl_global_entry;
extern const unsigned char *wl_current_entry;

// Texts for the host module (exported by the library, declared in vorq.h);
// the reader never prints them.
VORQ_API extern const char *const STR_WL_INCOMPATIBLE;
VORQ_API extern const char *const STR_WL_CORRUPTED;

// Reads the file at `path` into `map` with no output.
void vorq_read_whitelist_from_file(typed_map *map, const char *path);

// Reads the file at `path` into `map` (name -> 8-byte pointer into
// wl_buffer); when `fd` >= 0 writes the YAML dump to it while reading.
// Returns the result of fclose, or 0 when the file could not be opened.
int vorq_read_whitelist_from_file2(typed_map *map, const char *path, int fd);

// Empties and releases `map` and clears wl_global_entry; nothing when `map`
// is null or its 32-byte record is all zero. wl_buffer and wl_current_entry
// are left alone.
void vorq_free_rules_whitelist(typed_map *map);

// Returns wl_buffer to the static area when it is a heap block.
void vorq_free_wl_buffer(void);

// 1 when rule `rule_id` is whitelisted for the current script (wl_current_entry)
// or for every script (wl_global_entry), else 0.
int vorq_is_file_white_listed(uint32_t rule_id);

// qsort/bsearch comparison of two u32 identifiers at any address, in
// descending order: 1 when *a < *b, -1 when *a > *b, 0 when equal.
int vorq_wl_item_comp(const void *a, const void *b);

// Parsers of a buffer of `size` bytes holding a whole file (the version word
// included). They store into `map` and dump to `fd` when it is >= 0.
void vorq_parse_whitelist_data_ver3(unsigned char *buf, uint32_t size, typed_map *map, int fd);
void vorq_parse_whitelist_data_ver4(unsigned char *buf, uint32_t size, typed_map *map, int fd);

// Writes one entry to `fd` (nothing when `fd` < 0): "[]" when `empty`, else
// the alignment comment of `items` and one line per item in file order, items
// equal to 0 skipped unless `print_zeros`. `name` is a NUL-terminated key.
void vorq_dump_rules(int fd, int empty, const char *name, const void *items, uint32_t count, int print_zeros);

}  // extern "C"

// Allocation of the heap buffer; tests replace it to make it fail.
using wl_alloc_fn = void *(*)(size_t);
extern wl_alloc_fn wl_buffer_alloc;

// The reader's state behind one loaded whitelist (the bytes its map points
// into), kept apart from the reader's globals so that a load can read a new
// whitelist beside the one in use and exchange the two. A zero record holds
// nothing; `buffer` is a heap block, null, or (only when it came from the
// globals) the static area.
struct wl_state {
    unsigned char *buffer = nullptr;
    uint32_t buffer_size = 0;
    uint32_t api_ver = WL_API_VER_3;
    const unsigned char *global_entry = nullptr;
};

// Reads the file at `path` into `map` and into *out (a zero record: the
// bytes go to a heap block of their own); the reader's globals, the current
// script's entry included, are as they were afterwards.
void vorq_read_whitelist_aside(typed_map *map, const char *path, wl_state *out);
// Exchanges the reader's globals with *other; the current script's entry is
// cleared (it pointed into the bytes that leave; see
// vorq_rebind_current_script).
void vorq_exchange_whitelist(wl_state *other);
// Frees the buffer of a state that is not in use (never the static area)
// and zeroes the record.
void vorq_release_whitelist_state(wl_state *s);
