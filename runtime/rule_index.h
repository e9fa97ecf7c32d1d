// The loaded storage's group members in the order the check chain walks
// them, each with the set of bytes its detection can begin with. The
// detection is always matched from the queue buffer's first byte, so a rule
// whose set lacks that byte cannot fire and is passed over without touching
// its record: most rules watch letters other than the newest one.
//
// Built once per load (after the pointer check, beside the index in use),
// released with the storage.
// Without an index (memory refused, pattern-database mode) the chain walks
// the groups' member lists as stored, with the same verdicts.
#pragma once

#include <pcre.h>

#include <cstdint>

#include "records.h"

// A set of byte values, one bit each.
struct first_byte_set {
    uint64_t words[4];
    bool has(unsigned char c) const { return (words[c >> 6] >> (c & 63)) & 1; }
    void add(unsigned char c) { words[c >> 6] |= uint64_t{1} << (c & 63); }
};

// Every byte a non-empty anchored match of `re` can begin with, or more (all
// bytes when PCRE can't tell, for example when the pattern can match the
// empty text); never fewer.
first_byte_set vorq_pattern_first_bytes(const pcre *re);

// The same for a detection's text and its compiled form. The compiler
// writes regular-expression detections with a leading "^", which makes PCRE
// keep no start-up information; matched at the buffer's start, "^X" and "X"
// match the same texts, so the set is that of the text without it.
first_byte_set vorq_detection_first_bytes(const char *text, const pcre *re);

// The bytes a rule's detection can begin with: none for a detection that
// never matches (a pattern that did not compile, an empty literal, an
// unknown kind). `r` is a rule of a loaded storage (its detection points at
// a vorq_pattern, which keeps the set for the other rules that share it).
first_byte_set vorq_rule_first_bytes(const rule *r);

struct rule_index_group {
    const rules_group *group;
    uint32_t first, end;  // its members' range in `rules` / `bytes`
};

// A rule whose detection can begin with more bytes than this is kept in
// one list for every first byte ("wide"); the others are listed under each
// byte they can begin with, so that a call's walk visits only the rules its
// newest letter can reach, not every rule of the storage.
constexpr uint32_t RULE_INDEX_NARROW = 16;

// What the walk keeps of a rule so as to pass it over without reading its
// record (check_chain.cpp): filled on the rule's first visit.
enum : uint8_t { RULE_HOT_UNKNOWN = 0, RULE_HOT_NONE, RULE_HOT_TEST };
struct vorq_pattern_ref;
struct rule_hot {
    // RULE_HOT_TEST: the rule's parameter test (check_buf, a pattern), in a
    // rule whose walk ends with "no" when that test fails (not a
    // check_block or mail rule); its answers then come from the memo.
    const vorq_pattern_ref *check_buf;
    uint8_t state;
    bool first_only;  // the test looks at the first parameter only (a rule with targets)
};

struct rule_index {
    const global_data *owner = nullptr;  // the root record it was built from
    rule_index_group *groups = nullptr;
    uint32_t group_count = 0;
    const rule **rules = nullptr;        // non-null members, in walk order
    first_byte_set *bytes = nullptr;
    uint32_t rule_count = 0;
    uint32_t *group_of = nullptr;        // per rule: its group's position in `groups`
    // Walk positions (ascending) of the narrow rules that can begin with
    // byte c: by_byte[by_byte_start[c]] .. by_byte[by_byte_start[c + 1] - 1].
    uint32_t *by_byte_start = nullptr;   // 257 entries
    uint32_t *by_byte = nullptr;
    uint32_t *wide = nullptr;            // walk positions (ascending) of the wide rules
    uint32_t wide_count = 0;
    rule_hot *hot = nullptr;             // per rule, zeroed at build
};

// Builds the index of `g`'s groups (whose chains the load has checked) into
// *out, whatever it held forgotten; without memory, an empty index (no
// owner). vorq_release_rule_index frees what *ix holds and empties it.
void vorq_build_rule_index(rule_index *out, const global_data *g);
void vorq_release_rule_index(rule_index *ix);
// Exchanges the index in use with *other (a load built it beside).
void vorq_exchange_rule_index(rule_index *other);
// The index in use when it was built for `g`, else null.
const rule_index *vorq_rule_index_of(const global_data *g);
