// vorq-check replay and profile: the calls recorded by the extension's verdict lines
// (vorq.log_all=1) judged again by a new package, and what would change.
#pragma once

#include <string>
#include <vector>

#include "engines.h"

namespace check {

// Plays every judged call of `logs` against the loaded storage of `b` and
// prints the changes per rule, or with `profile` the rules by the time the
// library's counters gave their tests. The exit status: 0, or 2 when a log
// file could not be read.
int replay_logs(const std::vector<std::string> &logs, built_package &b, bool profile);

}  // namespace check
