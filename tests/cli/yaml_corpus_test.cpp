// Robustness of mkbin against every input of the public YAML test suite used
// as "rules.yaml": each run ends promptly with status 0, or with status 255
// and a numbered message; never a crash, a hang or a half-written ".rules".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::file_exists;
using testutil::fixture;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

TEST(CliYamlCorpus, EveryInputEndsWithStatusAndMessage) {
    std::vector<fs::path> inputs;
    for (const auto &e : fs::directory_iterator(fixture("yaml-test-suite")))
        if (e.path().extension() == ".yaml") inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_EQ(inputs.size(), 402u);

    const std::regex numbered(R"(^\[0\d{3}\] )");
    int passed = 0, refused = 0;
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input.filename().string());
        scratch_dir dir;
        write_file(dir.file("rules.yaml"), read_file(input.string()));
        write_file(dir.file(".rules"), "previous storage");
        auto r = run_make_storage({"mkbin"}, dir.path(), 20);
        ASSERT_TRUE(r.status == 0 || r.status == 255) << "status " << r.status << "\n" << r.err;
        if (r.status == 0) {
            ++passed;
            EXPECT_NE(read_file(dir.file(".rules")), "previous storage");
        } else {
            ++refused;
            EXPECT_TRUE(std::regex_search(r.err, numbered)) << r.err;
            EXPECT_EQ(read_file(dir.file(".rules")), "previous storage");
        }
        EXPECT_FALSE(file_exists(dir.file(".rules.raw")) && r.status == 0);
    }
    // Without the three required functions no input can pass the verification.
    EXPECT_EQ(passed, 0);
    EXPECT_EQ(refused, 402);
}

}  // namespace
