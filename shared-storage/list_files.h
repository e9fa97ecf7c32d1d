// Readers of the plain list files of a rule package: the black URL list, the
// params list, the RCE pattern list and the file-name lists (exclude list and
// suspicious-file lists), which pass through the suspicious-file list.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brp_alloc.h"
#include "records.h"

// Every reader opens its file itself; a missing file makes it return at once,
// without a message, leaving its target as it was. A file that exists but is
// not a regular file, or cannot be opened or read, ends the process with a
// numbered message. Lines are
// read with a 4096-byte buffer (a longer line counts as several lines).

// ---------------------------------------------------------------------------
// Black URL list: entry -> 32-bit 1 in a storage map
// ---------------------------------------------------------------------------

// Reads every line into `map` (built in `area`). A failed heap copy of an
// entry ends the process with its numbered message.
void read_file_from_map(const char *path, typed_map *map, brp_area *area);

// One line: leading spaces and trailing space / LF / tab / CR are dropped; a
// line with nothing left is skipped. Returns 0 when the entry was set or the
// line skipped, -1 when the heap copy of the entry failed. A failed map set
// ends the process with its numbered message.
int add_file_value_item_map(const char *line, size_t len, typed_map *map, brp_area *area);

// ---------------------------------------------------------------------------
// Params list: list mask -> params flag character of func_dict descriptors
// ---------------------------------------------------------------------------

// Bits of the list mask of a params line.
constexpr unsigned PARAMS_SUSPICIOUS_FILES = 1;  // "suspicious_files_list"
constexpr unsigned PARAMS_BLACK_URLS = 2;        // "black_urls_list"
constexpr unsigned PARAMS_RCE_PATTERNS = 4;      // "rce_patterns_list"
constexpr unsigned PARAMS_LOG_CHECK = 8;         // "log_check_list"

// Index of the params flag character in a function descriptor ("<letter>s0").
constexpr size_t DESCRIPTOR_PARAMS_FLAG = 2;

// A params line taken apart; shared by the reader and its check, so that both
// read a line the same way.
struct params_line {
    std::string_view name;  // function name; empty when the line has none
    unsigned mask = 0;      // list mask from the recognised list names
};

// Leading spaces are skipped; the name runs up to the first ':' or ' ' (a
// line with neither has no name and no mask); after it, tokens separated by
// spaces, colons, commas, LF or CR are matched against the four list names.
params_line parse_params_line(const char *line, size_t len);

// Reads every line with add_params_value_item_map.
void read_file_params_from_map(const char *path, typed_map *func_dict, brp_area *area);

// When the line has a name, a mask other than 0, and the name is a key of
// `func_dict`, the descriptor's params flag becomes '0' + mask. Returns 0.
int add_params_value_item_map(const char *line, size_t len, typed_map *func_dict, brp_area *area);

// ---------------------------------------------------------------------------
// RCE pattern list: chain of compiled rce_pattern records
// ---------------------------------------------------------------------------

// Reads every line into a chain of records in `area` and returns its first
// record, or null for an empty list, a missing file, or when the area could
// not hold a record or a pattern text (reading then stops, and *out_of_room,
// when given, is set to 1).
rce_pattern *read_file_from_storage(const char *path, brp_area *area, int *out_of_room = nullptr);

// One line, trimmed as a black URL line; "first|mode|pattern" gives the
// pattern after the second bar and log 1 for the mode "log", a line with
// fewer than two bars is a pattern as a whole. The record is linked behind
// `prev` (when given) and returned. A line with nothing left after trimming
// is skipped: `prev` is returned. When the area cannot hold the record or its
// pattern text, null is returned and *out_of_room (when given) is set to 1.
rce_pattern *add_file_value_item_storage(rce_pattern *prev, const char *line, size_t len, brp_area *area,
                                         int *out_of_room = nullptr);


// ---------------------------------------------------------------------------
// File-name lists and the suspicious-file list
// ---------------------------------------------------------------------------

// One entry of the process-wide suspicious-file list (heap, doubly linked).
struct susp_entry {
    char *text;        // heap copy of the cleaned line
    susp_entry *next;
    susp_entry *prev;
    size_t len;        // strlen(text), kept for the ending index
};

// First and last entry; both null when the list is empty. The list must only
// be changed through the functions below, which keep an index of it.
extern susp_entry *susp_head;
extern susp_entry *susp_tail;

// Cleans a file-name line in place: cut at the first '#', drop trailing and
// then leading space / LF / tab / CR. The cleaned text is moved to the start
// of `line`; returns its length.
size_t prepare_file_name(char *line);

// 1 when `text` ends with `ending` (a non-empty ending no longer than the
// text), else 0.
int strstr_rev(const char *text, const char *ending);

// Suffix reduction of one cleaned text against the list: returns 1 when the
// text is to be skipped (the list is not empty and the text has no '.', or the
// text ends with an entry); otherwise every entry that ends with the text is
// removed and 0 is returned (the caller appends the text).
int chek_susp_file_substring(const char *text);

// Appends the cleaned lines of one file-name list to the suspicious-file list
// with the suffix reduction. A failed heap allocation ends the process with
// a numbered message.
void add_susp_file_to_list(const char *path);

// Releases every entry; susp_head and susp_tail become null.
void free_susp_list(void);

// Builds `set` from the current list: capacity = number of entries, in `area`
// or on the heap when area is null. An empty list leaves the set untouched.
void read_rev_ordered_set_from_list(rev_ordered_set *set, brp_area *area);

// free_susp_list, add_susp_file_to_list(path), read_rev_ordered_set_from_list,
// free_susp_list.
void read_rev_ordered_set_from_file(const char *path, rev_ordered_set *set, brp_area *area);

// Copies the `count` stored texts of `src` (already reversed) into `dest`,
// created with the capacity of `src` in `area` (or on the heap), from the last
// index down to 0. Returns 0, or -1 when the array or a text can't be copied.
int copy_rev_ordered_set_from_list(rev_ordered_set *dest, const rev_ordered_set *src, brp_area *area);
