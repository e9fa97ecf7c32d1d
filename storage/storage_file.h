// Storage file reader: restores a storage file (".rules", ".srule",
// ".slist") at any address. Used by the compiler's checks and by the run-time
// loader; the writer is declared in shared-storage/dumper.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "area_crc.h"
#include "area_unscramble.h"
#include "brp_alloc.h"
#include "installed_file.h"

extern "C" {

typedef void *(*area_alloc_cb)(uint64_t size, void *arg);
typedef void (*area_free_cb)(void *area);

// Offset of the candidate slot's value inside [start, end), or -1. Reads
// `width` (at most 8) bytes little-endian at `slot`.
int64_t get_offset(const void *slot, const void *start, const void *end, int width);

int is_little_endian(void);

// Restores a storage file into memory from `alloc` (released with `release`
// on failure). The relocated area, or null. Prints nothing.
void *brp_restore_dump_ex(const char *path, uint8_t key, area_alloc_cb alloc, void *arg, area_free_cb release);

// Restores into one heap block (every byte of it written by the restore);
// the caller frees it with free().
void *brp_restore_dump(const char *path, uint8_t key);

// One zero-filled heap block of `size` bytes; `arg` is ignored.
void *stateless_calloc(uint64_t size, void *arg);
void *stateless_malloc(uint64_t size, void *arg);

}  // extern "C"


// Why a restore was refused; the public functions only answer null, tests
// and the fuzzer look at the reason.
enum class restore_status {
    ok,
    not_opened,     // the file could not be opened
    not_ours,       // wrong marker
    truncated,      // a header field, the relocation list or the area is cut short
    bad_header,     // zero size or checksum, size out of range
    no_memory,      // the allocation callback refused
    bad_checksum,   // the area does not match its checksum
    bad_area,       // the restored bytes are not an initialised area of that size
    bad_reloc,      // a relocation slot or target lies outside the area
};

// The restore unscrambles, checksums and relocates the area this many bytes
// at a time (a size that stays in a core's cache).
constexpr uint64_t RESTORE_CHUNK = 256 * 1024;

// brp_restore_dump_ex for an installed file: opened as installed_open
// does (regular files only; no link as the last component of a name that
// is `ours`); with a trusted key in force, read whole and restored only
// when its signature verifies. brp_restore_dump_ex is this with a `given`
// name.
void *brp_restore_installed(const char *path, installed_name name, uint8_t key, area_alloc_cb alloc, void *arg,
                            area_free_cb release);

// The restore working on an open stream positioned at the file's first byte.
// `file_size` is the stream's total length. On success *out is the area.
restore_status brp_restore_stream(FILE *f, uint64_t file_size, uint8_t key, area_alloc_cb alloc, void *arg,
                                  area_free_cb release, void **out);

// The same restore from a whole file's `file_size` bytes in memory; gives
// the same result as the stream form (the tests and the fuzzer hold them to it).
restore_status brp_restore_bytes(const unsigned char *file, uint64_t file_size, uint8_t key, area_alloc_cb alloc,
                                 void *arg, area_free_cb release, void **out);
