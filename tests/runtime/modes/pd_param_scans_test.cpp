// When a call of the pattern database scans its parameters, seen through
// the matcher's count of calls whose parameter scans ran: calls whose queue
// reaches no entry that reads a parameter bit leave the scans out; a call
// that reaches one scans, and its verdict then depends on what the scans
// found; a file without the databases' bit sets scans at every call. And
// the memo of those scans by text: a scan of a text seen before gives the
// state the scan gives, its deferred confirmations run on the call's own
// text when an entry needs them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "pattern_db_state.h"
#include "pd_writer.h"

namespace {

constexpr unsigned SCRIPT_RULES = 1, EXCLUDE_BIT = 7, QUEUE = 70, PARAM = 71, OTHER = 72;

const void *entry_of(const char *name) {
    static const void *found;
    static const char *wanted;
    found = nullptr;
    wanted = name;
    vorq_pd_database_func_foreach([](const char *n, const char *, int, int, const void *e) {
        if (std::strcmp(n, wanted) == 0) found = e;
    });
    return found;
}

// The rule id of one call of "exec", and whether its parameter scans ran.
std::pair<int32_t, bool> call(const std::string &buffer, const std::vector<std::string> &params) {
    vorq_free_func_params_new();
    for (const std::string &p : params) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
    vorq_set_cur_php_fname(nullptr, nullptr, 1);
    std::string buf = buffer;
    const uint64_t before = pd.param_scan_calls;
    vorq_check_result r;
    vorq_pd_database_check(&r, entry_of("exec"), buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
    return {r.has_result != 0 ? r.rule_id : 0, pd.param_scan_calls != before};
}

TEST(PatternDbParameterScans, RunOnlyWhenAnEntryThatCanFireNeedsTheirBits) {
    pdw::database d;
    d.words = 2;
    d.initial = {SCRIPT_RULES};
    const int buffer = d.add_db({{"evil", QUEUE}});
    const int params = d.add_db({{"xyz", PARAM}, {"zap", OTHER}});
    d.exclude_db = d.add_db({{"skipme", 1}});
    pdw::function f{"exec", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS | PD_EXCLUDE_ARGS};
    f.buffer_db = buffer;
    f.params_db = params;
    f.detections = {{7101, {QUEUE, PARAM}}, {7102, {QUEUE, EXCLUDE_BIT}}, {7103, {QUEUE, OTHER, PARAM}}};
    d.functions.push_back(f);
    struct row {
        std::string buffer;
        std::vector<std::string> params;
        int32_t id;
        bool scans;  // with the bit sets; without them every call with parameters scans
    } rows[] = {
        {"e|", {"xyz", "skipme!"}, 0, false},  // nothing the queue reached reads a parameter
        {"e|e|", {"zap"}, 0, false},
        {"evil|", {"xyz"}, 7101, true},
        {"evil|", {"skipme!"}, 7102, true},
        {"evil|", {"zap"}, 0, true},
        {"evil|", {"zap", "xyz"}, 7101, true},
        {"evil|", {"quiet"}, 0, true},
    };
    for (bool scan_bits : {true, false}) {
        rt::installation inst;
        vorq_pd_set_v2_database_paths("", "");
        d.scan_bits = scan_bits;
        pdw::publish(inst.path(".rules.v2"), pdw::write(d).bytes);
        ASSERT_EQ(vorq_pd_database_init(), 1);
        for (const row &r : rows) {
            const auto [id, scanned] = call(r.buffer, r.params);
            EXPECT_EQ(id, r.id) << r.buffer << " " << r.params[0];
            EXPECT_EQ(scanned, r.scans || !scan_bits) << r.buffer << " " << r.params[0] << " bit sets " << scan_bits;
        }
        vorq_pd_database_deinit();
    }
}

// Calls played with the memo and without it (every scan made), the same
// texts coming back: each gives the same verdict, and with the memo the
// scans of texts seen before are answered from it. PARAM is confirmed by an
// anchored PCRE entry that Hyperscan's "xyz" only preselects, and deferred:
// the first scan of "xyz1" comes in a call that needs no confirmation, so
// the memo holds the deferral, not its answer; a later call of the same
// text that needs the bit must still run the confirmation and fire, and
// "xyz2" (preselected, refused by PCRE) must stay refused when replayed.
TEST(PatternDbParameterScans, MemoGivesTheScansState) {
    constexpr unsigned LITERAL = 73;
    pdw::database d;
    d.words = 2;
    d.first_pcre_id = 1000;
    d.initial = {SCRIPT_RULES};
    d.pcre = {{PARAM, "xyz1"}};
    const int buffer = d.add_db({{"evil", QUEUE}, {"also", OTHER}});
    const int params = d.add_db({{"xyz", 1000}, {"zap", LITERAL}});
    pdw::function f{"exec", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS};
    f.buffer_db = buffer;
    f.params_db = params;
    f.detections = {{7201, {QUEUE, PARAM}}, {7202, {OTHER, LITERAL}}};
    d.functions.push_back(f);
    d.scan_bits = false;  // every call scans, whatever its queue reached
    const std::string long_text = "zap" + std::string(PD_MEMO_TEXT, 'q');  // a slot of the long texts
    const std::string longer = "zap" + std::string(PD_MEMO_LONG_TEXT, 'q');
    struct row {
        std::string buffer;
        std::vector<std::string> params;
        int32_t id;
        int hits;  // scans the memo answered
    } rows[] = {
        {"e|", {"xyz1"}, 0, 0},
        {"evil|", {"xyz1"}, 7201, 1},
        {"evil|", {"xyz2"}, 0, 0},
        {"evil|", {"xyz2"}, 0, 1},
        {"also|", {"xyz2", "zap"}, 7202, 1},
        {"also|", {"zap", "xyz1"}, 7202, 2},
        {"evil|", {"zap", "xyz1"}, 7201, 2},
        {"evil|also|", {"zapxyz1"}, 7202, 0},
        {"evil|", {"zapxyz1"}, 0, 1},  // the anchored confirmation refuses it
        {"also|", {long_text}, 7202, 0},
        {"also|", {long_text}, 7202, 1},
        {"evil|", {long_text + "xyz1"}, 0, 0},
        {"also|", {longer}, 7202, 0},
        {"also|", {longer}, 7202, 1},  // the table cut it to the longest a slot holds
    };
    for (bool memo : {true, false}) {
        vorq_set_pd_scan_memo(memo);
        rt::installation inst;
        vorq_pd_set_v2_database_paths("", "");
        pdw::publish(inst.path(".rules.v2"), pdw::write(d).bytes);
        ASSERT_EQ(vorq_pd_database_init(), 1);
        for (const row &r : rows) {
            const uint64_t before = pd.scan_memo_hits;
            EXPECT_EQ(call(r.buffer, r.params).first, r.id) << r.buffer << " " << r.params[0] << " memo " << memo;
            EXPECT_EQ(pd.scan_memo_hits - before, memo ? static_cast<uint64_t>(r.hits) : 0u)
                << r.buffer << " " << r.params[0];
        }
        vorq_pd_database_deinit();
    }
    vorq_set_pd_scan_memo(true);
}

}  // namespace
