// Storage file writer: writes an area with the list of its internal pointers,
// scrambled and checksummed. The reader (restore at any address) is in
// storage/storage_file.h, which this header brings along.
#pragma once

#include <cstdint>

#include "brp_alloc.h"
#include "storage_file.h"

extern "C" {

// Writes the storage file of `area`, finding its pointers by comparing it with
// `copy` (the same storage built at another address). 0 on success (also when
// area is not initialised: no file is made), -1 when the file can't be created.
// The content of `area` is undefined afterwards.
int brp_dump_area(brp_area *area, brp_area *copy, const char *path, uint8_t key);

}  // extern "C"

// The chained-XOR scramble of an area image, in place (inverse: brp_unscramble).
void brp_scramble(unsigned char *p, uint64_t n, uint8_t key);
