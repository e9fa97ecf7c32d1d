// On-disk records of a compiled storage: the bytes that a storage file carries
// and that the compiler writes and the run-time library reads in place.
// This header is the single source of truth for their layout; see docs/formats.md.
#pragma once

#include <cstddef>
#include <cstdint>

// Every record here is packed (alignment 1): allocations inside an area are not
// aligned, so a pointer to a packed record is valid at any address of an area.
#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Region allocator
// ---------------------------------------------------------------------------

// Control header at offset 0 of every area. Written by brp_malloc_init_1 and
// every allocation; read in place by every reader of a restored area.
struct brp_control {
    uint32_t alloc_alg;        // allocation algorithm; 0 is the only one
    uint32_t magic;            // BRP_MAGIC once initialised
    uint64_t area_size;        // size of the whole area, header included
    unsigned char *next_elem;  // chunk header where the next search starts; null before the first allocation
    unsigned char *pointers_table;  // pointer table (a chunk of this area), or null
    uint64_t requested_total;  // sum of the byte counts of all requests ever made
    uint64_t request_count;    // number of requests ever made
    uint64_t pointers_count;   // number of slots in the pointer table
};
static_assert(sizeof(brp_control) == 56);
static_assert(offsetof(brp_control, alloc_alg) == 0);
static_assert(offsetof(brp_control, magic) == 4);
static_assert(offsetof(brp_control, area_size) == 8);
static_assert(offsetof(brp_control, next_elem) == 16);
static_assert(offsetof(brp_control, pointers_table) == 24);
static_assert(offsetof(brp_control, requested_total) == 32);
static_assert(offsetof(brp_control, request_count) == 40);
static_assert(offsetof(brp_control, pointers_count) == 48);

// Header in front of every allocation; the caller's pointer is 11 bytes after it.
struct brp_chunk {
    char sign[2];      // 'B', 'R'
    uint64_t size;     // data bytes that follow the header
    char status;       // BRP_USED or BRP_FREE
};
static_assert(sizeof(brp_chunk) == 11);
static_assert(offsetof(brp_chunk, sign) == 0);
static_assert(offsetof(brp_chunk, size) == 2);
static_assert(offsetof(brp_chunk, status) == 10);

constexpr uint32_t BRP_MAGIC = 12345;
constexpr uint64_t BRP_CONTROL_SIZE = sizeof(brp_control);       // first chunk header offset
constexpr uint64_t BRP_CHUNK_SIZE = sizeof(brp_chunk);
constexpr uint64_t BRP_FIRST_DATA = BRP_CONTROL_SIZE + BRP_CHUNK_SIZE;  // 67
constexpr uint64_t BRP_MIN_AREA = BRP_FIRST_DATA + 1;                   // 68
constexpr char BRP_USED = 'U';
constexpr char BRP_FREE = 'F';

// ---------------------------------------------------------------------------
// String-keyed maps (both families share these layouts)
// ---------------------------------------------------------------------------

struct hash_node;

// The map proper. A zero-filled record is a valid empty map.
struct hash_map {
    hash_node **bucket_table;  // bucket_count node addresses, or null
    uint32_t bucket_count;     // 0 or a power of two
    uint32_t entry_count;
};
static_assert(sizeof(hash_map) == 16);
static_assert(offsetof(hash_map, bucket_table) == 0);
static_assert(offsetof(hash_map, bucket_count) == 8);
static_assert(offsetof(hash_map, entry_count) == 12);

// The map record that other records embed (32 bytes).
struct typed_map {
    hash_map map;      // the map
    void *found;       // callers keep the result of their last lookup here
    uint64_t staged;   // callers copy a value here and pass its address to set
};
static_assert(sizeof(typed_map) == 32);
static_assert(offsetof(typed_map, map) == 0);
static_assert(offsetof(typed_map, found) == 16);
static_assert(offsetof(typed_map, staged) == 24);

