// The pattern-database engine through the public header, with real Hyperscan
// databases laid out by pd_writer: which candidate file is chosen and which
// files are refused, how scans set the match state (PCRE confirmation,
// exclude list, domain blacklist, read mode, clearing entries), which entry
// fires and the verdict built from it, and the loader's pattern-database mode.
#include <hs.h>
#include <pcre.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>

#include "harness.h"
#include "pd_writer.h"
#include "whitelist_writer.h"

namespace {

// Bits of word 0 by number, as the masks of the writer take them.
constexpr unsigned SCRIPT_RULES = 1, PARAMS_BIT = 3, EXCLUDE_BIT = 7, DOMAIN_BIT = 10, READ_MODE_BIT = 12,
                   EXCLUDE_CHECK_BIT = 14;

// A scratch installation with the database paths at their defaults.
struct pd_install {
    rt::installation inst;
    pd_install() { vorq_pd_set_v2_database_paths("", ""); }
    std::string path(char location) const {
        return inst.path(location == 'A' ? "sigs/PA_RULES_VERSION/.rules.v2" : ".rules.v2");
    }
    std::string put(const pdw::database &db, char location = 'B', long mtime = 0) const {
        const std::string p = path(location);
        pdw::publish(p, pdw::write(db).bytes);
        if (mtime != 0) rt::set_mtime(p, mtime);
        return p;
    }
};

// The entries vorq_pd_database_func_foreach reports, by function name.
std::map<std::string, const void *> &reported() {
    static std::map<std::string, const void *> m;
    return m;
}
std::map<std::string, const void *> entries() {
    reported().clear();
    vorq_pd_database_func_foreach(
        [](const char *name, const char *, int, int, const void *entry) { reported()[name] = entry; });
    return reported();
}

// One call of `func` with parameters, script and queue buffer.
vorq_check_result pd_call(const std::string &func, std::vector<std::string> params, const std::string &script = "",
                          std::string buffer = "e|", int log_all = 0, int32_t min_level = 0, int32_t group = 0) {
    vorq_free_func_params_new();
    for (const std::string &p : params) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
    if (script.empty())
        vorq_set_cur_php_fname(nullptr, nullptr, 1);
    else
        vorq_set_cur_php_fname(script.c_str(), nullptr, 0);
    vorq_check_result r;
    std::memset(&r, 0xA5, sizeof r);
    vorq_pd_database_check(&r, entries()[func], buffer.data(), static_cast<int>(buffer.size()), log_all, min_level,
                           group);
    return r;
}

pdw::function system_scanning_params(int db, std::vector<pdw::detection> detections) {
    pdw::function f{"system", 'e', PD_SCAN_PARAMS};
    f.params_db = db;
    f.detections = std::move(detections);
    return f;
}

TEST(RuntimePatternDb, NewerOfTwoCandidatesAndTheFirstOnEqualTimes) {
    struct row {
        long a, b;  // modification times; 0: the file is missing
        int32_t signature;
    } rows[] = {{100, 200, 2}, {200, 100, 1}, {150, 150, 1}, {100, 0, 1}, {0, 100, 2}, {0, 0, 0}};
    for (const row &r : rows) {
        pd_install in;
        pdw::database a, b;
        a.signature = 1;
        b.signature = 2;
        if (r.a) in.put(a, 'A', r.a);
        if (r.b) in.put(b, 'B', r.b);
        EXPECT_EQ(vorq_pd_database_init(), r.signature != 0 ? 1 : 0) << r.a << " " << r.b;
        EXPECT_EQ(vorq_get_current_db_sig(), r.signature);
        if (r.signature) {
            EXPECT_STREQ(vorq_get_current_db_path(), in.path(r.signature == 1 ? 'A' : 'B').c_str());
        }
    }
}

TEST(RuntimePatternDb, PathsCanBeReplacedOneAtATime) {
    pd_install in;
    pdw::database d;
    d.signature = 7;
    const std::string other = in.inst.path("elsewhere.v2");
    pdw::publish(other, pdw::write(d).bytes);
    vorq_pd_set_v2_database_paths(nullptr, other.c_str());
    EXPECT_EQ(vorq_pd_database_init(), 1);
    EXPECT_EQ(vorq_get_current_db_sig(), 7);
    vorq_pd_set_v2_database_paths("", "");
}

TEST(RuntimePatternDb, NothingLoaded) {
    pd_install in;
    vorq_check_result r;
    EXPECT_EQ(vorq_pd_database_init(), 0);
    EXPECT_EQ(vorq_pd_database_check_rinit(&r, 0, 0, "", 0), 0);
    EXPECT_EQ(vorq_pd_database_func_foreach([](const char *, const char *, int, int, const void *) {}), 0);
    EXPECT_EQ(vorq_get_current_db_sig(), 0);
    char out[3];
    EXPECT_EQ(vorq_pd_database_make_info(&r, out), nullptr);
    vorq_pd_database_check(&r, &r, nullptr, 0, 1, 0, 0);
    EXPECT_EQ(r.recognizer, static_cast<uint32_t>(VORQ_RECOGNIZER_LOG)) << "an unknown entry evaluates nothing";
}

TEST(RuntimePatternDb, IdsFromTheFirstPcreIdAreConfirmedAnchoredOnTheScannedText) {
    pd_install in;
    pdw::database d;
    d.first_pcre_id = 100;
    // id 20 sets bit 20; ids 100 and 101 set the bits of PCRE entries 0 and
    // 1 (21 and 22) when their patterns match at the start of the parameter.
    const int db = d.add_db({{"foo", 20}, {"abc", 100}, {"abc", 101}});
    d.pcre = {{21, "abc"}, {22, "abc[0-9]"}};
    d.functions.push_back(system_scanning_params(db, {{1003, {20}}, {1005, {21}}, {1006, {22}}, {1100, {63}}}));
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    struct row {
        const char *param;
        int32_t id;
    } rows[] = {
        {"xfoo", 1003},  // below the first PCRE id: no confirmation
        {"abcd", 1005},  // both PCRE entries are tried; entry 0 comes first in the list
        {"xabc", 0},     // Hyperscan matches, PCRE anchored does not
        {"abc7", 1005},
    };
    for (const row &r : rows) EXPECT_EQ(pd_call("system", {r.param}).rule_id, r.id) << r.param;
    // Entry 1 alone: the detection list without 1005.
    pdw::database d2 = d;
    d2.functions[0].detections = {{1006, {22}}};
    in.put(d2);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    EXPECT_EQ(pd_call("system", {"abc7"}).rule_id, 1006);
    EXPECT_EQ(pd_call("system", {"abcx"}).has_result, 0u);
}

TEST(RuntimePatternDb, ExcludeListAndDomainBlacklistSkipShortParameters) {
    pd_install in;
    pdw::database d;
    d.exclude_db = d.add_db({{"evil", 1}});
    d.domain_db = d.add_db({{"^bad\\.com$", 1}});
    d.functions.push_back({"exec", 'e', PD_EXCLUDE_ARGS, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           {}, {{2001, {EXCLUDE_BIT}}}});
    d.functions.push_back({"curl_exec", 'u', PD_DOMAIN_BLACKLIST, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           pdw::NO_DB, {}, {{2002, {DOMAIN_BIT}}}});
    d.functions.push_back({"include", 'i', PD_EXCLUDE_SCRIPT, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           pdw::NO_DB, {}, {{2003, {9}}}});
    d.initial = {SCRIPT_RULES, 9};  // 0x200: cleared when the script matches the exclude list
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    struct row {
        const char *func;
        std::vector<std::string> params;
        std::string script;
        int32_t id;
    } rows[] = {
        {"exec", {"evil"}, "", 0},             // 4 bytes: never scanned
        {"exec", {"evil!"}, "", 2001},
        {"exec", {"good", "xevilx"}, "", 2001},
        {"curl_exec", {"bad.com"}, "", 2002},
        {"curl_exec", {"http://bad.com/x"}, "", 2002},
        {"curl_exec", {"http://notbad.com/"}, "", 0},
        {"include", {}, "/var/www/evil.php", 0},  // the script matched: 0x200 cleared
        {"include", {}, "/var/www/good.php", 2003},
    };
    for (const row &r : rows)
        EXPECT_EQ(pd_call(r.func, r.params, r.script).rule_id, r.id)
            << r.func << " " << (r.params.empty() ? r.script : r.params[0]);
}

// A call's parameter scans are left out when no entry that can still fire
// needs one of their bits. Every kind of entry that does need them: one on
// a parameter bit alone (PCRE-confirmed, its bit shared with a queue
// pattern), a queue bit with a parameter bit, a negated test whose clearing
// entry reads a parameter bit, and the exclude-list and domain tests. Each
// call is played against the file with the databases' bit sets (scans left
// out where they can be) and without (every call scans): same verdicts.
TEST(RuntimePatternDb, ParameterScansLeftOutChangeNoVerdict) {
    constexpr unsigned QUEUE = 70, PARAM = 71, SHARED = 72, CLEARS = 73, NEGATED = 74;
    pdw::database d;
    d.words = 2;
    d.first_pcre_id = 1000;
    d.initial = {SCRIPT_RULES, NEGATED};
    d.pcre = {{SHARED, "abc"}, {SHARED, "e\\|abc"}};
    const int buffer = d.add_db({{"evil", QUEUE}, {"abc", 1001}});
    const int params = d.add_db({{"xyz", PARAM}, {"abc", 1000}, {"zap", CLEARS}});
    d.exclude_db = d.add_db({{"skipme", 1}});
    d.domain_db = d.add_db({{"^bad\\.example$", 1}});
    pdw::function f{"system", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS | PD_EXCLUDE_ARGS | PD_DOMAIN_BLACKLIST};
    f.buffer_db = buffer;
    f.params_db = params;
    f.clearings = {{static_cast<int32_t>(NEGATED), {CLEARS}}};
    f.detections = {{7001, {QUEUE, PARAM}},  {7002, {QUEUE, EXCLUDE_BIT}}, {7003, {QUEUE, DOMAIN_BIT}},
                    {7004, {QUEUE, NEGATED}}, {7005, {SHARED}}};
    d.functions.push_back(f);
    // A negated test alone: only its clearing entry reads the parameters.
    pdw::function g{"exec", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS, buffer, params};
    g.clearings = {{static_cast<int32_t>(NEGATED), {CLEARS}}};
    g.detections = {{7006, {QUEUE, NEGATED}}};
    d.functions.push_back(g);
    struct row {
        std::string buffer;
        std::vector<std::string> params;
        int32_t id;
        const char *func = "system";
    } rows[] = {
        {"e|", {"xyz", "skipme!", "http://bad.example/"}, 0},  // no queue bit: only 7005 could fire
        {"e|", {"abc"}, 7005},                                  // fires only because the parameters were scanned
        {"e|", {"xabc"}, 0},                                    // the confirmation is anchored
        {"e|abc", {"q"}, 7005},                                 // the queue's confirmation of the shared bit
        {"evil|", {"xyz"}, 7001},
        {"evil|", {"skipme!"}, 7002},
        {"evil|", {"http://bad.example/x"}, 7003},
        {"evil|", {"zap"}, 0},  // the clearing entry took the negated bit
        {"evil|", {"quiet"}, 7004},
        {"evil|", {}, 7004},
        {"evil|", {"zap"}, 0, "exec"},
        {"evil|", {"quiet"}, 7006, "exec"},
    };
    for (bool scan_bits : {true, false}) {
        pd_install in;
        d.scan_bits = scan_bits;
        in.put(d);
        ASSERT_EQ(vorq_pd_database_init(), 1);
        for (const row &r : rows)
            EXPECT_EQ(pd_call(r.func, r.params, "", r.buffer).rule_id, r.id)
                << r.func << " " << r.buffer << " " << (r.params.empty() ? "" : r.params[0]) << (scan_bits ? "" : " (every call scans)");
    }
}

TEST(RuntimePatternDb, ReadModeIsTestedForTheModeCheckedEntryOnly) {
    pd_install in;
    pdw::database d;
    d.initial = {SCRIPT_RULES, READ_MODE_BIT};
    d.mode = pdw::function{"fopen", 'f', PD_READ_MODE, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, {},
                           {{3001, {READ_MODE_BIT}}}};
    d.functions.push_back({"file_get_contents", 'f', PD_READ_MODE, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           pdw::NO_DB, {}, {{3002, {READ_MODE_BIT}}}});
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    struct row {
        std::vector<std::string> params;
        int32_t fopen, other;
    } rows[] = {
        {{"/etc/passwd", "r"}, 0, 3002}, {{"/etc/passwd", "rb"}, 0, 3002}, {{"/etc/passwd", "rb+"}, 3001, 3002},
        {{"/etc/passwd", "w"}, 3001, 3002}, {{"/etc/passwd", "ra"}, 3001, 3002}, {{"/etc/passwd"}, 3001, 3002},
    };
    for (const row &r : rows) {
        EXPECT_EQ(pd_call("fopen", r.params).rule_id, r.fopen) << r.params.back();
        EXPECT_EQ(pd_call("file_get_contents", r.params).rule_id, r.other) << r.params.back();
    }
}

TEST(RuntimePatternDb, WhitelistedEntriesNeverFire) {
    pd_install in;
    const std::string script = "/var/www/shop/cart.php";
    testutil::write_file(in.inst.path("rules_whitelist"), wltest::v4_file({{script, 24, {4001}}, {"", 1, {4003}}}));
    pdw::database d;
    const int db = d.add_db({{"x", 20}});
    d.functions.push_back(system_scanning_params(db, {{4001, {20}}, {4002, {20}}}));
    d.functions.push_back({"exec", 'e', PD_SCAN_PARAMS, pdw::NO_DB, db, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, {},
                           {{4003, {20}}, {4004, {20}}}});
    in.put(d);
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);  // the loader reads the whitelist
    EXPECT_EQ(pd_call("system", {"x"}, script).rule_id, 4002);
    EXPECT_EQ(pd_call("system", {"x"}, "/var/www/shop/other.php").rule_id, 4001);
    EXPECT_EQ(pd_call("exec", {"x"}, "/var/www/shop/other.php").rule_id, 4004) << "whitelisted for every script";
}

