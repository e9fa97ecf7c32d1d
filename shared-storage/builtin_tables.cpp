// Built-in tables of a storage: the old-format numbers, the table that leads
// from a function letter back to a function name, and the environment table.
#include "builtin_tables.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "brp_map.h"
#include "env_crc.h"
#include "messages.h"

namespace {

// Fills a storage's built-in lookup tables from constant arrays, and can check one of them
// afterwards. One function stages each old-format number in its map and stores it under its name,
// then walks the finished function dictionary to link each descriptor letter back to a function
// name. The other derives a slot from a name's checksum and either writes a copy of the name there
// or compares what the slot holds. Copies and map entries take their memory from the caller's
// area, and a failed step goes to fatal().
struct old_format_entry {
    bool used;         // false ends the table
    // Null only in the end row, so `used` has to be tested before the name is read.
    const char *name;  // at most 511 characters
    // Widened to four bytes when stored in the map; 255, the number of "NoCommand", is the largest
    // that fits here.
    uint8_t number;    // old-format number
};

// In this order: names that stand twice ("exec", "mail") keep the number of
// their later row, since entering a present name replaces its value.
constexpr std::array<old_format_entry, 60> old_format_table{{
    {true, "Reserved", 0},
    {true, "AnyOp", 1},
    {true, "BAD", 2},
    {true, "file_get_contents", 3},
    {true, "file_put_contents", 4},
    {true, "curl_exec", 5},
    {true, "fopen", 6},
    {true, "fwrite", 7},
    {true, "mysql_query", 8},
    {true, "mail", 9},
    {true, "include", 10},
    {true, "include_once", 11},
    {true, "require", 12},
    {true, "require_once", 13},
    {true, "curl_init", 14},
    {true, "symlink", 15},
    {true, "socket_connect", 16},
    {true, "register_shutdown_function", 17},
    {true, "register_tick_function", 18},
    {true, "base64_decode", 19},
    {true, "str_rot13", 20},
    {true, "str_replace", 21},
    {true, "gzinflate", 22},
    {true, "assert", 23},
    {true, "exec", 24},
    {true, "passthru", 25},
    {true, "gzdeflate", 26},
    {true, "system", 27},
    {true, "shell_exec", 28},
    {true, "proc_open", 29},
    {true, "popen", 30},
    {true, "curl_multi_exec", 31},
    {true, "parse_ini_file", 32},
    {true, "show_source", 33},
    {true, "eval", 34},
    {true, "pcntl_exec", 35},
    {true, "NoCommand", 255},
    {true, "BadRCE", 36},
    {true, "BadSuspicious", 37},
    {true, "BadUrl", 38},
    {true, "rawurldecode", 39},
    {true, "preg_replace", 40},
    {true, "trim", 41},
    {true, "create_function", 42},
    {true, "call_user_func", 43},
    {true, "set_exception_handler", 44},
    {true, "openssl_decrypt", 45},
    {true, "strrev", 46},
    {true, "obf_ops", 48},
    {true, "string_ops", 49},
    {true, "exec", 50},
    {true, "file", 51},
    {true, "url", 52},
    {true, "mail", 53},
    {true, "fsockopen", 54},
    {true, "stream_socket_client", 55},
    {true, "pfsockopen", 56},
    {true, "gzuncompress", 47},
    {true, "move_uploaded_file", 57},
    {false, nullptr, 0},
}};

// An unused row in the middle would end the fill loop early and silently drop the names after it,
// so it is rejected at compile time.
constexpr bool old_format_table_well_formed() {
    // Stops one short of the end: with 60 rows, i runs from 0 to 58 and the end row's null name is
    // never measured.
    for (size_t i = 0; i + 1 < old_format_table.size(); ++i)
        if (!old_format_table[i].used || std::string_view(old_format_table[i].name).size() > 511) return false;
    return !old_format_table.back().used;
}
static_assert(old_format_table_well_formed(), "59 used rows of at most 511 characters, then the end row");

// Request environment variables kept in the environment table, in this
// order; their 21 checksums are distinct.
constexpr std::array<const char *, 22> env_names{
    "REQUEST_METHOD",   "PHPE_REQUEST_METHOD", "QUERY_STRING",    "DOCUMENT_ROOT",      "PHPE_DOCUMENT_ROOT",
    "SERVER_NAME",      "PHPE_SERVER_NAME",    "SCRIPT_NAME",     "SCRIPT_FILENAME",    "REQUEST_SCHEME",
    "PHPE_REQUEST_SCHEME", "SERVER_PORT",      "PHPE_REQUEST_URI", "REMOTE_ADDR",       "REQUEST_URI",
    "SCRIPT_URI",       "PHPE_SCRIPT_URI",     "HTTP_JENKINS_JOB", "HTTP_TEST_SUITE",   "HTTP_REPEATER_HASH",
    "HTTP_HOST",        nullptr,
};


// Slots lie back to back, so index 3 starts at byte 24 with 8-byte pointers. The result is a byte
// address, to be read and written through brp_load_ptr and brp_store_ptr.
unsigned char *env_slot(void *table, uint8_t index) {
    return static_cast<unsigned char *>(table) + static_cast<size_t>(index) * sizeof(char *);
}

}  // namespace