// One entry: node, key and value in a single allocation. The key starts at
// offset 24, the value after the key rounded up to a multiple of 8.
struct hash_node {
    uint32_t hash;       // hash of the key
    uint32_t reserved;   // not written
    void *value;         // address of the value bytes inside this node
    hash_node *next;     // next node of the same bucket
    char key[];          // key with its NUL, then the value bytes
};
static_assert(sizeof(hash_node) == 24);
static_assert(offsetof(hash_node, hash) == 0);
static_assert(offsetof(hash_node, value) == 8);
static_assert(offsetof(hash_node, next) == 16);
static_assert(offsetof(hash_node, key) == 24);

// ---------------------------------------------------------------------------
// Reverse-ordered string set
// ---------------------------------------------------------------------------

// Sorted array of reversed strings (24 bytes), embedded in storage records.
struct rev_ordered_set {
    unsigned char *items;  // capacity string addresses (unaligned array)
    uint32_t count;        // entries in use
    uint32_t capacity;     // fixed at creation
    void *area;            // area holding the array and strings, or null for the heap
};
static_assert(sizeof(rev_ordered_set) == 24);
static_assert(offsetof(rev_ordered_set, items) == 0);
static_assert(offsetof(rev_ordered_set, count) == 8);
static_assert(offsetof(rev_ordered_set, capacity) == 12);
static_assert(offsetof(rev_ordered_set, area) == 16);

// ---------------------------------------------------------------------------
// Storage file
// ---------------------------------------------------------------------------

// Header of a storage file (".rules", ".srule", ".slist"), 21 bytes,
// followed by reloc_count reloc_entry records and the scrambled area.
struct storage_file_header {
    uint8_t format_marker;  // STORAGE_FORMAT_MARKER
    uint64_t area_size;     // bytes of the area image; never 0
    uint32_t area_crc;      // vorq_crc32 of the plain area; never 0
    uint64_t reloc_count;   // relocation entries that follow
};
static_assert(sizeof(storage_file_header) == 21);
static_assert(offsetof(storage_file_header, format_marker) == 0);
static_assert(offsetof(storage_file_header, area_size) == 1);
static_assert(offsetof(storage_file_header, area_crc) == 9);
static_assert(offsetof(storage_file_header, reloc_count) == 13);

// One stored pointer: the slot at slot_offset holds area start + target_offset.
struct reloc_entry {
    uint64_t slot_offset;
    uint64_t target_offset;
};
static_assert(sizeof(reloc_entry) == 16);
static_assert(offsetof(reloc_entry, slot_offset) == 0);
static_assert(offsetof(reloc_entry, target_offset) == 8);

constexpr uint8_t STORAGE_FORMAT_MARKER = 28;
// Key of the chained-XOR scramble. Every writer and reader of storage files
// passes this one value; changing it makes every existing file unreadable.
constexpr uint8_t dump_key = 0x5A;

// ---------------------------------------------------------------------------
// Mmap dump image
// ---------------------------------------------------------------------------

// Header of an mmap dump image, 32 bytes, followed by the restored and
// relocated area (data_size bytes). Written by brp_create_mmap_dump through
// mmapdumpfile_calloc; read by brp_restore_mmap_dump, which maps the file at
// mmap_ptr so that the area's absolute pointers hold. The file is exactly
// data_offset + data_size bytes; there is no checksum.
struct mmap_dump_header {
    uint32_t magic;        // MMAP_DUMP_MAGIC
    uint32_t reserved0;    // never written (zero in a new file); ignored
    uint64_t mmap_ptr;     // address of the mapping when the image was made; never 0
    uint64_t data_offset;  // MMAP_DUMP_DATA_OFFSET
    uint64_t data_size;    // bytes of the area
};
static_assert(sizeof(mmap_dump_header) == 32);
static_assert(offsetof(mmap_dump_header, magic) == 0);
static_assert(offsetof(mmap_dump_header, reserved0) == 4);
static_assert(offsetof(mmap_dump_header, mmap_ptr) == 8);
static_assert(offsetof(mmap_dump_header, data_offset) == 16);
static_assert(offsetof(mmap_dump_header, data_size) == 24);

constexpr uint32_t MMAP_DUMP_MAGIC = 28;
// The area follows the header directly; a reader refuses any other offset.
constexpr uint64_t MMAP_DUMP_DATA_OFFSET = sizeof(mmap_dump_header);

// ---------------------------------------------------------------------------
// Compiled list files
// ---------------------------------------------------------------------------

