// Filling and finishing the verdict record of a chain; one implementation
// for the storage rule walk and the pattern database.
#include "check_result.h"

#include <cstring>

namespace {

constexpr int64_t BLOCK_ID_FIRST = 80000;      // identifiers that always block...
constexpr int64_t BLOCK_ID_LAST = 119999;      // ...up to this one
constexpr int64_t INTERNAL_ID_FIRST = 120000;  // and above: the internal recognizer
constexpr char COMMON_RECOGNIZER[] = "Common recognizer";
constexpr char INTERNAL_RECOGNIZER[] = "Internal recognizer";
constexpr char LOG_RECOGNIZER[] = "Log recognizer";

}  // namespace

// Must run before a fill, which sets block_mode only when a condition holds and would otherwise
// leave an old mode standing.
void vorq_result_zero(vorq_check_result *res) { std::memset(res, 0, sizeof *res); }

void vorq_result_fill(vorq_check_result *res, int64_t id, bool blocking_action, bool exclusion_block,
                      const char *description) {
    // The identifier alone can block: 119999 gets mode 1 whatever the rule's action, 120000 needs
    // a blocking action.
    if (blocking_action || (id >= BLOCK_ID_FIRST && id <= BLOCK_ID_LAST)) res->block_mode = 1;
    if (exclusion_block) res->block_mode = 2;
    res->recognizer = VORQ_RECOGNIZER_COMMON;
    res->rule_id = static_cast<int32_t>(id);
    res->has_result = 1;
    res->recognizer_name = COMMON_RECOGNIZER;
    // Only the pointer is kept, so the text must outlive the record.
    res->description = description;
}

void vorq_result_fill_rule(vorq_check_result *res, const rule *r) {
    // With RULE_ACTION_NONE, a check_block of 2 does not give mode 2.
    vorq_result_fill(res, static_cast<int64_t>(r->id), r->action == RULE_ACTION_BLOCK,
                     r->action != RULE_ACTION_NONE && r->check_block == 2, r->description);
}

void vorq_result_finish(vorq_check_result *res, int log_all) {
    // Block_mode stays as filled; vorq_result_action answers 0 for this recognizer. A zeroed
    // record fails both tests.
    if (res->rule_id >= INTERNAL_ID_FIRST || (vorq_is_rce_logger_log_mode() && res->has_result == 1)) {
        res->recognizer = VORQ_RECOGNIZER_INTERNAL;
        res->recognizer_name = INTERNAL_RECOGNIZER;
    }
    if (log_all) {
        res->reserved = 0;
        // Comes after the internal test, since has_result set to 1 earlier would turn a log result
        // internal in RCE log mode.
        if (res->has_result != 1) {
            res->recognizer_name = LOG_RECOGNIZER;
            res->recognizer = VORQ_RECOGNIZER_LOG;
            res->rule_id = 0;
            res->has_result = 1;
        }
    }
}