// The second pass overwrites the `found` fields of `func_dict` and `old_convert_map`, so an
// earlier lookup result kept there is lost.
void make_old_format(typed_map *old_format_map, typed_map *old_convert_map, typed_map *func_dict, brp_area *area) {
    for (const old_format_entry &e : old_format_table) {
        if (!e.used) break;
        brp_store_u32(staged(old_format_map), e.number);
        if (brp_map_set_(tmap(old_format_map), e.name, staged(old_format_map), 4, area) != 0)
            fatal("[0118] Something wrong on old format creation\n");
    }

    map_cursor cursor = brp_map_iter_(nullptr);
    while (const char *name = brp_map_next_(tmap(func_dict), &cursor, area)) {
        // The descriptor is read by a lookup, which keeps it in `found`.
        func_dict->found = brp_map_get_(tmap(func_dict), name, area);
        // The first byte of the descriptor is the function letter; with a terminator added it
        // becomes the one-letter key.
        const char *descriptor = static_cast<const char *>(func_dict->found);
        const char letter[2] = {descriptor[0], '\0'};
        old_convert_map->found = brp_map_get_(tmap(old_convert_map), letter, area);
        if (old_convert_map->found != nullptr) continue;  // the first function of a letter wins
        // The length counts the terminator, so the stored value reads back as a C string: "eval"
        // takes 5 bytes.
        if (brp_map_set_(tmap(old_convert_map), letter, name, static_cast<int32_t>(strlen(name) + 1), area) != 0)
            fatal("[0119] Something wrong on old convert table\n");
    }
}

void vorq_make_env_table(brp_area *area, void *env_table, int mode) {
    // Clearing comes first because the fill below takes any non-null slot for a collision.
    if (mode == 0)
        for (int i = 0; i < ENV_TABLE_SLOTS; ++i) brp_store_ptr(env_slot(env_table, static_cast<uint8_t>(i)), nullptr);

    for (const char *name : env_names) {
        if (name == nullptr) break;
        // Both modes derive the slot the same way, so a check looks exactly where the fill wrote.
        unsigned char *slot = env_slot(env_table, vorq_env_gencrc(name));
        const char *held = static_cast<const char *>(brp_load_ptr(slot));
        if (mode == 0) {
            // After the clearing, a held name can only come from an earlier turn of this loop: two
            // names share a checksum, and storing the second would lose the first.
            if (held != nullptr) fatal("[0122] Something wrong on env table generation %s with %s\n", name, held);
            char *copy = brp_strdup(area, name);
            if (copy == nullptr) fatal("[0123] Something wrong with mem alloc for env table for string %s\n", name);
            brp_store_ptr(slot, copy);
        } else {
            if (held == nullptr) fatal("[0120] Something wrong on env table test can't find %s\n", name);
            // Compares the text, not the addresses, since the slot points to a copy and not to the
            // literal.
            if (strcmp(held, name) != 0) fatal("[0121] Something wrong on env table test wrong value %s=>%s\n", name, held);
        }
    }
}