// One line of "rce_patterns_list" (56 bytes, zero-filled at allocation),
// chained in file order from global_data::rce_patterns. Written by the list
// reader; the run time runs every record with rc 1 against captured
// parameters (the compiled pattern and study block are PCRE's own form).
struct rce_pattern {
    char *pattern;          // pattern text, NUL-terminated, in the area
    unsigned char *code;    // copy of the compiled pattern, or null
    uint64_t code_size;     // bytes of that copy
    unsigned char *study;   // copy of the study block, or null
    uint64_t study_size;    // bytes of that copy; 0 when the study gave none
    int32_t rc;             // 1 compiled and both copies stored, -1 otherwise
    int32_t log;            // 1 when the line's mode field is "log"
    rce_pattern *next;      // next line's record, or null
};
static_assert(sizeof(rce_pattern) == 56);
static_assert(offsetof(rce_pattern, pattern) == 0);
static_assert(offsetof(rce_pattern, code) == 8);
static_assert(offsetof(rce_pattern, code_size) == 16);
static_assert(offsetof(rce_pattern, study) == 24);
static_assert(offsetof(rce_pattern, study_size) == 32);
static_assert(offsetof(rce_pattern, rc) == 40);
static_assert(offsetof(rce_pattern, log) == 44);
static_assert(offsetof(rce_pattern, next) == 48);

// ---------------------------------------------------------------------------
// False-positive lists
// ---------------------------------------------------------------------------

struct rule;

// A set of script names with, per name (in the set's order), the chain of
// false-positive rules for it (40 bytes). Serves the global list and the
// private list of a rule.
struct fp_rule_list {
    rev_ordered_set files;  // script file names, capacity `count`
    rule **rules;           // `count` slots (unaligned array of addresses)
    int32_t count;          // slots of `rules` and capacity of `files`
    uint32_t gap;           // not written
};
static_assert(sizeof(fp_rule_list) == 40);
static_assert(offsetof(fp_rule_list, files) == 0);
static_assert(offsetof(fp_rule_list, rules) == 24);
static_assert(offsetof(fp_rule_list, count) == 32);

// ---------------------------------------------------------------------------
// Rules and rule groups
// ---------------------------------------------------------------------------

// An optional secondary test of a rule (56 bytes): plain text or a regular
// expression, with PCRE's compiled form and study block.
struct rule_re {
    int32_t kind;            // 0 unset, 1 plain text, 2 regular expression
    uint32_t len;            // length of text
    char *text;              // text after the kind prefix
    int32_t rc;              // 1 compiled, -1 not, 0 plain text
    uint32_t gap;            // not written
    unsigned char *code;     // compiled pattern
    uint64_t code_size;
    unsigned char *study;    // study block, or null
    uint64_t study_size;
};
static_assert(sizeof(rule_re) == 56);
static_assert(offsetof(rule_re, kind) == 0);
static_assert(offsetof(rule_re, len) == 4);
static_assert(offsetof(rule_re, text) == 8);
static_assert(offsetof(rule_re, rc) == 16);
static_assert(offsetof(rule_re, code) == 24);
static_assert(offsetof(rule_re, code_size) == 32);
static_assert(offsetof(rule_re, study) == 40);
static_assert(offsetof(rule_re, study_size) == 48);

