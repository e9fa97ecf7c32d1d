// Bounds checks shared by every reader of stored bytes (storage files, mmap
// images, the run-time loader's pointer check): one overflow-safe range test
// and one test that a block of memory is a sound initialised area.
#pragma once

#include <cstdint>

#include "records.h"

// "len bytes at off lie inside total", without overflow for any values.
inline bool in_range(uint64_t off, uint64_t len, uint64_t total) { return len <= total && off <= total - len; }

// True when the `size` bytes at `mem` carry an initialised area of exactly
// that size whose own pointers (next search position, pointer table and its
// slots) lie inside it, so that later readers of the header stay in bounds.
inline bool brp_area_header_sane(const unsigned char *mem, uint64_t size) {
    if (size < BRP_CONTROL_SIZE) return false;
    const brp_control *ctl = reinterpret_cast<const brp_control *>(mem);
    if (ctl->magic != BRP_MAGIC || ctl->area_size != size) return false;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(mem);
    const uintptr_t next = reinterpret_cast<uintptr_t>(ctl->next_elem);
    if (next != 0 && (next < lo + BRP_CONTROL_SIZE || !in_range(next - lo, BRP_CHUNK_SIZE, size))) return false;
    const uintptr_t table = reinterpret_cast<uintptr_t>(ctl->pointers_table);
    if (table == 0) return true;
    if (table < lo || table - lo > size) return false;
    return ctl->pointers_count <= (size - (table - lo)) / 8;
}
