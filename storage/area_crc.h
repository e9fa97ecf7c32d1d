// The storage file's checksum, shared by the writer (shared-storage/dumper.cpp)
// and the reader (storage_file.cpp): one public entry that picks the fastest
// form this processor can run, and the forms themselves for the tests.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// CRC-32, polynomial 0x04C11DB7, MSB first, no reflection, initial value
// `crc` (0 for a storage file), no final XOR. "abc" from 0 gives 0x2C17398C.
// `len` <= 0 gives `crc` unchanged. Changing any parameter makes every
// existing storage file fail its check.
uint32_t vorq_crc32(const void *data, int32_t len, uint32_t crc);

}  // extern "C"

// The same CRC one byte at a time from the 256-entry table: the definition
// the faster forms are tested against.
uint32_t brp_crc32_bytewise(uint32_t crc, const unsigned char *p, size_t n);

// Table-driven form (slicing by 8, four streams combined on large blocks):
// runs on any processor, and is what vorq_crc32 uses without the fold.
uint32_t brp_crc32_table(uint32_t crc, const unsigned char *p, size_t n);

// True when this processor can run brp_crc32_fold (x86-64 with carry-less
// multiply and SSSE3); decided once.
bool brp_crc32_fold_available();

// Carry-less-multiplication fold; only to be called when
// brp_crc32_fold_available(). Same results as brp_crc32_bytewise.
uint32_t brp_crc32_fold(uint32_t crc, const unsigned char *p, size_t n);

// The same fold four blocks per instruction (VPCLMULQDQ with AVX-512); true
// when the processor has it, decided once.
bool brp_crc32_fold_wide_available();

// Only to be called when brp_crc32_fold_wide_available().
uint32_t brp_crc32_fold_wide(uint32_t crc, const unsigned char *p, size_t n);
