// Black-box tests of `make-storage rwldump`: whitelist files made by a small
// writer below, their YAML dump compared with tests/fixtures/whitelist/<case>.yaml
// (addresses replaced by "ADDR" after checking them against the comment).
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"
#include "whitelist_writer.h"

namespace {

using testutil::fixture;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

using namespace wltest;

std::string cut(std::string s, size_t n) {
    s.resize(s.size() - n);
    return s;
}

// Replaces each "[0x...]" of a padding comment by "[ADDR]", after checking
// that the address agrees with the comment's verdict.
std::string normalise_addresses(const std::string &out) {
    const std::regex line(R"(# rules (padding ok|bad padding warning) \[(0x[0-9a-f]+)\])");
    std::string result;
    auto last = out.cbegin();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const auto &m = *it;
        const unsigned long long addr = std::stoull(m[2].str(), nullptr, 16);
        EXPECT_EQ(addr % 4 == 0, m[1].str() == "padding ok") << m.str();
        result.append(last, m[0].first);
        result += "# rules " + m[1].str() + " [ADDR]";
        last = m[0].second;
    }
    result.append(last, out.cend());
    return result;
}

struct dump_case {
    const char *name;
    std::string bytes;
};

TEST(CliRwldump, PrintsTheYamlOfEachFile) {
    const std::vector<dump_case> cases = {
        {"v3_entries", v3_file({{"/var/www/index.php", {7, 0, 3}},
                                {"/var/www/admin.php", {}},
                                {"", {12, 5}},
                                {"", {}}})},
        {"v3_bad_size", v3_file({{"/var/www/index.php", {7}}}) + "x"},
        // Items of a.php at offset 16, c.php at 46, the two "" at 58 and 66;
        // d.php's count byte is the last byte of the file, so it is not read.
        {"v4_mixed", v4_file({{"a.php", 9, {9, 0, 4}},
                              {"b.php", 6, {}},
                              {"c.php", 6, {1, 2}},
                              {"", 1, {0}},
                              {"", 1, {77}},
                              {"d.php", 6, {}}})},
        // z.php is cut inside its item array.
        {"v4_damaged_tail", cut(v4_file({{"x.php", 9, {5}}, {"y.php", 6, {6, 7}}, {"z.php", 6, {1, 2, 3}}}), 7)},
        // Exactly 100000 bytes: read into a heap block; items at 60007 and 99996.
        {"v4_buffer_switch", v4_file({{"first.php", 60000, {1}}, {"second.php", 39982, {2}}})},
        {"unknown_version", le32(5) + "abcd"},
        {"empty", ""},
    };
    for (const dump_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "v4_buffer_switch") {
            ASSERT_EQ(c.bytes.size(), 100000u);
        }
        scratch_dir dir;
        write_file(dir.file("wl.bin"), c.bytes);
        const auto r = run_make_storage({"rwldump", dir.file("wl.bin")}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(normalise_addresses(r.out), read_file(fixture(std::string("whitelist/") + c.name + ".yaml")));
    }
}

TEST(CliRwldump, MissingFilePrintsNothingAndExitsZero) {
    scratch_dir dir;
    const auto r = run_make_storage({"rwldump", dir.file("no-such-file")}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

}  // namespace