TEST(RuntimePatternDb, ClearingEntriesClearTheScriptRulesBitAndTheirOwnBit) {
    // What a per-script rule would see is bit 0x2 after the walk; it is
    // observed through detections that require it.
    pd_install in;
    pdw::database d;
    const int db = d.add_db({{"x", 20}, {"y", 21}});
    pdw::function f = system_scanning_params(db, {{5001, {20, 21}}, {5002, {SCRIPT_RULES, 21}}, {5003, {21}}});
    f.clearings = {{20, {20}}};
    d.functions.push_back(f);
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    EXPECT_EQ(pd_call("system", {"y"}).rule_id, 5002) << "no clearing entry fired: 0x2 is still set";
    EXPECT_EQ(pd_call("system", {"x", "y"}).rule_id, 5003) << "the clearing entry took bit 20 and 0x2";
    EXPECT_EQ(pd_call("system", {"x"}).has_result, 0u);
}

// A database whose parameter scan sets a bit per token found in a
// parameter: literal tokens "k<i>;" anywhere set bit 64 + i, PCRE tokens
// "p<j>;" match anywhere in Hyperscan but set their bit only when PCRE
// confirms them at the start of a parameter.
struct token_db {
    static constexpr unsigned LITERAL = 64, LITERALS = 16, PCRE = LITERAL + LITERALS, PCRES = 6, PCRE_BITS = 4,
                              FIXED = PCRE + PCRE_BITS, FIXEDS = 2;  // FIXED..: set in the initial state
    static constexpr unsigned FIRST_PCRE_ID = 1000;
    pdw::database d;
    int db = 0;
    token_db() {
        d.words = 3;
        d.first_pcre_id = FIRST_PCRE_ID;
        d.initial = {SCRIPT_RULES, FIXED, FIXED + 1};
        std::vector<pdw::hs_pattern> patterns;
        for (unsigned i = 0; i < LITERALS; ++i) patterns.push_back({"k" + std::to_string(i) + ";", LITERAL + i});
        // Two PCRE entries share each bit where j and j + PCRE_BITS meet.
        for (unsigned j = 0; j < PCRES; ++j) {
            patterns.push_back({"p" + std::to_string(j) + ";", FIRST_PCRE_ID + j});
            d.pcre.push_back({PCRE + j % PCRE_BITS, "p" + std::to_string(j) + ";"});
        }
        db = d.add_db(patterns);
    }
    static unsigned k(unsigned i) { return LITERAL + i; }
    static unsigned p(unsigned j) { return PCRE + j % PCRE_BITS; }
};

