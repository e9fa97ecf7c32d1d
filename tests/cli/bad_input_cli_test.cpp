// Sources that are not plain readable files: a list file or "rules.yaml" that
// is a FIFO, a device or a directory, or a list file that exists but cannot be
// opened or read, stops mkbin at once with a numbered message naming it; it
// never hangs the build and is never taken as an empty list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace {

using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

enum class kind { fifo, device, directory, link_loop, read_error };

// Makes `path` a source of the given kind.
void plant(const std::string &path, kind k) {
    switch (k) {
        case kind::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case kind::device: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); break;
        case kind::directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        // Opening a link to itself fails with ELOOP: the file exists, but no
        // open succeeds.
        case kind::link_loop: ASSERT_EQ(symlink(std::filesystem::path(path).filename().c_str(), path.c_str()), 0); break;
        // A regular file whose first read fails (EIO): the process's own
        // memory read from address 0.
        case kind::read_error: ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0); break;
    }
}

std::string not_regular(const std::string &name) {
    return "[0360] " + name + " is not a regular file (a directory, a pipe or a device): it is not read\n";
}

TEST(CliBadSources, NonRegularOrUnreadableSourceStopsTheBuildWithItsName) {
    const char *const lists[] = {"black_urls_list", "params_pattern_list", "rce_patterns_list", "exclude_files_list"};
    struct row {
        std::string name;
        kind k;
        std::string err;
    };
    std::vector<row> rows;
    for (const char *l : lists) {
        const std::string n = l;
        rows.push_back({n, kind::fifo, not_regular(n)});
        rows.push_back({n, kind::device, not_regular(n)});
        rows.push_back({n, kind::directory, not_regular(n)});
        rows.push_back({n, kind::link_loop,
                        "[0361] Can't open the list file " + n + " (Errno:40, Too many levels of symbolic links)\n"});
        rows.push_back({n, kind::read_error, "[0362] Can't read the list file " + n + " (Errno:5, Input/output error)\n"});
    }
    rows.push_back({"rules.yaml", kind::fifo, not_regular("rules.yaml")});
    rows.push_back({"rules.yaml", kind::device, not_regular("rules.yaml")});
    rows.push_back({"rules.yaml", kind::directory, not_regular("rules.yaml")});

    const std::string rules = read_file(testutil::fixture("packages/minimal/rules.yaml"));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name + " kind " + std::to_string(static_cast<int>(r.k)));
        scratch_dir dir;
        if (r.name != "rules.yaml") write_file(dir.file("rules.yaml"), rules);
        plant(dir.file(r.name), r.k);
        write_file(dir.file(".rules"), "previous storage");
        const auto res = run_make_storage({"mkbin"}, dir.path(), 20);  // a hang is killed: status 137
        EXPECT_EQ(res.status, 255);
        EXPECT_EQ(res.out, "[0157] Child exited with code 255\n");
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(read_file(dir.file(".rules")), "previous storage");
    }
}

}  // namespace
