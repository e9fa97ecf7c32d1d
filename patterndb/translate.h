// The translation of a built rule package (the global data record that the
// compiler's makers fill) into the model of a pattern database: function
// entries, Hyperscan databases, PCRE confirmations and detection entries in
// the order in which the rule walk tries the rules. A rule that the model
// cannot express with the same verdicts is refused, never approximated; the
// table of what each rule field becomes is in docs/patterndb.md.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pd_writer.h"
#include "records.h"

namespace pdt {

// A rule left out: its identifier, the field that cannot be expressed, why.
struct refusal {
    int64_t id;
    std::string field;
    std::string reason;
};

struct translation {
    pdw::database db;
    std::vector<refusal> refused;  // in the order of the rule list
    unsigned rules = 0;            // rules of the package
    unsigned never_fire = 0;       // rules that cannot fire in the rule walk either (left out, no entry needed)
    unsigned translated = 0;       // rules that have detection entries
    size_t detections = 0;         // detection entries over all function entries
    // What each bit from FIRST_MATCH_BIT up tests, for the authors' tools
    // ("queue: ^e\|", "a parameter: r:wget", "not (bit 70 and bit 71)").
    std::vector<std::pair<unsigned, std::string>> bit_names;
};

// First Hyperscan id confirmed by PCRE; ids below it are bit numbers.
constexpr uint32_t FIRST_PCRE_ID = 1u << 20;
// Bits set by Hyperscan matches start at word 1: word 0 holds the fixed bits.
constexpr unsigned FIRST_MATCH_BIT = 64;

// The rules of one script's per-script rule file, in file order ("*": every script).
struct script_rules {
    std::string script;
    std::vector<const rule *> rules;
};

// Translates the rules of `g` (a record whose pointers are valid in this
// process) and, where clearing entries make it necessary, the per-script
// rules. Refused rules get no entry; `out.db` holds everything else.
void translate(const global_data *g, const std::vector<script_rules> &per_script, translation &out);

// Empty when every bit of every detection and clearing entry's mask can be
// set for its function entry (by the initial state, the entry's prechecks or
// a pattern of a database the entry scans); else a text naming the first
// entry that can never fire.
std::string unreachable(const pdw::database &db);

}  // namespace pdt