constexpr const char *WL_SCRIPT = "/var/www/shop/cart.php";

// Entries in list order that an index could drop or reorder: one whose key
// bit is set but not its other bit, whitelisted, disabled and low-level
// entries before the one that fires, entries with only initial bits (tested
// on every call) among keyed ones, and clearing entries whose effect on a
// later clearing entry depends on their order.
TEST(RuntimePatternDb, TheFirstEntryInListOrderThatCanFireFires) {
    pd_install in;
    testutil::write_file(in.inst.path("rules_whitelist"), wltest::v4_file({{WL_SCRIPT, 24, {9002}}}));
    token_db t;
    const pdw::group off{1, 0, 0};
    std::vector<pdw::detection> ds = {
        {9010, {t.p(1)}, PD_ACTION_NONE, 4},
        {9001, {t.k(0), t.k(1)}, PD_ACTION_NONE, 4},
        {9002, {t.k(0)}, PD_ACTION_NONE, 4},                // whitelisted for WL_SCRIPT
        {9003, {t.k(0)}, PD_ACTION_NONE, 4, off},           // group disabled
        {9004, {token_db::FIXED, SCRIPT_RULES}, PD_ACTION_NONE, 2},
        {9005, {t.k(0)}, PD_ACTION_NONE, 0},                // below the minimum level 3
        {9006, {t.p(0)}, PD_ACTION_NONE, 4},
        {9007, {t.k(0), t.k(2)}, PD_ACTION_NONE, 4},
    };
    // More entries on bit k(0) than a candidate word holds, none of which
    // can fire: what follows them sits in a later word.
    for (int32_t i = 0; i < 130; ++i) ds.push_back({9100 + i, {t.k(0), t.k(3)}, PD_ACTION_NONE, 4});
    ds.push_back({9008, {t.k(0)}, PD_ACTION_NONE, 4});
    ds.push_back({9009, {token_db::FIXED + 1}, PD_ACTION_NONE, 4});
    pdw::function f = system_scanning_params(t.db, ds);
    // The first clears k(2) whenever k(1) is set, so the second (which
    // needs k(2)) never fires after it; the third takes a PCRE bit, which
    // stays clear whatever PCRE would confirm.
    f.clearings = {{static_cast<int32_t>(t.k(2)), {t.k(1)}},
                   {static_cast<int32_t>(t.k(0)), {t.k(1), t.k(2)}},
                   {static_cast<int32_t>(t.p(1)), {t.k(5)}}};
    t.d.functions.push_back(f);
    in.put(t.d);
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    struct row {
        std::vector<std::string> params;
        int32_t min_level, id;
    } rows[] = {
        {{"k0;"}, 3, 9008},             // 9001 lacks k(1); 9002, 9003, 9005 are skipped; the 130 lack k(3)
        {{"k0;"}, 0, 9004},             // initial bits only, before the keyed 9005 and 9008
        {{"k0;k1;"}, 3, 9001},
        {{"k0;k2;"}, 3, 9007},
        {{"k0;k1;k2;"}, 3, 9001},       // the first clearing took k(2): the second did not take k(0)
        {{"k2;"}, 3, 9009},
        {{"xp0;"}, 3, 9009},            // Hyperscan matched, PCRE did not confirm
        {{"p0;"}, 3, 9006},
        {{"xp4;", "p4;"}, 3, 9006},     // p4 shares p0's bit and is confirmed on the second parameter
        {{"k0;k3;"}, 3, 9100},
        {{"p1;"}, 3, 9010},
        {{"p1;k5;"}, 3, 9009},
        {{}, 5, 0},
    };
    for (const row &r : rows) {
        const std::string shown = r.params.empty() ? "" : r.params.back();
        EXPECT_EQ(pd_call("system", r.params, WL_SCRIPT, "e|", 0, r.min_level).rule_id, r.id)
            << shown << " at level " << r.min_level;
    }
}

