// Records of the pattern database file ".rules.v2", read in place from a
// read-only mapping by runtime/pattern_db.cpp and laid out by the tests'
// writer (patterndb/pd_writer, used by make-patterndb and the tests). Byte layout and worked example:
// docs/formats.md, section "Pattern database".
#pragma once

#include <cstddef>
#include <cstdint>

// Format numbers; a change to any of them is a new format version.
constexpr uint64_t PD_MAGIC = 0x3600360036003600ull;  // bytes 00 36 00 36 00 36 00 36
constexpr uint64_t PD_VERSION = 0x700;
constexpr uint64_t PD_NONE = 0;                          // an offset meaning "none"...
constexpr uint64_t PD_NONE_ALT = 0xFFFFFFFFFFFFFFFFull;  // ...and its other spelling
constexpr uint32_t PD_MAX_WORDS = 1024;                  // N at most: an 8 KiB match state on the stack
constexpr size_t PD_DB_ALIGN = 64;                       // Hyperscan databases start at a multiple of this
constexpr size_t PD_MAX_TEXT = 65536;                    // names and descriptions end within this

// Bits of match-state word 0 (and of the function-entry flags) with a fixed meaning.
constexpr uint64_t PD_WRITE_LOG = 0x1;
constexpr uint64_t PD_SCRIPT_RULES = 0x2;
constexpr uint64_t PD_SCAN_BUFFER = 0x4;
constexpr uint64_t PD_SCAN_PARAMS = 0x8;
constexpr uint64_t PD_SCAN_SCRIPT = 0x10;
constexpr uint64_t PD_SCAN_PARAM0 = 0x20;
constexpr uint64_t PD_SCAN_PARAM1 = 0x40;
constexpr uint64_t PD_EXCLUDE_ARGS = 0x80;
constexpr uint64_t PD_EXCLUDE_ARGS_ALT = 0x100;
constexpr uint64_t PD_EXCLUDE_SCRIPT = 0x200;
constexpr uint64_t PD_DOMAIN_BLACKLIST = 0x400;
constexpr uint64_t PD_MAIL = 0x800;
constexpr uint64_t PD_READ_MODE = 0x1000;
constexpr uint64_t PD_INCLUSION = 0x2000;
constexpr uint64_t PD_EXCLUDE_CHECK = 0x4000;
constexpr uint64_t PD_COPIED_FLAGS = PD_SCAN_BUFFER | PD_SCAN_PARAMS | PD_SCAN_SCRIPT;  // 0x1c
constexpr uint64_t PD_ARGS_REQUIRED = 0x7de8;
constexpr uint64_t PD_UPPERCASE_MASK = 0x7de8;  // a fired entry with one of these marks the newest letter
// Function-entry flags of a database that marks calls as the rule walk does
// (PD_MARKS_AS_WALK): the function's list flags, which select the parameter
// tests that upper-case its letter before it enters the queue.
constexpr uint64_t PD_LIST_RCE = 0x8000;      // the RCE database over each parameter (list flag 4)
constexpr uint64_t PD_LIST_DOMAIN = 0x10000;  // the domain-blacklist database over each parameter's domain (list flag 2)
// Header `marks` bits.
constexpr uint32_t PD_MARKS_AS_WALK = 1;  // list flags, the RCE database and the detection entries' `marks` are read
// The scratch list's closing "none" is followed by the offset of one N-word
// bit set per listed database, in list order: every bit that its ids can
// set (an id below the first PCRE-confirmed id sets itself, a later one its
// PCRE entry's bit). The matcher then skips a call's parameter scans when no
// entry that can still fire needs a bit they could set.
constexpr uint32_t PD_SCAN_BITS = 2;
// Bits of the PCRE entries that the RCE database's ids name: an RCE line
// that hits, in "block" or in "log" mode.
constexpr uint32_t PD_RCE_BIT = 15;
constexpr uint32_t PD_RCE_LOG_BIT = 16;
// Detection-entry `marks` bits (read with PD_MARKS_AS_WALK only, in place of
// PD_UPPERCASE_MASK).
constexpr uint32_t PD_FIRE_MARKS = 1;  // a fire upper-cases the newest letter of the queue

constexpr int32_t PD_ACTION_BLOCK = 1;
constexpr int32_t PD_ACTION_NONE = 4;

#pragma pack(push, 1)

