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

// Packages whose size pass needs more than the fixed 20 MiB area it once had
// (about 16,000 rules, 84,000 RCE lines or 250,000 black-listed hosts
// stopped there): the size pass grows, the real passes are sized from what
// it measured, and the storage is published whole, holding every entry.
struct large_source {
    const char *what;
    int rules, rce_lines, urls;
};

std::string large_rules_yaml(int rules) {
    std::string y = "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen, fwrite]\n  - u: [curl_exec]\n"
                    "rules_group:\n  - group:\n      group_id: 1\n      group_name: all\n      app_name_id: 0\n"
                    "      enabled: yes\nrules:\n";
    static const char *const detections[] = {"r:e\\|(i\\|)?f\\|", "r:[eu]\\|i\\|", "s:f|e|", "c:u"};
    for (int i = 0; i < rules; ++i) {
        // 64 distinct parameter expressions: the pattern database compiles
        // each distinct one, and 20,000 of them would take minutes.
        const std::string n = std::to_string(i), h = std::to_string(i % 64);
        y += "  - rule:\n      id: " + std::to_string(200000 + i) + "\n      description: generated rule " + n +
             "\n      detection: '" + detections[i % 4] + "'\n      check_buf: 'r:(?:wget|curl)\\s+https?://h" + h +
             "\\.example/(?:[a-z0-9_-]+/)*[a-z]+\\.(?:php|sh)'\n      funcname: system, exec, fopen\n"
             "      action: BLOCK\n      level: 5\n      group_id: 1\n";
    }
    return y;
}

TEST(CliMkbinLarge, SizePassGrowsPastItsFirstArea) {
    const large_source cases[] = {
        {"20,000 rules", 20000, 0, 0},
        {"100,000 RCE lines", 1, 100000, 0},
        {"300,000 black-listed hosts", 1, 0, 300000},
    };
    for (const large_source &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir.file("rules.yaml"), large_rules_yaml(c.rules));
        std::string rce, urls;
        for (int i = 0; i < c.rce_lines; ++i) rce += "r" + std::to_string(i) + "|log|^cmd" + std::to_string(i) + "\\s+x\n";
        for (int i = 0; i < c.urls; ++i) urls += "host-" + std::to_string(i) + ".bad.example\n";
        if (!rce.empty()) write_file(dir.file("rce_patterns_list"), rce);
        if (!urls.empty()) write_file(dir.file("black_urls_list"), urls);
        auto r = run_make_storage({"mkbin"}, dir.path(), 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        expect_published(dir);
        void *area = brp_restore_dump(dir.file(".rules").c_str(), dump_key);
        ASSERT_NE(area, nullptr);
        // The real passes are the measured size plus a tenth: more than the old area measured.
        EXPECT_GT(brp_get_region_size(area), 22u * 1024 * 1024);
        const global_data *g = static_cast<const global_data *>(brp_get_pointer_with_number(area, 0));
        int rules = 0, rce_lines = 0;
        for (const rule *x = g->detectors; x != nullptr; x = x->next) {
            const uint64_t id = x->id;  // a packed field: read by value
            EXPECT_EQ(id, static_cast<uint64_t>(200000 + rules++));
        }
        for (const rce_pattern *p = g->rce_patterns; p != nullptr; p = p->next) ++rce_lines;
        EXPECT_EQ(rules, c.rules);
        EXPECT_EQ(rce_lines, c.rce_lines);
        EXPECT_EQ(static_cast<int>(g->black_urls.map.entry_count), c.urls);
        free(area);
    }
}

// make-patterndb measures the package as mkbin does, in the same growing area.
TEST(CliMkbinLarge, PatternDatabaseOfTheSameSizeBuilds) {
    scratch_dir dir;
    write_file(dir.file("rules.yaml"), large_rules_yaml(20000));
    auto r = testutil::run({MAKE_PATTERNDB_BIN}, dir.path(), 300);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" detection entries for 20000 of 20000 rules (0 left out, 0 can never fire)\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(file_exists(dir.file(".rules.v2")));
}

// Under a limited address space (ulimit -v) the size pass reserves less
// than the largest storage instead of nothing: a package still builds with
// both programs. A sanitizer build reserves far more address space than
// such a limit allows, so only the optimised build runs this.
TEST(CliMkbinLarge, LimitedAddressSpaceStillBuilds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limits do not apply to a sanitizer build";
#else
    scratch_dir dir;
    write_file(dir.file("rules.yaml"), large_rules_yaml(100));
    auto r = testutil::run({"/bin/sh", "-c", "ulimit -v 80000 && exec \"$0\" mkbin", MAKE_STORAGE_BIN}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_published(dir);
    r = testutil::run({"/bin/sh", "-c", "ulimit -v 80000 && exec \"$0\"", MAKE_PATTERNDB_BIN}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(dir.file(".rules.v2")));
#endif
}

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
