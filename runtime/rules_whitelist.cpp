// Rules whitelist files: reads a version-3 or version-4 file into wl_buffer,
// stores name -> entry pointer in a heap map, dumps it as YAML on request,
// and answers whether a rule is whitelisted for the current script.
#include "rules_whitelist.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "installed_file.h"
#include "installed_trust.h"

namespace {

// The buffer's home until a file of at least its size is read. Aligned like
// a heap block so that the padding verdict depends on the file only.
alignas(16) unsigned char wl_static_area[WL_STATIC_BUFFER_SIZE];

bool wl_buffer_is_heap() { return wl_buffer != wl_static_area; }

// True when the `field_size` bytes at `field` hold a NUL, so the name can be
// used as a C string without reading past its field.
bool wl_name_terminated(const unsigned char *field, size_t field_size) {
    return std::memchr(field, 0, field_size) != nullptr;
}

bool wl_any_nonzero(const unsigned char *items, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        if (brp_load_u32(items + 4 * static_cast<size_t>(i)) != 0) return true;
    return false;
}

void wl_sort(unsigned char *items, uint32_t count) { std::qsort(items, count, 4, vorq_wl_item_comp); }

bool wl_search(const unsigned char *items, uint32_t count, uint32_t rule_id) {
    return std::bsearch(&rule_id, items, count, 4, vorq_wl_item_comp) != nullptr;
}

// Stores one entry: the first nonempty empty-named entry of a read becomes the
// all-scripts entry (its items sorted, not in the map); any other entry goes
// into the map, sorted when nonempty. `entry` is what the map value points at.
void wl_store(typed_map *map, const char *name, const unsigned char *entry, unsigned char *items, uint32_t count,
              bool nonempty) {
    if (name[0] == '\0' && nonempty && wl_global_entry == nullptr) {
        wl_global_entry = entry;
        wl_sort(items, count);
        return;
    }
    if (nonempty) wl_sort(items, count);
    // A failed insertion leaves the entry out, as the format allows.
    map_set_(tmap(map), name, &entry, static_cast<int32_t>(sizeof entry));
}

void wl_write(int fd, const char *text) {
    if (fd >= 0) dprintf(fd, "%s", text);
}

}  // namespace

wl_alloc_fn wl_buffer_alloc = std::malloc;

extern "C" {

unsigned char *wl_buffer = wl_static_area;
uint32_t wl_buffer_size = WL_STATIC_BUFFER_SIZE;
uint32_t wl_api_ver = WL_API_VER_3;
const unsigned char *wl_global_entry = nullptr;
const unsigned char *wl_current_entry = nullptr;

const char *const STR_WL_INCOMPATIBLE = "error: incompatible rules whitelist file %lu\n";
const char *const STR_WL_CORRUPTED = "warning: rules whitelist file might be corrupted\n";

int vorq_wl_item_comp(const void *a, const void *b) {
    const uint32_t x = brp_load_u32(a);
    const uint32_t y = brp_load_u32(b);
    if (x < y) return 1;
    if (x > y) return -1;
    return 0;
}

void vorq_dump_rules(int fd, int empty, const char *name, const void *items, uint32_t count, int print_zeros) {
    if (fd < 0) return;
    if (empty) {
        dprintf(fd, "\"%s\": []\n", name);
        return;
    }
    dprintf(fd, "\"%s\":\n", name);
    if (reinterpret_cast<uintptr_t>(items) % 4 == 0)
        dprintf(fd, "# rules padding ok [%p]\n", items);
    else
        dprintf(fd, "# rules bad padding warning [%p]\n", items);
    const auto *p = static_cast<const unsigned char *>(items);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t v = brp_load_u32(p + 4 * static_cast<size_t>(i));
        if (v != 0 || print_zeros) dprintf(fd, "- %u\n", v);
    }
}

