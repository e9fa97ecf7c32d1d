// 8-bit checksum of environment variable names: the slot of a name in the
// environment table of a storage.
#include "env_crc.h"

namespace {
constexpr uint8_t env_crc_poly = 0x31;
constexpr uint8_t env_crc_init = 0xFF;
}  // namespace

uint8_t vorq_env_gencrc(const char *name) {
    uint8_t crc = env_crc_init;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        crc ^= *p;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ env_crc_poly) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}
