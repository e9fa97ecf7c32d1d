// Building the verdict record of a chain, shared by both engines: the
// storage rule walk (check_chain.cpp) and the pattern database
// (pattern_db.cpp) fill and finish a check_result the same way.
#pragma once

#include <cstdint>

#include "records.h"
#include "vorq.h"

// Every field zero.
void vorq_result_zero(vorq_check_result *res);

// A result of the common recognizer for identifier `id`: block mode 1 when
// `blocking_action` or the identifier is in the always-blocking range, then
// 2 when `exclusion_block`; `description` as given.
void vorq_result_fill(vorq_check_result *res, int64_t id, bool blocking_action, bool exclusion_block,
                      const char *description);

// The same from a storage rule (its action and check-block mode).
void vorq_result_fill_rule(vorq_check_result *res, const rule *r);

// The internal recognizer for internal identifiers or in RCE log mode; with
// `log_all`, a log result when nothing fired.
void vorq_result_finish(vorq_check_result *res, int log_all);
