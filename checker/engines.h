// A package built in a scratch copy by the real make-storage (and
// make-patterndb where it translates), loaded into this process through the
// library, and a case's request played through either engine the way the
// PHP extension plays a request.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cases.h"
#include "vorq.h"

namespace check {

enum engine { storage_engine = 0, database_engine = 1 };

struct built_package {
    std::string scratch;          // removed by release()
    std::string build_log;        // what the makers printed
    std::string database_file;    // what make-patterndb made, or "" when it made none
    bool have_database = false;   // load_database loaded it
    std::string database_note;    // why there is none, when there is none
    std::set<long long> left_out; // rules make-patterndb left out
    std::map<unsigned, std::string> bit_names;  // what make-patterndb says each bit tests
};

// Copies the package's files (not its tests/ folder) to a scratch folder,
// runs the makers there and loads the storage. False with `error` (and the
// makers' output) when the storage could not be built or loaded.
bool build_and_load(const std::string &package_dir, const std::string &self, built_package &out, std::string &error);
// Loads the pattern database beside the storage: from then on the storage's
// request-init chain is no longer reachable (the library asks a loaded
// database first whatever engine is chosen), so every storage play comes
// before this. False when there is none (database_note says why).
bool load_database(built_package &b);
void release(built_package &p);

// The verdict of one judged call, as the author writes it.
verdict verdict_of(const vorq_check_result &r);

// Plays `c` through `e`: request start with its variables, the
// request-init chain, then each call. `trace` (may be null) is set around
// each call's judgement, and so is `pd_trace` (the pattern database's
// trace, may be null), both on call `trace_call` only when it is not -1.
// Results: [0] is the request-init chain's, then one per call. `queues`
// (may be null) receives the queue each call was judged on.
struct played {
    vorq_check_result request{};
    std::vector<vorq_check_result> calls;
    std::vector<std::string> queues;
};
played play(const test_case &c, engine e, vorq_trace_cb trace = nullptr, void *trace_user = nullptr,
            int trace_call = -1, vorq_pd_trace_cb pd_trace = nullptr, void *pd_trace_user = nullptr);

}  // namespace check