// Random entry lists against a plain model of the walk: the first entry in
// list order whose mask is in the state that the clearing entries left, in
// an enabled group, at the minimum level or above, and not whitelisted.
TEST(RuntimePatternDb, RandomListsGiveTheResultOfTheFullWalk) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        // Few bits, so that many entries share each one.
        auto random_bit = [&]() -> unsigned {
            switch (pick(8)) {
            case 0: return token_db::FIXED + pick(token_db::FIXEDS);
            case 1: return token_db::PCRE + pick(token_db::PCRE_BITS);
            case 2: return pick(2) ? SCRIPT_RULES : PARAMS_BIT;  // 0x8: copied from the entry's flags
            default: return token_db::LITERAL + pick(6);
            }
        };
        auto random_mask = [&] {
            pdw::bits m;
            for (unsigned n = 1 + pick(3); n > 0; --n) m.push_back(random_bit());
            return m;
        };
        pd_install in;
        std::vector<uint32_t> listed;
        token_db t;
        pdw::function f = system_scanning_params(t.db, {});
        for (int n = pick(4); n > 0; --n) f.clearings.push_back({static_cast<int32_t>(random_bit()), random_mask()});
        for (int32_t i = 0; i < 200; ++i) {
            pdw::detection x{20000 + i, random_mask(), PD_ACTION_NONE, static_cast<int32_t>(pick(4))};
            x.grp.enabled = pick(6) != 0;
            if (pick(8) == 0) listed.push_back(static_cast<uint32_t>(x.id));
            f.detections.push_back(x);
        }
        t.d.functions.push_back(f);
        testutil::write_file(in.inst.path("rules_whitelist"), wltest::v4_file({{WL_SCRIPT, 24, listed}}));
        in.put(t.d);
        ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
        for (int call = 0; call < 150; ++call) {
            std::vector<std::string> params;
            for (int n = pick(4); n > 0; --n) {
                std::string p = pick(3) == 0 ? "x" : "";
                for (int m = 1 + pick(4); m > 0; --m)
                    p += pick(3) == 0 ? "p" + std::to_string(pick(token_db::PCRES)) + ";" : "k" + std::to_string(pick(6)) + ";";
                params.push_back(p);
            }
            const int32_t min_level = static_cast<int32_t>(pick(4));
            const bool wl = pick(2) == 0;
            // The model: the bits the scan and the copied flags set.
            std::set<unsigned> state = {SCRIPT_RULES, token_db::FIXED, token_db::FIXED + 1, PARAMS_BIT};
            for (const std::string &p : params)
                for (unsigned i = 0; i < token_db::LITERALS; ++i)
                    if (p.find("k" + std::to_string(i) + ";") != std::string::npos) state.insert(t.k(i));
            for (const std::string &p : params)
                for (unsigned j = 0; j < token_db::PCRES; ++j)
                    if (p.rfind("p" + std::to_string(j) + ";", 0) == 0) state.insert(t.p(j));
            auto all_set = [&](const pdw::bits &m) {
                return std::all_of(m.begin(), m.end(), [&](unsigned b) { return state.count(b) != 0; });
            };
            for (const pdw::clearing &c : f.clearings)
                if (all_set(c.mask)) {
                    state.erase(SCRIPT_RULES);
                    state.erase(static_cast<unsigned>(c.bit));
                }
            int32_t expect = 0;
            for (const pdw::detection &x : f.detections)
                if (all_set(x.mask) && x.grp.enabled == 1 && x.level >= min_level &&
                    !(wl && std::count(listed.begin(), listed.end(), static_cast<uint32_t>(x.id)))) {
                    expect = x.id;
                    break;
                }
            std::string shown;
            for (const std::string &p : params) shown += p + " ";
            EXPECT_EQ(pd_call("system", params, wl ? WL_SCRIPT : "/var/www/other.php", "e|", 0, min_level).rule_id,
                      expect)
                << "seed " << seed << ": " << shown << "level " << min_level << (wl ? " whitelisted script" : "");
        }
    }
}

TEST(RuntimePatternDb, VerdictByActionIdentifierAndExclusionBit) {
    struct row {
        int32_t id, action;
        bool exclusion;  // the mask has 0x4000
        uint32_t block_mode, recognizer;
    } rows[] = {
        {500, PD_ACTION_BLOCK, false, 1, 4},  {501, PD_ACTION_NONE, false, 0, 4},
        {80000, PD_ACTION_NONE, false, 1, 4}, {79999, PD_ACTION_NONE, false, 0, 4},
        {502, PD_ACTION_BLOCK, true, 2, 4},   {503, 0, true, 2, 4},
        {504, PD_ACTION_NONE, true, 0, 4},    {120000, PD_ACTION_BLOCK, false, 1, 5},
    };
    for (const row &r : rows) {
        pd_install in;
        pdw::database d;
        d.initial = {SCRIPT_RULES, EXCLUDE_CHECK_BIT};
        pdw::detection x{r.id, {SCRIPT_RULES}, r.action};
        if (r.exclusion) x.mask.push_back(EXCLUDE_CHECK_BIT);
        x.description = "entry " + std::to_string(r.id);
        d.functions.push_back({"system", 'e', 0, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, {}, {x}});
        in.put(d);
        ASSERT_EQ(vorq_pd_database_init(), 1);
        const vorq_check_result res = pd_call("system", {});
        EXPECT_EQ(res.has_result, 1u);
        EXPECT_EQ(res.rule_id, r.id);
        EXPECT_EQ(res.block_mode, r.block_mode) << r.id;
        EXPECT_EQ(res.recognizer, r.recognizer) << r.id;
        EXPECT_STREQ(res.description, x.description.c_str());
        EXPECT_EQ(res.reserved, 0u);
    }
}

