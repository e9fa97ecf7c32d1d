// A small writer of rules whitelist files (versions 3 and 4), made from the
// byte layout in docs/formats.md; shared by the reader's unit tests and the
// rwldump command tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wltest {

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

struct v3_entry {
    std::string name;             // placed at the start of the 4096-byte field
    std::vector<uint32_t> slots;  // at most 32; the rest are 0
};

// Version 3: reserved word, 4096-byte name field, 32 slots of u32.
inline std::string v3_file(const std::vector<v3_entry> &entries) {
    std::string f = le32(3);
    for (const v3_entry &e : entries) {
        std::string rec = le32(0xDEADBEEF);  // reserved word, ignored by the reader
        std::string field = e.name;
        field.resize(4096, '\0');
        rec += field;
        for (uint32_t i = 0; i < 32; i++) rec += le32(i < e.slots.size() ? e.slots[i] : 0);
        EXPECT_EQ(rec.size(), 4228u);
        f += rec;
    }
    return f;
}

struct v4_entry {
    std::string name;  // padded with NULs to field_len
    uint16_t field_len;
    std::vector<uint32_t> items;
};

// Version 4: u16 name length, name field, u8 count, count x u32.
inline std::string v4_file(const std::vector<v4_entry> &entries) {
    std::string f = le32(4);
    for (const v4_entry &e : entries) {
        std::string field = e.name;
        field.resize(e.field_len, '\0');
        f += le16(e.field_len) + field + static_cast<char>(e.items.size());
        for (uint32_t v : e.items) f += le32(v);
    }
    return f;
}

}  // namespace wltest