// Version 3: the body must be a whole number of fixed-size entries, else
// nothing of the file is read. An entry whose name fills its field without a
// NUL is skipped (neither dumped nor stored).
void vorq_parse_whitelist_data_ver3(unsigned char *buf, uint32_t size, typed_map *map, int fd) {
    if (size < WL_HEADER_SIZE) return;
    const size_t body = size - WL_HEADER_SIZE;
    if (body % WL_V3_ENTRY_SIZE != 0) return;
    const size_t entries = body / WL_V3_ENTRY_SIZE;
    for (size_t i = 0; i < entries; i++) {
        unsigned char *e = buf + WL_HEADER_SIZE + i * WL_V3_ENTRY_SIZE;
        const unsigned char *name_field = e + WL_V3_NAME_OFFSET;
        if (!wl_name_terminated(name_field, WL_V3_NAME_SIZE)) continue;
        const char *name = reinterpret_cast<const char *>(name_field);
        unsigned char *slots = e + WL_V3_SLOTS_OFFSET;
        const bool nonempty = wl_any_nonzero(slots, WL_V3_SLOT_COUNT);
        vorq_dump_rules(fd, !nonempty, name, slots, WL_V3_SLOT_COUNT, 0);
        wl_store(map, name, slots, slots, WL_V3_SLOT_COUNT, nonempty);
    }
}

// Version 4: packed entries (u16 name length, name, u8 count, count x u32).
// Every step checks the bytes left before it reads; the first entry that does
// not fit ends the walk and keeps what came before. An entry whose declared
// name holds no NUL is skipped; the walk goes on after it.
void vorq_parse_whitelist_data_ver4(unsigned char *buf, uint32_t size, typed_map *map, int fd) {
    size_t pos = WL_HEADER_SIZE;
    while (pos <= size && size - pos >= 2) {
        const uint16_t name_len = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] << 8));
        pos += 2;
        if (pos >= size) return;
        const unsigned char *name_field = buf + pos;
        if (name_len >= size - pos) return;  // the name reaches the end
        pos += name_len;
        unsigned char *count_byte = buf + pos;
        const uint32_t count = *count_byte;
        pos += 1;
        if (pos >= size) return;  // a count byte that ends the file is not read
        unsigned char *items = buf + pos;
        if (4 * static_cast<size_t>(count) > size - pos) return;
        pos += 4 * static_cast<size_t>(count);
        if (wl_name_terminated(name_field, name_len)) {
            const char *name = reinterpret_cast<const char *>(name_field);
            const bool nonempty = wl_any_nonzero(items, count);
            vorq_dump_rules(fd, count == 0, name, items, count, 1);
            wl_store(map, name, count_byte, items, count, nonempty);
        }
        if (pos == size) return;
    }
}

void vorq_read_whitelist_from_file(typed_map *map, const char *path) { vorq_read_whitelist_from_file2(map, path, -1); }

int vorq_read_whitelist_from_file2(typed_map *map, const char *path, int fd) {
    FILE *f = installed_fopen(path, installed_name::given);
    if (f == nullptr) return 0;
    wl_write(fd, "---\n");
    // The size of the file that was opened, not of whatever the path names now.
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return std::fclose(f);
    // A file that cannot be addressed with a 32-bit size is not read.
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) <= UINT32_MAX) {
        const auto size = static_cast<uint32_t>(st.st_size);
        bool have_buffer = true;
        if (size >= wl_buffer_size) {
            // Allocate before releasing: on failure the old buffer, and every
            // pointer into it, stays as it was and nothing is loaded.
            auto *block = static_cast<unsigned char *>(wl_buffer_alloc(size));
            if (block == nullptr) {
                have_buffer = false;
            } else {
                wl_global_entry = nullptr;
                wl_current_entry = nullptr;
                if (wl_buffer_is_heap()) std::free(wl_buffer);
                wl_buffer = block;
                wl_buffer_size = size;
            }
        }
        if (have_buffer) {
            // The bytes under both entry pointers are about to change.
            wl_global_entry = nullptr;
            wl_current_entry = nullptr;
            const size_t got = std::fread(wl_buffer, 1, size, f);
            // A short read (the file shrank under us), a file too short for
            // its version word and, with a trusted key, one whose signature
            // does not verify over the bytes read load nothing and keep
            // wl_api_ver.
            if (got == size && size >= WL_HEADER_SIZE &&
                installed_verify(path, installed_name::given, wl_buffer, size) == signature_status::ok) {
                wl_api_ver = brp_load_u32(wl_buffer);
                if (fd >= 0) dprintf(fd, "# API_VER: %u\n", wl_api_ver);
                if (wl_api_ver == WL_API_VER_3)
                    vorq_parse_whitelist_data_ver3(wl_buffer, size, map, fd);
                else if (wl_api_ver == WL_API_VER_4)
                    vorq_parse_whitelist_data_ver4(wl_buffer, size, map, fd);
            }
        }
    }
    wl_write(fd, "...\n");
    return std::fclose(f);
}