TEST(RuntimePatternDb, GroupsLevelsAndLogAll) {
    pd_install in;
    pdw::database d;
    d.functions.push_back({"system", 'e', 0, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, {},
                           {{6001, {SCRIPT_RULES}, PD_ACTION_NONE, 0, {2, 0, 0}},
                            {6002, {SCRIPT_RULES}, PD_ACTION_NONE, 5, {1, 0, 1}},
                            {6003, {SCRIPT_RULES}, PD_ACTION_NONE, 1, {1, 0, 1}}}});
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    EXPECT_EQ(pd_call("system", {}, "", "e|", 0, 0, 0).rule_id, 6002) << "group 2 is disabled";
    EXPECT_EQ(pd_call("system", {}, "", "e|", 0, 0, 2).rule_id, 6001) << "...unless requested";
    EXPECT_EQ(pd_call("system", {}, "", "e|", 0, 6, 0).has_result, 0u);
    EXPECT_EQ(pd_call("system", {}, "", "e|", 0, 2, 0).rule_id, 6002);
    const vorq_check_result log = pd_call("system", {}, "", "e|", 1, 6, 0);
    EXPECT_EQ(log.recognizer, static_cast<uint32_t>(VORQ_RECOGNIZER_LOG));
    EXPECT_EQ(log.has_result, 1u);
}

TEST(RuntimePatternDb, FiredEntriesWithArgumentBitsMarkTheNewestLetter) {
    pd_install in;
    pdw::database d;
    const int db = d.add_db({{"^e\\|", 20}});
    pdw::function f{"system", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS};
    f.buffer_db = db;
    f.detections = {{7001, {20, PARAMS_BIT}}};  // mask word 0 has 0x8
    d.functions.push_back(f);
    pdw::function g{"exec", 'e', PD_SCAN_BUFFER};
    g.buffer_db = db;
    g.detections = {{7002, {20}}};
    d.functions.push_back(g);
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    for (const auto &[func, id, queue] : {std::tuple{"exec", 7002, "e|i|"}, std::tuple{"system", 7001, "E|i|"}}) {
        vorq_queue_buffer_init(0);
        vorq_queue_buffer_add('i');
        vorq_queue_buffer_add('e');
        vorq_check_result r;
        vorq_free_func_params_new();
        vorq_pd_database_check(&r, entries()[func], vorq_queue_buffer_string(), vorq_queue_buffer_string_len(), 0, 0,
                               0);
        EXPECT_EQ(r.rule_id, id);
        EXPECT_EQ(std::string(vorq_queue_buffer_string()), queue) << func;
    }
}

// A database that marks calls as the rule walk does: "system" has the RCE
// list flag, "curl_exec" the black-URL flag, "exec" none. Lines in list
// order: "curl" and "x" (block), ".*\bnc\b" (block) before ".*-e\s" (log).
pdw::database marking_database() {
    pdw::database d;
    d.marks = PD_MARKS_AS_WALK;
    d.words = 2;
    d.first_pcre_id = 100;
    d.pcre = {{PD_RCE_BIT, "curl"}, {PD_RCE_BIT, "x"}, {PD_RCE_BIT, ".*\\bnc\\b"}, {PD_RCE_LOG_BIT, ".*-e\\s"}};
    // Hyperscan only selects lines: prefilters wider than the lines.
    // Two RCE databases: the lines' order is their ids', whichever database reports them.
    d.rce_dbs = {d.add_db({{"curl", 100, HS_FLAG_SINGLEMATCH}, {"-e", 103, HS_FLAG_SINGLEMATCH}}),
                 d.add_db({{"x", 101, HS_FLAG_SINGLEMATCH}, {"nc", 102, HS_FLAG_SINGLEMATCH}})};
    d.domain_db = d.add_db({{"^evil\\.example\\z", 0, HS_FLAG_SINGLEMATCH}});
    const int buffer = d.add_db({{"^E", 64}, {"^U", 65}, {"^e\\|F", 66}, {"^f", 67}});
    pdw::function sys{"system", 'e', PD_SCAN_BUFFER | PD_LIST_RCE};
    sys.detections = {{80001, {64}, PD_ACTION_BLOCK}};
    pdw::function cu{"curl_exec", 'u', PD_SCAN_BUFFER | PD_LIST_DOMAIN};
    cu.detections = {{80002, {65}, PD_ACTION_BLOCK}};
    pdw::function ex{"exec", 'e', PD_SCAN_BUFFER};
    ex.detections = {{80003, {64}, PD_ACTION_BLOCK}, {80005, {66}, PD_ACTION_BLOCK}};
    pdw::function fo{"fopen", 'f', PD_SCAN_BUFFER};
    fo.detections = {{80004, {67}}};
    fo.detections[0].marks = PD_FIRE_MARKS;
    for (pdw::function *f : {&sys, &cu, &ex, &fo}) {
        f->buffer_db = buffer;
        d.functions.push_back(*f);
    }
    return d;
}

// The marks of vorq_param_check, by the database's own scans, through the
// host's entry point: the list flags select the tests, the RCE lines need
// 2 bytes, the first parameter with a hit and in it the first line decide
// (a "log" line sets the RCE logger mode), domains need 5 bytes; the
// marked letter is in the queue before the check.
TEST(RuntimePatternDb, ADatabaseMarksTheCallsLetterAsTheStoragesHostDoes) {
    pd_install in;
    in.put(marking_database());
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    ASSERT_EQ(vorq_get_database_version(), 1);
    struct row {
        const char *func;
        std::vector<std::string> params;
        int rule;    // 0: nothing fires
        int logger;  // the RCE logger mode after the call
    };
    const row rows[] = {
        {"system", {"curl -s http://a/b"}, 80001, 0},
        {"system", {"ls", "x"}, 0, 0},              // "x": one byte, not tested
        {"system", {"xy"}, 80001, 0},
        {"system", {"nc -e sh"}, 80001, 0},         // the block line comes first
        {"system", {"q -e sh"}, 80001, 1},          // only the log line
        {"system", {"q -e sh", "nc"}, 80001, 1},    // the first parameter with a hit decides
        {"system", {"ls -l"}, 0, 0},
        {"exec", {"curl -s http://a/b"}, 0, 0},     // no list flags: no mark
        {"curl_exec", {"http://www.evil.example:80/a"}, 80002, 0},
        {"curl_exec", {"evil.example"}, 80002, 0},
        {"curl_exec", {"evil"}, 0, 0},              // four bytes: not looked up
        {"curl_exec", {"http://good.example/"}, 0, 0},
        {"system", {"http://evil.example/"}, 0, 0},  // the domain test is not system's
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.func) + "(" + r.params[0] + ")");
        vorq_queue_buffer_init(1);
        vorq_reset_logger_rce();
        vorq_free_func_params_new();
        for (const std::string &p : r.params) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
        vorq_call c{r.func, nullptr, nullptr, nullptr, 0, -1, 0, 0, 0};
        vorq_check_result res;
        vorq_check_call(&c, &res);
        EXPECT_EQ(res.has_result ? res.rule_id : 0, r.rule);
        EXPECT_EQ(vorq_is_rce_logger_log_mode(), r.logger);
        if (r.logger) {
            EXPECT_EQ(res.recognizer, static_cast<uint32_t>(VORQ_RECOGNIZER_INTERNAL));
        }
        const char marked = static_cast<char>(std::toupper(static_cast<unsigned char>(vorq_queue_buffer_string()[0])));
        EXPECT_EQ(vorq_queue_buffer_string()[0] == marked, r.rule != 0) << vorq_queue_buffer_string();
    }
    // A fire marks the newest letter by the entry's own marks word: fopen's
    // rule leaves "F|", on which exec's second rule fires.
    vorq_queue_buffer_init(1);
    vorq_free_func_params_new();
    for (const char *func : {"fopen", "exec"}) {
        vorq_call c{func, nullptr, nullptr, nullptr, 1, -1, 0, 0, 0};
        vorq_check_result res;
        vorq_check_call(&c, &res);
        EXPECT_EQ(res.rule_id, std::string(func) == "fopen" ? 80004 : 80005);
    }
    EXPECT_EQ(std::string(vorq_queue_buffer_string()), "e|F|");
}

