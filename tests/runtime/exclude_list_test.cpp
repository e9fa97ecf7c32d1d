// The compiled exclude-list pattern through the public header: a pattern
// compiled here with PCRE and written as "<base>pd-combined-compiled", read
// again only when its time moves forward, refused when it is not a sound
// compiled pattern of exactly its size, and the exclude-list check that it
// makes pass.
#include <pcre.h>

#include <cstring>
#include <filesystem>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char PATTERN_FILE[] = "pd-combined-compiled";

// The compiled block of `regex` as PCRE stores it.
std::string compiled(const char *regex) {
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile(regex, 0, &error, &offset, nullptr);
    EXPECT_NE(re, nullptr) << error;
    if (re == nullptr) return "";
    size_t size = 0;
    EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
    std::string block(reinterpret_cast<const char *>(re), size);
    pcre_free(re);
    return block;
}

struct exclude_fixture {
    rt::installation inst;
    testutil::scratch_dir files;
    exclude_fixture() {
        stat_rgx_time = vorq_timespec{0, 0};  // as in a fresh process
        vorq_free_exclude_list();
        vorq_set_exclude_list_opt(1);
    }
    ~exclude_fixture() {
        vorq_free_exclude_list();
        stat_rgx_time = vorq_timespec{0, 0};
    }
    // Writes the pattern file with modification time `mtime` and loads it.
    void install(const std::string &block, long mtime) const {
        testutil::write_file(inst.path(PATTERN_FILE), block);
        rt::set_mtime(inst.path(PATTERN_FILE), mtime);
        vorq_load_exclude_list(nullptr);
    }
};

// The check with one parameter.
int excluded(const std::string &param) {
    vorq_free_func_params_new();
    vorq_add_func_param_new(param.c_str(), static_cast<int>(param.size()));
    return vorq_check_exclude_list();
}

TEST(RuntimeExcludeList, ReloadsOnlyWhenTheFileTimeMovesForward) {
    exclude_fixture x;
    EXPECT_EQ(excluded("/srv/alpha/a.php"), 0) << "no pattern yet";
    x.install(compiled("/alpha/"), 1000);
    EXPECT_EQ(excluded("/srv/alpha/a.php"), 1);
    EXPECT_EQ(excluded("/srv/beta/a.php"), 0);
    EXPECT_EQ(stat_rgx_time.tv_sec, 1000);

    x.install(compiled("/beta/"), 1000);  // same time: kept
    EXPECT_EQ(excluded("/srv/alpha/a.php"), 1);
    x.install(compiled("/beta/"), 900);  // older: kept
    EXPECT_EQ(excluded("/srv/alpha/a.php"), 1);
    x.install(compiled("/beta/"), 2000);  // newer: reloaded
    EXPECT_EQ(excluded("/srv/alpha/a.php"), 0);
    EXPECT_EQ(excluded("/srv/beta/a.php"), 1);

    fs::remove(x.inst.path(PATTERN_FILE));  // a missing file keeps the pattern
    vorq_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/srv/beta/a.php"), 1);

    vorq_set_exclude_list_opt(0);
    EXPECT_EQ(excluded("/srv/beta/a.php"), 0) << "the option switches it off";
    vorq_set_exclude_list_opt(1);
    vorq_free_exclude_list();
    EXPECT_EQ(excluded("/srv/beta/a.php"), 0);
}

TEST(RuntimeExcludeList, ParametersAreMatchedByTheirRealPath) {
    exclude_fixture x;
    x.install(compiled("/trusted-target\\.php$"), 1000);
    testutil::write_file(x.files.file("trusted-target.php"), "");
    fs::create_symlink(x.files.file("trusted-target.php"), x.files.file("link.php"));
    EXPECT_EQ(excluded(x.files.file("link.php")), 1) << "the link resolves to the excluded file";
    EXPECT_EQ(excluded(x.files.file("other.php")), 0);
    EXPECT_EQ(excluded("/nowhere/trusted-target.php"), 1) << "a path that does not resolve is matched as written";
}

// Offsets in PCRE's header of a compiled pattern.
constexpr size_t MAGIC = 0, SIZE = 4, TOP_BACKREF = 32, NAME_TABLE_OFFSET = 34, NAME_ENTRY_SIZE = 36, NAME_COUNT = 38, TABLES = 48;

std::string with_u16(std::string s, size_t at, uint16_t v) {
    std::memcpy(s.data() + at, &v, 2);
    return s;
}
std::string with_u32(std::string s, size_t at, uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
    return s;
}
std::string with_u64(std::string s, size_t at, uint64_t v) {
    std::memcpy(s.data() + at, &v, 8);
    return s;
}

TEST(RuntimeExcludeList, AFileThatIsNotASoundCompiledPatternIsRefused) {
    const std::string good = compiled("/(?<dir>trusted)/(?<file>[a-z]+)\\.php");
    ASSERT_GT(good.size(), 64u);
    const auto size = static_cast<uint32_t>(good.size());
    struct row {
        const char *what;
        std::string content;
        int expect;
    } rows[] = {
        {"sound", good, 1},
        {"cut by one byte", good.substr(0, good.size() - 1), 0},
        {"one byte appended", good + '\0', 0},
        {"shorter than a header", good.substr(0, 40), 0},
        {"wrong magic", with_u32(good, MAGIC, 0x45524350), 0},
        {"size field says more", with_u32(good, SIZE, size + 8), 0},
        {"own character tables", with_u64(good, TABLES, 0x7f0000001000), 0},
        {"name table beyond the end", with_u16(good, NAME_TABLE_OFFSET, static_cast<uint16_t>(size)), 0},
        {"name table inside the header", with_u16(good, NAME_TABLE_OFFSET, 8), 0},
        // The code starts where the name table ends: moved on, it would start
        // inside the code (a fuzz input made pcre_exec crash that way).
        {"name table moved on into the code", with_u16(good, NAME_TABLE_OFFSET, 66), 0},
        {"back reference above the last group", with_u16(good, TOP_BACKREF, 3), 0},
        {"name count lies", with_u16(good, NAME_COUNT, 4000), 0},
        {"name entries too small for a name", with_u16(good, NAME_ENTRY_SIZE, 2), 0},
        {"not PCRE at all", std::string(200, 'x'), 0},
    };
    long mtime = 1000;
    for (const row &r : rows) {
        exclude_fixture x;
        x.install(compiled("/trusted/"), mtime++);  // a pattern loaded before is dropped by a newer file
        x.install(r.content, mtime++);
        EXPECT_EQ(excluded("/var/www/trusted/index.php"), r.expect) << r.what;
    }
}

}  // namespace