// One rule (464 bytes, zero-filled at allocation). Built on the heap by the
// rule walk, copied with everything it references into the area; the run
// time evaluates it field by field. False-positive rules use the same record
// with only the detection fields and `next` set.
struct rule {
    uint64_t id;                      // "id", atoi sign-extended
    char *description;                // "description"
    char *detection;                  // regular-expression detection, always starting with "^"
    int32_t detection_rc;             // 1 compiled, -1 not, 0 other kinds
    uint32_t gap0;
    unsigned char *detection_code;    // compiled pattern
    uint64_t detection_code_size;
    unsigned char *detection_study;   // study block, or null
    uint64_t detection_study_size;
    int32_t no_fp_check;              // 1 when "check_fp" switched the check off
    uint32_t gap1;
    rule_re check_buf;                // "check_buf"
    rule_re file_op_name;             // "file_op_name"
    rule_re file_op_content;          // "file_op_content"
    char *check_ext;                  // "check_ext"
    uint64_t check_ext_len;
    int32_t script_ext_kind;          // 1 plain text, 2 regular expression, 0 unset
    uint32_t gap2;
    char *script_ext;                 // text after the kind prefix
    uint64_t script_ext_len;
    int32_t script_ext_rc;
    uint32_t gap3;
    unsigned char *script_ext_code;
    uint64_t script_ext_code_size;
    unsigned char *script_ext_study;
    uint64_t script_ext_study_size;
    int32_t check_mail;               // "check_mail"
    int32_t level;                    // "level"
    uint32_t group_id;                // "group_id"
    uint32_t gap4;
    typed_map *function_map;          // "funcname": name -> 32-bit 1
    int32_t has_functions;            // 1 once a name was entered
    int32_t action;                   // 0 LOG, 1 BLOCK, 2 KILL, 4 none
    int32_t check_block;              // 0 off, 1 check block, 2 with exclusion
    int32_t has_danger_files;         // 1 after a "danger_files" value
    rev_ordered_set danger_files;     // suspicious file names
    fp_rule_list fp;                  // the rule's own false-positive rules
    rule *next;                       // next rule of the list
    uint32_t target;                  // bit set of "target" words
    char detection_char;              // first-character detection
    unsigned char gap5[3];
    char *detection_string;           // literal-prefix detection
    uint64_t detection_string_len;
    int32_t detection_kind;           // 0 regular expression, 1 literal prefix, 2 first character
    uint32_t gap6;
};
static_assert(sizeof(rule) == 464);
static_assert(offsetof(rule, id) == 0);
static_assert(offsetof(rule, description) == 8);
static_assert(offsetof(rule, detection) == 16);
static_assert(offsetof(rule, detection_rc) == 24);
static_assert(offsetof(rule, detection_code) == 32);
static_assert(offsetof(rule, detection_code_size) == 40);
static_assert(offsetof(rule, detection_study) == 48);
static_assert(offsetof(rule, detection_study_size) == 56);
static_assert(offsetof(rule, no_fp_check) == 64);
static_assert(offsetof(rule, check_buf) == 72);
static_assert(offsetof(rule, file_op_name) == 128);
static_assert(offsetof(rule, file_op_content) == 184);
static_assert(offsetof(rule, check_ext) == 240);
static_assert(offsetof(rule, check_ext_len) == 248);
static_assert(offsetof(rule, script_ext_kind) == 256);
static_assert(offsetof(rule, script_ext) == 264);
static_assert(offsetof(rule, script_ext_len) == 272);
static_assert(offsetof(rule, script_ext_rc) == 280);
static_assert(offsetof(rule, script_ext_code) == 288);
static_assert(offsetof(rule, script_ext_code_size) == 296);
static_assert(offsetof(rule, script_ext_study) == 304);
static_assert(offsetof(rule, script_ext_study_size) == 312);
static_assert(offsetof(rule, check_mail) == 320);
static_assert(offsetof(rule, level) == 324);
static_assert(offsetof(rule, group_id) == 328);
static_assert(offsetof(rule, function_map) == 336);
static_assert(offsetof(rule, has_functions) == 344);
static_assert(offsetof(rule, action) == 348);
static_assert(offsetof(rule, check_block) == 352);
static_assert(offsetof(rule, has_danger_files) == 356);
static_assert(offsetof(rule, danger_files) == 360);
static_assert(offsetof(rule, fp) == 384);
static_assert(offsetof(rule, fp) + offsetof(fp_rule_list, rules) == 408);
static_assert(offsetof(rule, fp) + offsetof(fp_rule_list, count) == 416);
static_assert(offsetof(rule, next) == 424);
static_assert(offsetof(rule, target) == 432);
static_assert(offsetof(rule, detection_char) == 436);
static_assert(offsetof(rule, detection_string) == 440);
static_assert(offsetof(rule, detection_string_len) == 448);
static_assert(offsetof(rule, detection_kind) == 456);

constexpr int32_t RULE_ACTION_LOG = 0, RULE_ACTION_BLOCK = 1, RULE_ACTION_KILL = 2, RULE_ACTION_NONE = 4;

struct group_member;