// The RCE database's offset is read with the header's marks only, and must
// then be one of the scratch list's databases.
TEST(RuntimePatternDb, TheRceDatabaseIsCheckedWhenTheHeaderAsksForMarks) {
    pd_install in;
    pdw::database d = marking_database();
    std::string bytes = pdw::write(d).bytes;
    const uint64_t bogus = 96;  // the function list: offsets of function entries, no database
    std::memcpy(&bytes[offsetof(pd_header, rce_db)], &bogus, 8);
    pdw::publish(in.path('B'), bytes);
    EXPECT_EQ(vorq_pd_database_init(), 0);
    const uint32_t none = 0;
    std::memcpy(&bytes[offsetof(pd_header, marks)], &none, 4);
    pdw::publish(in.path('B'), bytes);
    EXPECT_EQ(vorq_pd_database_init(), 1) << "without marks the field is not read";
}

pdw::database mode_database() {
    pdw::database d;
    d.signature = -5;
    const int db = d.add_db({{"e\\|", 20}});
    d.mode = pdw::function{"fopen", 'f', PD_READ_MODE | PD_WRITE_LOG};
    d.list_mode_entry = true;
    pdw::function sys{"system", 'e', PD_SCAN_BUFFER};
    sys.buffer_db = db;
    sys.detections = {{8001, {20}, PD_ACTION_BLOCK}};
    d.functions = {sys, {"error_log", 0, PD_WRITE_LOG}};
    d.rinit = pdw::function{"", 0, 0};
    d.rinit->detections = {{8002, {SCRIPT_RULES}, PD_ACTION_BLOCK}};
    return d;
}

TEST(RuntimePatternDb, TheLoaderEntersPatternDatabaseModeAndTheChainsUseIt) {
    pd_install in;
    in.inst.install(rt::package(rt::yaml(rt::rule(1, "c:e"))));
    const std::string path = in.put(mode_database());
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    EXPECT_EQ(vorq_get_database_version(), 1);
    EXPECT_STREQ(vorq_get_current_db_path(), path.c_str());
    EXPECT_EQ(vorq_get_current_db_sig(), -5);
    char out[3];
    EXPECT_EQ(vorq_is_function_hooked("system", out), nullptr);

    static std::vector<std::string> seen;
    seen.clear();
    vorq_func_foreach([](const char *name, const char *descriptor, int watched, int write_log, const void *entry) {
        EXPECT_EQ(descriptor, nullptr);
        EXPECT_NE(entry, nullptr);
        seen.push_back(std::string(name) + ":" + std::to_string(watched) + std::to_string(write_log));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"fopen:11", "fopen:11", "system:10", "error_log:01"}))
        << "the mode-checked entry first, and again from the list";

    const std::map<std::string, std::string> infos = {
        {"fopen", std::string{'f', 'd', 0x50}}, {"system", std::string{'e', 'd', 0x30}},
        {"error_log", std::string{'\0', 'd', 0x40}}};
    for (const auto &[name, info] : infos) {
        ASSERT_NE(vorq_pd_database_make_info(entries()[name], out), nullptr);
        EXPECT_EQ(std::string(out, 3), info) << name;
    }
    EXPECT_EQ(vorq_pd_database_is_args_requirde(entries()["fopen"]), 1);
    EXPECT_EQ(vorq_pd_database_is_write_log(entries()["system"]), 0);

    vorq_check_result r;
    vorq_check_chain_rinit(&r, 0, 0, 0, "/var/www/index.php");
    EXPECT_EQ(r.rule_id, 8002) << "the request-init chain asks the database, not the storage";
    EXPECT_EQ(r.block_mode, 1u);
    EXPECT_EQ(pd_call("system", {}, "", "e|").rule_id, 8001);

    vorq_free_global_copy();
    EXPECT_EQ(vorq_pd_database_func_foreach([](const char *, const char *, int, int, const void *) {}), 0);
    vorq_copy_options none{nullptr, nullptr};
    std::filesystem::remove(path);
    ASSERT_EQ(vorq_make_global_copy(&none), 0);
    EXPECT_EQ(vorq_get_database_version(), 0) << "without a database the storage serves";
}

TEST(RuntimePatternDb, ARenamePublishedReplacementDoesNotDisturbALoadedProcess) {
    pd_install in;
    const std::string path = in.put(mode_database());
    ASSERT_EQ(vorq_pd_database_init(), 1);
    const void *entry = entries()["system"];
    pdw::database next = mode_database();
    next.signature = 9;
    next.functions[0].detections[0].id = 8100;
    pdw::publish(path, pdw::write(next).bytes);
    vorq_check_result r;
    std::string buf = "e|";
    vorq_pd_database_check(&r, entry, buf.data(), 2, 0, 0, 0);
    EXPECT_EQ(r.rule_id, 8001) << "the mapping still shows the file that was loaded";
    EXPECT_EQ(vorq_get_current_db_sig(), -5);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    EXPECT_EQ(pd_call("system", {}, "", "e|").rule_id, 8100);
}

