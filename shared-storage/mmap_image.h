// Mmap dump image: a storage area already restored and relocated for one
// fixed address, saved with a 32-byte header so that a reader only maps it.
#pragma once

#include <cstdint>

#include "dumper.h"
#include "image_reader.h"

extern "C" {

// Makes the image `dumpfile` from the storage file `binfile`: the storage is
// restored straight into a shared mapping of the image file. 0 on success,
// -1 when the storage file is refused or the image file cannot be made (a
// partly written image file may remain).
int brp_create_mmap_dump(const char *binfile, const char *dumpfile);

// The same, refusing (-2, nothing left mapped; the image file stays) a
// storage whose restored area `sound` rejects, before the image is written
// back. A null `sound` accepts every area.
int brp_create_checked_mmap_dump(const char *binfile, const char *dumpfile,
                                 bool (*sound)(void *area, const char *binfile));

// Maps the image `dumpfile` at the address it was made for. The area (the
// mapping + 32), with *release set to mmapdumpfile_free; or null when the
// file is not a sound image or the address is not available in this process.
void *brp_restore_mmap_dump(const char *dumpfile, area_free_cb *release);

// Allocation callback for brp_restore_dump_ex: maps `size` + 32 bytes of the
// file named by `arg` (a const char *), writes the header, zeroes the area
// and answers its address; null after printing the failed call (perror).
void *mmapdumpfile_calloc(uint64_t size, void *arg);

// Unmaps the whole image whose area is at `area`, header included.
void mmapdumpfile_free(void *area);

}  // extern "C"

