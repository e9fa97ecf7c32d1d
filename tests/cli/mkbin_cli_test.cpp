// Black-box tests of make-storage: the usage text and the mkbin pipeline,
// with standard output, standard error and exit status compared exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "dumper.h"
#include "test_util.h"

namespace {

using testutil::file_exists;
using testutil::fixture;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

TEST(CliUsage, PrintsUsageWithoutFinalNewlineAndExitsZero) {
    const std::string usage = read_file(fixture("cli/usage.txt"));
    ASSERT_FALSE(usage.empty());
    ASSERT_NE(usage.back(), '\n');
    scratch_dir dir;
    const std::vector<std::vector<std::string>> cases = {
        {}, {"help"}, {"MKBIN"}, {"mkdump", "only-one"}, {"qtest"}, {"test"}, {"rwldump"}, {"mksbins"}, {"mkbinx"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        auto r = run_make_storage(args, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(dir.file(".rules")));
}

// A successful build: ".rules" with mode 0644, no ".rules.raw", and a
// storage whose slot 0 holds the global data record, its first allocation.
void expect_published(const scratch_dir &dir) {
    EXPECT_FALSE(file_exists(dir.file(".rules.raw")));
    struct stat st;
    ASSERT_EQ(stat(dir.file(".rules").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    void *area = brp_restore_dump(dir.file(".rules").c_str(), dump_key);
    ASSERT_NE(area, nullptr);
    const unsigned char *root = static_cast<const unsigned char *>(brp_get_pointer_with_number(area, 0));
    ASSERT_NE(root, nullptr);
    const brp_chunk *c = reinterpret_cast<const brp_chunk *>(root - BRP_CHUNK_SIZE);
    EXPECT_EQ(+c->size, static_cast<uint64_t>(GLOBAL_DATA_SIZE));
    EXPECT_EQ(+c->status, BRP_USED);
    EXPECT_EQ(root, static_cast<unsigned char *>(area) + BRP_FIRST_DATA);  // the first allocation
    free(area);
}

// A scratch directory holding the smallest package that passes verification.
struct package_dir : scratch_dir {
    package_dir() { testutil::copy_dir_files(fixture("packages/minimal"), path()); }
};

TEST(CliMkbin, WritesVerifiedStorage) {
    package_dir dir;
    auto r = run_make_storage({"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_published(dir);
}

TEST(CliMkbin, ExtraWordsAreIgnoredAndOldFileIsReplaced) {
    package_dir dir;
    write_file(dir.file(".rules"), "old content");
    chmod(dir.file(".rules").c_str(), 0600);
    auto r = run_make_storage({"mkbin", "extra", "words"}, dir.path());
    EXPECT_EQ(r.status, 0);
    expect_published(dir);
}

TEST(CliMkbin, FailedChildLeavesRulesUntouched) {
    package_dir dir;
    write_file(dir.file(".rules"), "old content");
    // ".rules.raw" can't be created while a directory has its name.
    ASSERT_EQ(mkdir(dir.file(".rules.raw").c_str(), 0755), 0);
    auto r = run_make_storage({"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "[0156] Something wrong on bin creation\n");
    EXPECT_EQ(r.out, "[0157] Child exited with code 255\n");
    EXPECT_EQ(read_file(dir.file(".rules")), "old content");
}

TEST(CliMkbin, FailedRenameIsReported) {
    package_dir dir;
    ASSERT_EQ(mkdir(dir.file(".rules").c_str(), 0755), 0);
    write_file(dir.file(".rules/keep"), "x");
    auto r = run_make_storage({"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[0202] Can't rename .rules.raw to .rules (Errno:21, Is a directory)\n");
    EXPECT_TRUE(file_exists(dir.file(".rules.raw")));
}

}  // namespace
