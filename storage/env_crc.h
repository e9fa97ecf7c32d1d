// 8-bit checksum that places a request environment variable's name in the
// 256-slot environment table of a storage; shared by the compiler, which
// builds the table, and the run-time library, which looks names up in it.
#pragma once

#include <cstdint>

extern "C" {

// CRC-8 of a NUL-terminated text: polynomial 0x31 (x^8 + x^5 + x^4 + 1),
// initial value 0xFF, most significant bit first, no reflection, no final
// XOR. "123456789" gives 0xF7. Changing any parameter moves every name to
// another slot and makes existing storages unreadable by the run time.
uint8_t vorq_env_gencrc(const char *name);

}  // extern "C"