void vorq_free_rules_whitelist(typed_map *map) {
    if (map == nullptr) return;
    static const unsigned char zero[sizeof(typed_map)] = {};
    if (std::memcmp(map, zero, sizeof zero) == 0) return;
    // Releasing every node at once leaves the same empty map as removing the
    // keys one by one, without a list of keys to allocate.
    map_deinit_(tmap(map));
    wl_global_entry = nullptr;
    std::memset(static_cast<void *>(map), 0, sizeof(typed_map));
}

void vorq_free_wl_buffer(void) {
    if (!wl_buffer_is_heap()) return;
    std::free(wl_buffer);
    wl_buffer = wl_static_area;
    wl_buffer_size = WL_STATIC_BUFFER_SIZE;
}

int vorq_is_file_white_listed(uint32_t rule_id) {
    if (wl_current_entry != nullptr) {
        if (wl_api_ver == WL_API_VER_3) {
            // Sorted descending: a first slot of 0 means every slot is 0.
            if (brp_load_u32(wl_current_entry) == 0) return 1;
            if (wl_search(wl_current_entry, WL_V3_SLOT_COUNT, rule_id)) return 1;
        } else if (wl_api_ver == WL_API_VER_4 && wl_current_entry[0] != 0) {
            const unsigned char *items = wl_current_entry + 1;
            if (brp_load_u32(items) == 0) return 1;
            if (wl_search(items, wl_current_entry[0], rule_id)) return 1;
        }
    }
    if (wl_global_entry != nullptr) {
        if (wl_api_ver == WL_API_VER_3) {
            if (wl_search(wl_global_entry, WL_V3_SLOT_COUNT, rule_id)) return 1;
        } else if (wl_api_ver == WL_API_VER_4 && wl_global_entry[0] != 0) {
            if (wl_search(wl_global_entry + 1, wl_global_entry[0], rule_id)) return 1;
        }
    }
    return 0;
}

}  // extern "C"

void vorq_read_whitelist_aside(typed_map *map, const char *path, wl_state *out) {
    const wl_state in_use{wl_buffer, wl_buffer_size, wl_api_ver, wl_global_entry};
    const unsigned char *current = wl_current_entry;
    wl_buffer = out->buffer;
    wl_buffer_size = out->buffer_size;
    wl_api_ver = out->api_ver;
    wl_global_entry = out->global_entry;
    wl_current_entry = nullptr;
    vorq_read_whitelist_from_file(map, path);
    *out = wl_state{wl_buffer, wl_buffer_size, wl_api_ver, wl_global_entry};
    wl_buffer = in_use.buffer;
    wl_buffer_size = in_use.buffer_size;
    wl_api_ver = in_use.api_ver;
    wl_global_entry = in_use.global_entry;
    wl_current_entry = current;
}

void vorq_exchange_whitelist(wl_state *other) {
    const wl_state in_use{wl_buffer, wl_buffer_size, wl_api_ver, wl_global_entry};
    wl_buffer = other->buffer;
    wl_buffer_size = other->buffer_size;
    wl_api_ver = other->api_ver;
    wl_global_entry = other->global_entry;
    wl_current_entry = nullptr;
    *other = in_use;
}

void vorq_release_whitelist_state(wl_state *s) {
    if (s->buffer != nullptr && s->buffer != wl_static_area) std::free(s->buffer);
    *s = wl_state{};
}
