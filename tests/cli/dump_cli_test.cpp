// Black-box tests of the mmap dump commands: mkdump, qtest and test round-trip
// a ".rules" built from the example package; a changed source fails the
// integrity test; a bad storage file makes no dump and keeps an existing one.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using testutil::copy_dir_files;
using testutil::file_exists;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

struct example_dir : scratch_dir {
    example_dir() {
        copy_dir_files(std::string(SOURCE_ROOT) + "/examples", path());
        auto r = run_make_storage({"mkbin"}, path());
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

TEST(CliDump, MakeQuickTestAndIntegrityTestRoundTrip) {
    example_dir dir;
    auto r = run_make_storage({"mkdump", ".rules", ".rulesdump"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Create .rulesdump [.rulesdump.tmp] file... done\n");
    EXPECT_FALSE(file_exists(dir.file(".rulesdump.tmp")));

    r = run_make_storage({"qtest", ".rulesdump"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "quick test mmap .rulesdump file... success\n");

    r = run_make_storage({"test", ".rulesdump"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "integrity test mmap .rulesdump file... success\n");
    EXPECT_EQ(r.err, "");

    // A source changed after the build: the integrity test stops with the
    // verification's message; the quick test still passes.
    write_file(dir.file("black_urls_list"), read_file(dir.file("black_urls_list")) + "added-later.example\n");
    r = run_make_storage({"test", ".rulesdump"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "integrity test mmap .rulesdump file... ");
    EXPECT_EQ(r.err, "[0132] Something wrong on finding of added-later.example, filename: 'black_urls_list'\n");
    EXPECT_EQ(run_make_storage({"qtest", ".rulesdump"}, dir.path()).status, 0);
}

TEST(CliDump, BadStorageFileMakesNoDumpAndKeepsTheOldOne) {
    scratch_dir dir;
    write_file(dir.file("bad.rules"), std::string("\x1c not a storage file", 20));
    write_file(dir.file("dump"), "existing image");
    auto r = run_make_storage({"mkdump", "bad.rules", "dump"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Create dump [dump.tmp] file... fail\n");
    EXPECT_EQ(read_file(dir.file("dump")), "existing image");

    r = run_make_storage({"qtest", "dump"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "quick test mmap dump file... fail\n");
    r = run_make_storage({"test", "missing"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "integrity test mmap missing file... fail\n");
}

}  // namespace