// At offset 0 of the file; the list of function entries follows at 96.
struct pd_header {
    uint64_t magic;             // PD_MAGIC
    uint64_t version;           // PD_VERSION
    int32_t signature;          // vorq_get_current_db_sig
    uint32_t words;             // N: 64-bit words of the match state and of every mask
    uint32_t first_pcre_id;     // Hyperscan ids from here on are confirmed by PCRE
    uint32_t marks;             // PD_MARKS_AS_WALK, or 0 (earlier files: not read)
    uint64_t initial_state;     // offset of N words
    uint64_t rce_db;            // with PD_MARKS_AS_WALK: the RCE databases (a list of offsets); else not read
    uint64_t pcre_table;        // offset of pd_pcre_entry offsets, ended by "none"
    uint64_t scratch_list;      // offsets of every Hyperscan database, ended by "none"
    uint64_t exclude_db;        // exclude-list database
    uint64_t domain_db;         // domain-blacklist database
    uint64_t rinit_entry;       // request-init pd_function_entry
    uint64_t mode_entry;        // mode-checked pd_function_entry
    // uint64_t functions[];    // pd_function_entry offsets, ended by "none"
};
static_assert(sizeof(pd_header) == 96);
static_assert(offsetof(pd_header, signature) == 16);
static_assert(offsetof(pd_header, words) == 20);
static_assert(offsetof(pd_header, first_pcre_id) == 24);
static_assert(offsetof(pd_header, marks) == 28);
static_assert(offsetof(pd_header, initial_state) == 32);
static_assert(offsetof(pd_header, rce_db) == 40);
static_assert(offsetof(pd_header, pcre_table) == 48);
static_assert(offsetof(pd_header, scratch_list) == 56);
static_assert(offsetof(pd_header, exclude_db) == 64);
static_assert(offsetof(pd_header, domain_db) == 72);
static_assert(offsetof(pd_header, rinit_entry) == 80);
static_assert(offsetof(pd_header, mode_entry) == 88);
constexpr size_t PD_FUNCTIONS_OFFSET = sizeof(pd_header);

// A Hyperscan id confirmed by PCRE. The pattern is stored compiled: the
// block pcre_compile made (options 0, PCRE's own tables), whose size is its
// header's (PCRE_INFO_SIZE). The loader checks its header as it checks the
// exclude-list pattern, copies it to the heap and runs that copy with the
// library's match limits; the compiled code itself is trusted as far as the
// Hyperscan engines are (see docs/decisions.md).
struct pd_pcre_entry {
    uint32_t bit;        // bit to set when the pattern confirms
    uint32_t reserved;   // padding
    uint64_t study;      // study data: not read, the pattern runs without it
    // unsigned char code[];  // the compiled block, at any alignment
};
static_assert(sizeof(pd_pcre_entry) == 16);
static_assert(offsetof(pd_pcre_entry, study) == 8);
constexpr size_t PD_PCRE_CODE_OFFSET = sizeof(pd_pcre_entry);

// One watched function (or the request-init pseudo-function).
struct pd_function_entry {
    uint64_t name;          // offset of the NUL-terminated function name
    uint8_t letter;         // the function's queue letter; 0 when not watched
    uint8_t padding[7];
    uint64_t flags;         // PD_* bits
    uint64_t buffer_db;     // scanned over the queue buffer (PD_SCAN_BUFFER)
    uint64_t params_db;     // over each parameter (PD_SCAN_PARAMS)
    uint64_t script_db;     // over the current script name (PD_SCAN_SCRIPT)
    uint64_t param0_db;     // over parameter 0 (PD_SCAN_PARAM0)
    uint64_t param1_db;     // over parameter 1 (PD_SCAN_PARAM1)
    // uint64_t entries[];  // clearing entries, "none", detection entries, "none"
};
static_assert(sizeof(pd_function_entry) == 64);
static_assert(offsetof(pd_function_entry, letter) == 8);
static_assert(offsetof(pd_function_entry, flags) == 16);
static_assert(offsetof(pd_function_entry, buffer_db) == 24);
static_assert(offsetof(pd_function_entry, params_db) == 32);
static_assert(offsetof(pd_function_entry, script_db) == 40);
static_assert(offsetof(pd_function_entry, param0_db) == 48);
static_assert(offsetof(pd_function_entry, param1_db) == 56);

// Clears PD_SCRIPT_RULES and its own bit when all bits of its mask are set.
struct pd_clearing_entry {
    int32_t bit;
    uint32_t padding;
    // uint64_t mask[N];
};
static_assert(sizeof(pd_clearing_entry) == 8);

// Fires when all bits of its mask are set (group, level and whitelist permitting).
struct pd_detection_entry {
    int32_t id;             // identifier, also the whitelist key
    int32_t action;         // PD_ACTION_BLOCK or PD_ACTION_NONE
    int32_t level;
    uint32_t marks;         // with PD_MARKS_AS_WALK: PD_FIRE_MARKS or 0; else padding, not read
    uint64_t group;         // offset of its pd_group
    uint64_t description;   // offset of its NUL-terminated description
    // uint64_t mask[N];
};
static_assert(sizeof(pd_detection_entry) == 32);
static_assert(offsetof(pd_detection_entry, action) == 4);
static_assert(offsetof(pd_detection_entry, level) == 8);
static_assert(offsetof(pd_detection_entry, marks) == 12);
static_assert(offsetof(pd_detection_entry, group) == 16);
static_assert(offsetof(pd_detection_entry, description) == 24);

struct pd_group {
    int32_t group_id;
    uint32_t app_id;
    uint32_t enabled;  // 1 enabled
};
static_assert(sizeof(pd_group) == 12);

#pragma pack(pop)

inline bool pd_is_none(uint64_t off) { return off == PD_NONE || off == PD_NONE_ALT; }