// A rule group (40 bytes, zero-filled, in the area), in file order; the run
// time evaluates enabled groups and their members in list order.
struct rules_group {
    uint32_t group_id;          // "group_id", atoi
    uint32_t gap;
    char *group_name;           // "group_name", or null
    uint32_t app_name_id;       // low 32 bits of "app_name_id"
    int32_t enabled;            // 1 when "enabled" was "yes"
    struct group_member *members;  // first member, or null
    rules_group *next;          // next group
};
static_assert(sizeof(rules_group) == 40);
static_assert(offsetof(rules_group, group_id) == 0);
static_assert(offsetof(rules_group, group_name) == 8);
static_assert(offsetof(rules_group, app_name_id) == 16);
static_assert(offsetof(rules_group, enabled) == 20);
static_assert(offsetof(rules_group, members) == 24);
static_assert(offsetof(rules_group, next) == 32);

// One rule of a group's member list (16 bytes, zero-filled, in the area).
// glibc declares a function group_member() in <unistd.h>, which hides the
// type's plain name there: always write "struct group_member".
struct group_member {
    ::rule *rule;           // the stored rule
    struct group_member *next;  // next member, or null
};
static_assert(sizeof(struct group_member) == 16);
static_assert(offsetof(struct group_member, rule) == 0);
static_assert(offsetof(struct group_member, next) == 8);

// ---------------------------------------------------------------------------
// Global data record: the root of every compiled storage, slot 0 of its
// pointer table (2392 bytes). Filled by the build's three passes, checked by
// the verification, read in place by the run time at these offsets.
// ---------------------------------------------------------------------------

struct rules_group;

constexpr int ENV_TABLE_SLOTS = 256;

struct global_data {
    rce_pattern *rce_patterns;       // first RCE pattern, or null
    typed_map func_dict;             // PHP function name -> function descriptor
    typed_map black_urls;            // black-list entry -> 32-bit 1
    unsigned char reserved[24];      // always zero (the size of a rev_ordered_set)
    rule *detectors;                 // first rule
    rules_group *group_detectors;    // first rule group
    typed_map groups_map;            // listed name -> text of its key
    typed_map rules_whitelist_map;   // zero in the file; filled by the run time
    typed_map old_format_map;        // function name -> 32-bit old-format number
    typed_map old_convert_map;       // one-letter key -> function name
    typed_map writeloggers;          // name -> 32-bit 1
    fp_rule_list fp_list;            // global false-positive list
    char *env_table[ENV_TABLE_SLOTS];  // environment names by 8-bit checksum
    int64_t signs;                   // database signature
    rev_ordered_set exclude_files;   // excluded file names
};
static_assert(sizeof(global_data) == 2392);
static_assert(offsetof(global_data, rce_patterns) == 0);
static_assert(offsetof(global_data, func_dict) == 8);
static_assert(offsetof(global_data, black_urls) == 40);
static_assert(offsetof(global_data, reserved) == 72);
static_assert(offsetof(global_data, detectors) == 96);
static_assert(offsetof(global_data, group_detectors) == 104);
static_assert(offsetof(global_data, groups_map) == 112);
static_assert(offsetof(global_data, rules_whitelist_map) == 144);
static_assert(offsetof(global_data, old_format_map) == 176);
static_assert(offsetof(global_data, old_convert_map) == 208);
static_assert(offsetof(global_data, writeloggers) == 240);
static_assert(offsetof(global_data, fp_list) == 272);
static_assert(offsetof(global_data, env_table) == 312);
static_assert(offsetof(global_data, signs) == 2360);
static_assert(offsetof(global_data, exclude_files) == 2368);

constexpr int32_t GLOBAL_DATA_SIZE = sizeof(global_data);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Unaligned scalar access. Areas hold 8-byte pointers and integers at any
// address, so they are read and written byte-wise, never through a cast.
// ---------------------------------------------------------------------------
#include <cstring>

inline uint64_t brp_load_u64(const void *p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void brp_store_u64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t brp_load_u32(const void *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void brp_store_u32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void *brp_load_ptr(const void *p) { void *v; std::memcpy(&v, p, sizeof v); return v; }
inline void brp_store_ptr(void *p, const void *v) { std::memcpy(p, &v, sizeof v); }
