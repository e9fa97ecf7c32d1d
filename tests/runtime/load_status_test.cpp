// What the library says of the loaded copy for a host's status page: the
// engine chosen by the search (storage file, image, pattern database), the
// rule count and the load time, and nothing once the copy is released or a
// load failed.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "harness.h"
#include "test_util.h"

namespace {

const std::string RULES = rt::rule(80001, "s:e|") + rt::rule(80002, "s:f|") + rt::rule(80003, "r:e\\|i\\|");

TEST(LoadStatus, EngineRuleCountAndTimeFollowTheLoadedCopy) {
    rt::package pkg(rt::yaml(RULES));
    // make-patterndb beside the storage: the same three rules as a database.
    const testutil::run_result made = testutil::run({MAKE_PATTERNDB_BIN}, pkg.dir());
    ASSERT_EQ(made.status, 0) << made.err;
    // A database counts its detection entries, one per rule and function
    // entry, as make-patterndb reports them: "[0394] .rules.v2: N detection entries ...".
    const size_t colon = made.out.find(": ");
    ASSERT_NE(colon, std::string::npos) << made.out;
    const int64_t database_entries = std::stoll(made.out.substr(colon + 2));
    ASSERT_GT(database_entries, 3);
    struct row {
        const char *what;
        bool image, database;
        int engine;
        int64_t rules;
    } rows[] = {
        {"storage file", false, false, VORQ_ENGINE_STORAGE, 3},
        {"image not older than the storage", true, false, VORQ_ENGINE_IMAGE, 3},
        {"pattern database", false, true, VORQ_ENGINE_PATTERN_DB, database_entries},
    };
    for (const row &r : rows) {
        rt::installation inst;
        inst.install(pkg, 'B', 1000);
        if (r.image) inst.install_image(pkg, 'B', 2000);
        if (r.database) testutil::write_file(inst.path(".rules.v2"), testutil::read_file(pkg.dir() + "/.rules.v2"));
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED) << r.what;
        EXPECT_EQ(vorq_get_loaded_engine(), r.engine) << r.what;
        EXPECT_EQ(vorq_get_loaded_rule_count(), r.rules) << r.what;
        EXPECT_GE(vorq_get_loaded_time(), before) << r.what;
        EXPECT_LE(vorq_get_loaded_time(), static_cast<int64_t>(std::time(nullptr))) << r.what;
        vorq_free_global_copy();
        EXPECT_EQ(vorq_get_loaded_engine(), VORQ_ENGINE_NONE) << r.what;
        EXPECT_EQ(vorq_get_loaded_rule_count(), 0) << r.what;
        EXPECT_EQ(vorq_get_loaded_time(), 0) << r.what;
    }
}

TEST(LoadStatus, AFailedReloadKeepsTheStatusOfTheRulesInUse) {
    rt::package small(rt::yaml(rt::rule(80001, "s:e|")));
    rt::installation inst;
    inst.install(small, 'B', 1000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    const int64_t at = vorq_get_loaded_time();
    testutil::write_file(inst.path("sigs/PA_RULES_VERSION/.rules"), "not a storage");
    EXPECT_NE(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(vorq_get_loaded_engine(), VORQ_ENGINE_STORAGE);
    EXPECT_EQ(vorq_get_loaded_rule_count(), 1);
    EXPECT_EQ(vorq_get_loaded_time(), at);
    // A first load that fails leaves nothing to report.
    vorq_free_global_copy();
    std::filesystem::remove(inst.path(".rules"));
    EXPECT_NE(vorq_make_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(vorq_get_loaded_engine(), VORQ_ENGINE_NONE);
}

}  // namespace
