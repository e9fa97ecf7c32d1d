// Lays out a pattern database file (".rules.v2") from entries given in code,
// with real Hyperscan databases compiled here (block mode) and stored in
// their in-memory form at offsets the run-time reader can use from a
// page-aligned read-only mapping. Used by make-patterndb (which catches the
// error at its boundary), the run-time tests, the fuzz seed and the
// benchmark. Throws std::runtime_error when a pattern (Hyperscan or PCRE)
// does not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pattern_db_records.h"

namespace pdw {

struct hs_pattern {
    std::string expression;
    unsigned id;
    unsigned flags = 0;  // HS_FLAG_*
};

// Masks and states are given as lists of bit numbers.
using bits = std::vector<unsigned>;

struct group {
    int32_t id = 1;
    uint32_t app_id = 0;
    uint32_t enabled = 1;
};

struct detection {
    int32_t id;
    bits mask;
    int32_t action = PD_ACTION_NONE;
    int32_t level = 0;
    group grp{};
    std::string description = "detection";
    uint32_t marks = 0;  // PD_FIRE_MARKS: a fire upper-cases the newest letter (read with PD_MARKS_AS_WALK)
};

struct clearing {
    int32_t bit;
    bits mask;
};

constexpr int NO_DB = -1;

struct function {
    std::string name;
    char letter = 0;
    uint64_t flags = 0;
    int buffer_db = NO_DB;  // indexes into database::hs_databases
    int params_db = NO_DB;
    int script_db = NO_DB;
    int param0_db = NO_DB;
    int param1_db = NO_DB;
    std::vector<clearing> clearings = {};
    std::vector<detection> detections = {};
};

struct pcre_entry {
    uint32_t bit;
    std::string pattern;  // compiled here with options 0; the entry holds the block
};

struct database {
    uint32_t words = 1;
    int32_t signature = 0;
    uint32_t first_pcre_id = 0xFFFFFFFFu;
    bits initial{1};  // bit 1 is 0x2: script rules allowed
    std::vector<std::vector<hs_pattern>> hs_databases;
    std::vector<pcre_entry> pcre;
    int exclude_db = NO_DB;
    int domain_db = NO_DB;
    std::vector<int> rce_dbs;  // the RCE databases, listed from the header (read with PD_MARKS_AS_WALK)
    uint32_t marks = 0;  // PD_MARKS_AS_WALK: list flags, the RCE database and the detections' marks
    bool scan_bits = true;  // write each database's bit set after the scratch list (PD_SCAN_BITS in marks)
    std::optional<function> rinit;
    std::optional<function> mode;
    bool list_mode_entry = false;  // also list the mode entry among the functions
    std::vector<function> functions;
    uint64_t version = PD_VERSION;

    // Adds a database and answers its index.
    int add_db(std::vector<hs_pattern> patterns) {
        hs_databases.push_back(std::move(patterns));
        return static_cast<int>(hs_databases.size()) - 1;
    }
};

// Where the writer put things, for tests that damage a file on purpose.
struct layout {
    std::string bytes;
    struct region {
        uint64_t offset;
        uint64_t size;
    };
    std::vector<region> hs_databases;  // in the order of database::hs_databases
    std::vector<uint64_t> functions;   // function entries in list order
    uint64_t rinit = 0, mode = 0;
    std::vector<uint64_t> clearings, detections, groups, texts, pcre_entries;
    uint64_t initial_state = 0, scratch_list = 0, pcre_table = 0;
};

layout write(const database &db);
// Writes the bytes to `path` through a temporary file and a rename, as a
// publisher must (a loaded process keeps reading the file it mapped).
void publish(const std::string &path, const std::string &bytes);

}  // namespace pdw