void put_u64(std::string &b, uint64_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
void put_u32(std::string &b, uint64_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
uint64_t get_u64(const std::string &b, uint64_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

TEST(RuntimePatternDb, DamagedFilesAreRefused) {
    pdw::database d = mode_database();
    d.first_pcre_id = 100;
    d.pcre = {{4, "abc"}};
    d.functions[0].clearings = {{25, {20}}};
    const pdw::layout good = pdw::write(d);
    const uint64_t sys = good.functions[0];
    const uint64_t lists = sys + sizeof(pd_function_entry);
    const uint64_t db = good.hs_databases[0].offset;
    struct row {
        const char *what;
        std::function<void(std::string &)> damage;
        int expect;
    };
    const std::vector<row> rows = {
        {"the good file", [](std::string &) {}, 1},
        {"a byte appended", [](std::string &b) { b.push_back('\0'); }, 1},
        {"cut by one byte", [](std::string &b) { b.pop_back(); }, 0},
        {"only the header", [](std::string &b) { b.resize(sizeof(pd_header)); }, 0},
        {"a short header", [](std::string &b) { b.resize(95); }, 0},
        {"magic", [](std::string &b) { b[1] ^= 1; }, 0},
        {"version 0x701", [](std::string &b) { put_u64(b, 8, 0x701); }, 0},
        {"no words", [](std::string &b) { put_u32(b, 20, 0); }, 0},
        {"too many words", [](std::string &b) { put_u32(b, 20, PD_MAX_WORDS + 1); }, 0},
        {"words beyond the masks", [](std::string &b) { put_u32(b, 20, 400); }, 0},
        {"initial state outside", [](std::string &b) { put_u64(b, 32, b.size() - 4); }, 0},
        {"function entry outside", [](std::string &b) { put_u64(b, PD_FUNCTIONS_OFFSET, b.size()); }, 0},
        {"function name outside", [&](std::string &b) { put_u64(b, sys, b.size() + 1); }, 0},
        {"a database not in the scratch list", [&](std::string &b) { put_u64(b, sys + 24, good.initial_state); }, 0},
        {"clearing entry outside", [&](std::string &b) { put_u64(b, lists, b.size() - 8); }, 0},
        {"clearing bit negative", [&](std::string &b) { put_u32(b, good.clearings[0], 0xFFFFFFFF); }, 0},
        {"clearing bit beyond N words", [&](std::string &b) { put_u32(b, good.clearings[0], 64); }, 0},
        {"detection group outside", [&](std::string &b) { put_u64(b, good.detections[0] + 16, b.size() - 11); }, 0},
        {"description unterminated",
         [&](std::string &b) {
             b.back() = 'x';
             put_u64(b, good.detections[0] + 24, b.size() - 1);
         },
         0},
        {"pcre entry outside", [&](std::string &b) { put_u64(b, good.pcre_table, b.size() - 8); }, 0},
        {"pcre bit beyond N words", [&](std::string &b) { put_u32(b, good.pcre_entries[0], 64); }, 0},
        {"scratch list unterminated", [&](std::string &b) { put_u64(b, good.scratch_list, b.size() - 8); }, 0},
        {"database misaligned", [&](std::string &b) { put_u64(b, good.scratch_list, db + 4); }, 0},
        {"database header byte", [&](std::string &b) { b[db + 2] ^= 1; }, 0},
        {"database length", [&](std::string &b) { put_u32(b, db + 8, 0x7FFFFFFF); }, 0},
        {"database engine byte", [&](std::string &b) { b[db + good.hs_databases[0].size - 100] ^= 0x10; }, 0},
        {"exclude database elsewhere", [&](std::string &b) { put_u64(b, 64, db + 64); }, 0},
        {"mode entry outside", [](std::string &b) { put_u64(b, 88, b.size() - 8); }, 0},
        {"request-init lists unterminated",
         [&](std::string &b) {
             for (uint64_t at = good.rinit + sizeof(pd_function_entry); at + 8 <= good.rinit + 96; at += 8)
                 put_u64(b, at, get_u64(b, at) == 0 ? 1 : get_u64(b, at));
             b.resize(good.rinit + 96);
         },
         0},
    };
    for (const row &r : rows) {
        pd_install in;
        std::string bytes = good.bytes;
        r.damage(bytes);
        pdw::publish(in.path('B'), bytes);
        EXPECT_EQ(vorq_pd_database_init(), r.expect) << r.what;
        // Whatever was refused leaves nothing loaded behind.
        if (r.expect == 0) {
            EXPECT_EQ(vorq_get_current_db_sig(), 0) << r.what;
        }
    }
}

// The block pcre_compile makes of `pattern` (options 0), as a PCRE entry
// holds it after its 16-byte head.
std::string compiled_block(const std::string &pattern) {
    const char *err = nullptr;
    int off = 0;
    pcre *re = pcre_compile(pattern.c_str(), 0, &err, &off, nullptr);
    if (re == nullptr) return {};
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    std::string out(reinterpret_cast<const char *>(re), size);
    pcre_free(re);
    return out;
}

// A database whose PCRE entries (bits 21 and 22, ids 100 and 101) confirm
// the parameter scans of "system".
pdw::database pcre_database(const std::string &first, const std::string &second) {
    pdw::database d;
    d.first_pcre_id = 100;
    const int db = d.add_db({{"^", 100}, {"^", 101}});
    d.pcre = {{21, first}, {22, second}};
    d.functions.push_back(system_scanning_params(db, {{1005, {21}}, {1006, {22}}}));
    return d;
}

// The entries hold the compiled blocks, at whatever offset and alignment the
// file gives them; the loader runs its own copies with the library's match
// and recursion limits.
TEST(RuntimePatternDb, PcreEntriesHoldCompiledBlocksThatConfirmAtAnyAlignment) {
    const pdw::database d = pcre_database("cmd=[a-z]+;", "(a|b)*z");
    const pdw::layout good = pdw::write(d);
    ASSERT_EQ(good.pcre_entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string block = compiled_block(d.pcre[i].pattern);
        ASSERT_FALSE(block.empty());
        EXPECT_EQ(good.bytes.substr(good.pcre_entries[i] + 16, block.size()), block) << "entry " << i;
    }
    // The same file, and copies with both entries moved to the end at each
    // offset modulo 8 (the table repointed), before the databases' alignment
    // matters: the moved entries follow the last database.
    std::vector<std::string> files = {good.bytes};
    for (size_t shift = 1; shift < 8; ++shift) {
        std::string b = good.bytes;
        b.append(shift, '\0');
        for (size_t i = 0; i < 2; ++i) {
            const uint64_t from = good.pcre_entries[i];
            const uint64_t to = b.size();
            b += good.bytes.substr(from, 16 + compiled_block(d.pcre[i].pattern).size());
            put_u64(b, good.pcre_table + 8 * i, to);
        }
        files.push_back(b);
    }
    const std::string deep = std::string(3000, 'a') + "z";  // a group repeated 3000 times
    struct row {
        std::string param;
        int32_t id;
    } rows[] = {
        {"cmd=ls;", 1005},
        {"cmd=;", 0},     // Hyperscan passes every text, PCRE decides
        {"xcmd=ls;", 0},  // anchored at the start
        {"ababz", 1006},
        {deep, 0},  // beyond the recursion limit: no match, as the rule walk sees it
    };
    for (size_t f = 0; f < files.size(); ++f) {
        pd_install in;
        pdw::publish(in.path('B'), files[f]);
        ASSERT_EQ(vorq_pd_database_init(), 1) << "file " << f;
        for (const row &r : rows)
            EXPECT_EQ(pd_call("system", {r.param}).rule_id, r.id) << "file " << f << ", " << r.param.substr(0, 12);
    }
}

// Exclude-list ids from the first PCRE id on exclude only when their
// compiled block confirms, for the parameters and the script alike.
TEST(RuntimePatternDb, ExcludeListIdsPastTheFirstPcreIdAreConfirmedByTheirBlocks) {
    pd_install in;
    pdw::database d;
    d.first_pcre_id = 100;
    d.exclude_db = d.add_db({{"vendor", 100}});  // prefilter: PCRE decides, anchored
    d.pcre = {{63, "(?s:.*?)/vendor/[a-z]+\\.php"}};
    d.functions.push_back({"exec", 'e', PD_EXCLUDE_ARGS, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           {}, {{2001, {EXCLUDE_BIT}}}});
    d.functions.push_back({"include", 'i', PD_EXCLUDE_SCRIPT, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB, pdw::NO_DB,
                           pdw::NO_DB, {}, {{2003, {9}}}});
    d.initial = {SCRIPT_RULES, 9};
    in.put(d);
    ASSERT_EQ(vorq_pd_database_init(), 1);
    struct row {
        const char *func;
        std::vector<std::string> params;
        std::string script;
        int32_t id;
    } rows[] = {
        {"exec", {"/www/vendor/a.php"}, "", 2001},
        {"exec", {"/www/vendor/A.php"}, "", 0},  // Hyperscan matches, the block does not
        {"include", {}, "/www/vendor/a.php", 0},  // excluded: 0x200 cleared
        {"include", {}, "/www/vendor/1.php", 2003},
    };
    for (const row &r : rows)
        EXPECT_EQ(pd_call(r.func, r.params, r.script).rule_id, r.id)
            << r.func << " " << (r.params.empty() ? r.script : r.params[0]);
}

// Damage to a PCRE entry's block that its header shows is refused at load.
TEST(RuntimePatternDb, DamagedPcreBlocksAreRefused) {
    const pdw::layout good = pdw::write(pcre_database("(?<tag>abc)[0-9]", "x"));
    const uint64_t code = good.pcre_entries[0] + 16;  // header fields by PCRE 8's offsets
    const uint64_t flags = code + 12, top_bracket = code + 30, top_backref = code + 32, name_offset = code + 34,
                   entry_size = code + 36, name_count = code + 38, tables = code + 48;
    auto put_u16 = [](std::string &b, uint64_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    auto get_u32 = [](const std::string &b, uint64_t at) {
        uint32_t v;
        std::memcpy(&v, &b[at], 4);
        return v;
    };
    struct row {
        const char *what;
        std::function<void(std::string &)> damage;
        int expect;
    };
    const std::vector<row> rows = {
        {"the good file", [](std::string &) {}, 1},
        {"magic", [&](std::string &b) { b[code] ^= 1; }, 0},
        {"magic in the other byte order", [&](std::string &b) { std::reverse(&b[code], &b[code + 4]); }, 0},
        {"size below the header", [&](std::string &b) { put_u32(b, code + 4, 63); }, 0},
        {"size beyond the file", [&](std::string &b) { put_u32(b, code + 4, static_cast<uint32_t>(b.size())); }, 0},
        {"size at most", [&](std::string &b) { put_u32(b, code + 4, 0xFFFFFFFF); }, 0},
        {"not 8-bit mode", [&](std::string &b) { put_u32(b, flags, get_u32(b, flags) & ~1u); }, 0},
        {"own character tables", [&](std::string &b) { put_u64(b, tables, 0x7f0000001000); }, 0},
        {"padding after the tables", [&](std::string &b) { b[tables + 8] = 1; }, 0},
        {"back reference to a missing group", [&](std::string &b) { put_u16(b, top_backref, 2); }, 0},
        {"back reference to the group", [&](std::string &b) { put_u16(b, top_backref, 1); }, 1},
        {"no group for the name's back reference",
         [&](std::string &b) {
             put_u16(b, top_bracket, 0);
             put_u16(b, top_backref, 1);
         },
         0},
        {"name table after the header's end", [&](std::string &b) { put_u16(b, name_offset, 66); }, 0},
        {"name table inside the header", [&](std::string &b) { put_u16(b, name_offset, 60); }, 0},
        {"names reach past the block", [&](std::string &b) { put_u16(b, name_count, 0x4000); }, 0},
        {"name entry no larger than its number", [&](std::string &b) { put_u16(b, entry_size, 2); }, 0},
        {"name without its NUL", [&](std::string &b) { b[code + 64 + 2 + 3] = 'x'; }, 0},
        {"size one byte short of the code", [&](std::string &b) { put_u32(b, code + 4, get_u32(b, code + 4) - 1); }, 0},
        {"size leaving one byte of code", [&](std::string &b) { put_u32(b, code + 4, 64 + 6 + 1); }, 0},
        {"code not opening with a group", [&](std::string &b) { b[code + 64 + 6] ^= 0x40; }, 0},
        {"top-level link past the size", [&](std::string &b) { b[code + 64 + 6 + 1] = 0x7f; }, 0},
        {"entry cut by the end of the file",
         [&](std::string &b) { put_u64(b, good.pcre_table, b.size() - 16 - 32); }, 0},
    };
    for (const row &r : rows) {
        pd_install in;
        std::string bytes = good.bytes;
        r.damage(bytes);
        pdw::publish(in.path('B'), bytes);
        EXPECT_EQ(vorq_pd_database_init(), r.expect) << r.what;
        if (r.expect == 1) {
            EXPECT_EQ(pd_call("system", {"abc7"}).rule_id, 1005) << r.what;
        }
    }
}

}  // namespace
