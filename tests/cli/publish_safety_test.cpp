// Publishing the compiler's outputs safely: a symbolic link planted at a
// temporary name is never written through, and two builds in one directory
// take turns, so a reader never sees a published file half-written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "mmap_image.h"
#include "script_files.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

const char *const RULES =
    "preffix:\n  - e: [system]\n  - i: [include]\n  - f: [fopen]\n"
    "rules_group:\n  - group:\n      group_id: 1\n      enabled: yes\n"
    "rules:\n  - rule:\n      id: 7\n      detection: 'c:e'\n      group_id: 1\n      script: /var/www/a.php\n";

bool is_regular_file(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(CliPublish, PlantedLinksAtTemporaryNamesAreNeverWrittenThrough) {
    char base[SCRIPT_BASE_NAME_LEN + 1];
    ASSERT_EQ(script_base_name("/var/www/a.php", base), 0);
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string temporary;  // where the link is planted
        std::string published;  // what the command publishes
    } rows[] = {
        {"mkbin", {"mkbin"}, ".rules.raw", ".rules"},
        {"mkdump", {"mkdump", ".rules", "img"}, "img.tmp", "img"},
        {"mksbins list", {"mksbins", "rules.yaml"}, SCRIPT_LIST_RAW_NAME, SCRIPT_LIST_NAME},
        {"mksbins rule file", {"mksbins", "rules.yaml"}, std::string(base) + SCRIPT_RULE_RAW_SUFFIX,
         std::string(base) + SCRIPT_RULE_SUFFIX},
    };
    for (const row &r : rows) {
        scratch_dir dir, elsewhere;
        write_file(dir.file("rules.yaml"), RULES);
        if (r.what != std::string("mkbin")) {
            ASSERT_EQ(run_make_storage({"mkbin"}, dir.path()).status, 0);
        }
        const std::string victim = elsewhere.file("victim");
        write_file(victim, "precious");
        ASSERT_EQ(symlink(victim.c_str(), dir.file(r.temporary).c_str()), 0);
        const testutil::run_result res = run_make_storage(r.args, dir.path());
        EXPECT_EQ(res.status, 0) << r.what << res.out << res.err;
        EXPECT_EQ(read_file(victim), "precious") << r.what << ": the link's target was written";
        EXPECT_TRUE(is_regular_file(dir.file(r.published))) << r.what << ": the published name is not a regular file";
    }
}

TEST(CliPublish, ConcurrentBuildsInOneDirectoryTakeTurns) {
    scratch_dir dir;
    testutil::copy_dir_files(std::string(SOURCE_ROOT) + "/examples", dir.path());
    ASSERT_EQ(run_make_storage({"mkbin"}, dir.path()).status, 0);
    const std::string published = dir.file(".rules");
    const auto full_size = std::filesystem::file_size(published);

    // Three builders and one image maker, each five times over.
    constexpr int WORKERS = 4, ROUNDS = 5;
    std::atomic<int> running{WORKERS};
    std::vector<int> failures(WORKERS, 0);
    std::vector<std::thread> builds;
    for (int i = 0; i < WORKERS; ++i)
        builds.emplace_back([&, i] {
            for (int round = 0; round < ROUNDS; ++round) {
                const int status = i < 3 ? run_make_storage({"mkbin"}, dir.path()).status
                                         : run_make_storage({"mkdump", ".rules", ".rulesdump"}, dir.path()).status;
                if (status != 0) ++failures[static_cast<size_t>(i)];
            }
            --running;
        });
    long looks = 0, short_reads = 0;
    while (running > 0) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(published, ec);
        ++looks;
        if (ec || size != full_size) ++short_reads;
    }
    for (std::thread &t : builds) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(short_reads, 0) << "of " << looks << " looks at the published file";
    EXPECT_EQ(std::filesystem::file_size(published), full_size);
    EXPECT_EQ(run_make_storage({"qtest", ".rulesdump"}, dir.path()).status, 0);
}

// A storage whose relocation list has one flipped bit in a slot offset
// (kept as a fixture): the checksum, which covers only the area, accepts
// it, and the root's rule-chain slot keeps the building process's address.
// Before the pointer check, mkdump and qtest accepted it and `test` crashed.
TEST(CliPublish, DamagedRelocationListIsRefusedWithANumberedMessage) {
    const std::string damaged = testutil::fixture("storage/damaged-reloc.rules");
    scratch_dir dir;
    testutil::copy_dir_files(testutil::fixture("runtime/package"), dir.path());
    const testutil::run_result made = run_make_storage({"mkdump", damaged, "img"}, dir.path());
    EXPECT_EQ(made.status, 1) << made.out << made.err;
    EXPECT_EQ(made.err, "[0324] " + damaged + " has pointers outside its area (a damaged relocation list)\n");
    EXPECT_FALSE(testutil::file_exists(dir.file("img")));
    // An image made from it without the check (as an older mkdump did):
    // qtest and test refuse it instead of following the stale address.
    ASSERT_EQ(brp_create_mmap_dump(damaged.c_str(), dir.file("old.img").c_str()), 0);
    for (const char *command : {"qtest", "test"}) {
        const testutil::run_result r = run_make_storage({command, "old.img"}, dir.path());
        EXPECT_EQ(r.status, 1) << command << r.out << r.err;
        if (r.out.find("fail") != std::string::npos && r.err.empty()) continue;  // the address was taken
        EXPECT_EQ(r.err, "[0325] old.img has pointers outside its area\n") << command;
    }
}

}  // namespace
