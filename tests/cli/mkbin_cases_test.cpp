// Golden black-box cases of mkbin: each directory of tests/fixtures/mkbin-cases
// holds a rule package and its expected standard output, standard error and
// exit status. A failed build must leave an existing ".rules" untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "dumper.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::file_exists;
using testutil::fixture;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

// Each case directory is copied into a fresh scratch directory, without ".keep" and the
// "expected." files, and mkbin runs on the copy. Its status, output and errors are then compared
// with the expectations read from the case directory itself. A planted ".rules" shows the outcome:
// a good build must put a restorable storage in its place, a failed one must leave its text as it
// was.
bool is_expectation(const fs::path &p) { return p.filename().string().rfind("expected.", 0) == 0; }

TEST(CliMkbinCases, GoldenOutputAndStatus) {
    std::vector<fs::path> cases;
    for (const auto &e : fs::directory_iterator(fixture("mkbin-cases")))
        if (e.is_directory()) cases.push_back(e.path());
    // Directory iteration has no fixed order; sorting makes the cases run and report alike
    // everywhere.
    std::sort(cases.begin(), cases.end());
    // Without this, an empty case directory would let the loop pass with nothing checked.
    ASSERT_FALSE(cases.empty());
    for (const fs::path &c : cases) {
        SCOPED_TRACE(c.filename().string());
        scratch_dir dir;
        for (const auto &f : fs::directory_iterator(c))
            if (f.is_regular_file() && !is_expectation(f.path()) && f.path().filename() != ".keep")
                fs::copy_file(f.path(), fs::path(dir.path()) / f.path().filename());
        write_file(dir.file(".rules"), "previous storage");

        auto r = run_make_storage({"mkbin"}, dir.path(), 20);
        // stoi stops at the first character after the number, so a final newline in the file does
        // no harm.
        const int status = std::stoi(read_file((c / "expected.status").string()));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, read_file((c / "expected.stdout").string()));
        EXPECT_EQ(r.err, read_file((c / "expected.stderr").string()));
        if (status == 0) {
            EXPECT_FALSE(file_exists(dir.file(".rules.raw")));
            void *area = brp_restore_dump(dir.file(".rules").c_str(), dump_key);
            EXPECT_NE(area, nullptr);
            free(area);
        } else {
            EXPECT_EQ(read_file(dir.file(".rules")), "previous storage");
        }
    }
}

}  // namespace
