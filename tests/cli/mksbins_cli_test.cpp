// Black-box tests of make-storage mksbins: the per-script list and rule
// files, their names and content, replacement on a rerun without the final
// names ever going missing, and the failure reports.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "dumper.h"
#include "records.h"
#include "test_util.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::run_make_storage;
using testutil::scratch_dir;
using testutil::write_file;

using testutil::script_rule_base;
// The tests run mksbins in scratch directories and judge it by the files it leaves:
// "autorules.slist", mapping each script to a base name, and one ".srule" file per script, named
// by that base and holding the script's rules. Two readers restore these files and copy out what
// is compared before they free the area. The good-run check built on them serves both the first
// run and the rerun. The failure tests put a directory where a temporary or final name is needed,
// then check the message and the files left behind.
const auto &base_of = script_rule_base;

std::set<std::string> names_in(const scratch_dir &dir) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
}

// The restored list: script -> base name (empty map when it doesn't restore).
std::map<std::string, std::string> read_list(const std::string &path) {
    std::map<std::string, std::string> out;
    void *area = brp_restore_dump(path.c_str(), dump_key);
    if (area == nullptr) return out;
    auto *root = static_cast<typed_map *>(brp_get_pointer_with_number(area, 0));
    map_cursor cur = map_iter_();
    // The value slot holds a pointer to the base name, not the text itself, so the pointer is
    // loaded first. Key and text are copied into strings here because the area that holds them is
    // freed right after the loop. A null root skips the loop and also gives an empty map.
    while (root != nullptr && map_next_(tmap(root), &cur) != nullptr)
        out[cur.node->key] = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
    free(area);
    return out;
}

// Ids of the restored rule chain of slot 0 ({0xdead} when it doesn't restore).
std::vector<uint64_t> read_rule_ids(const std::string &path) {
    void *area = brp_restore_dump(path.c_str(), dump_key);
    // A marker id instead of an empty vector keeps a file that doesn't restore apart from one that
    // restores with no rules.
    if (area == nullptr) return {0xdead};
    std::vector<uint64_t> ids;
    // The unary plus passes a copy of the id: push_back takes a reference, which must not be bound
    // to a packed field.
    for (const rule *r = static_cast<const rule *>(brp_get_pointer_with_number(area, 0)); r != nullptr; r = r->next)
        ids.push_back(+r->id);
    free(area);
    return ids;
}

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which can't equal the expected 0644.
unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Rules 21 and 24 share a script but stand apart, so the tool must gather them across rule 23 and
// keep file order: {21, 24} for a.php and {23} for b.php. Rule 22 names no script and must appear
// in no file.
const char *const rules_yaml =
    "rules:\n"
    "  - rule:\n      id: 21\n      script: /var/www/a.php\n      funcname: f21\n"
    "  - rule:\n      id: 22\n"
    "  - rule:\n      id: 23\n      script: b.php\n"
    "  - rule:\n      id: 24\n      script: /var/www/a.php\n";

// The files of a good run of `rules_yaml`, checked from the outside.
void expect_script_files(const scratch_dir &dir) {
    const std::string a = base_of("/var/www/a.php"), b = base_of("b.php");
    // The comparison covers the whole directory, so a leftover ".raw" file or an extra rule file
    // fails it too.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"rules.yaml", "autorules.slist", a + ".srule", b + ".srule"}));
    EXPECT_EQ(read_list(dir.file("autorules.slist")),
              (std::map<std::string, std::string>{{"/var/www/a.php", a}, {"b.php", b}}));
    EXPECT_EQ(read_rule_ids(dir.file(a + ".srule")), (std::vector<uint64_t>{21, 24}));
    EXPECT_EQ(read_rule_ids(dir.file(b + ".srule")), (std::vector<uint64_t>{23}));
    for (const std::string &name : {std::string("autorules.slist"), a + ".srule", b + ".srule"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(dir.file(name)), 0644u);
    }
}

TEST(CliMksbins, NoRuleNamingAScriptWritesNothing) {
    scratch_dir dir;
    // An empty script text must count as no script, just like the missing key of rule 1.
    write_file(dir.file("rules.yaml"), "rules:\n  - rule:\n      id: 1\n  - rule:\n      id: 2\n      script: ''\n");
    auto r = run_make_storage({"mksbins", "rules.yaml"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[0160] No host scripts rules find\n");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"rules.yaml"}));
}

TEST(CliMksbins, WritesTheListAndOneRuleFilePerScriptInFileOrder) {
    scratch_dir dir;
    write_file(dir.file("rules.yaml"), rules_yaml);
    auto r = run_make_storage({"mksbins", "rules.yaml"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_script_files(dir);
}

// A rerun replaces every file by rename alone: the directory never sees the
// final names deleted (a remove before the rename would show as IN_DELETE,
// the moment in which a reader finds no file).
TEST(CliMksbins, RerunReplacesTheFilesWithoutRemovingTheFinalNames) {
    scratch_dir dir;
    write_file(dir.file("rules.yaml"), rules_yaml);
    ASSERT_EQ(run_make_storage({"mksbins", "rules.yaml"}, dir.path()).status, 0);
    const std::string a_rule = base_of("/var/www/a.php") + ".srule";
    // Wrong content and a narrower mode are planted so that the final check proves the rerun
    // replaced both, not just that a file of that name exists.
    write_file(dir.file(a_rule), "stale");
    chmod(dir.file(a_rule).c_str(), 0600);

    // The watch starts after the first run and the planting, so only the two reruns are recorded.
    // Non-blocking mode lets the read loop below end once the queue is empty, where a blocking
    // read would wait forever.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_DELETE | IN_MOVED_TO), 0);
    for (int run = 0; run < 2; ++run) {
        auto r = run_make_storage({"mksbins", "rules.yaml"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    std::multiset<std::string> deleted, moved_to;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<inotify_event *>(p);
            const std::string name = ev->len > 0 ? ev->name : "";
            if (ev->mask & IN_DELETE) deleted.insert(name);
            if (ev->mask & IN_MOVED_TO) moved_to.insert(name);
            // Events vary in size: the header is followed by len bytes of name, padding included,
            // so the step must add both.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    close(fd);
    EXPECT_EQ(deleted, std::multiset<std::string>{});
    const std::string b_rule = base_of("b.php") + ".srule";
    // Multisets count repeats: two reruns must move each of the three final names into place
    // exactly twice, so a run that skipped a file would show.
    EXPECT_EQ(moved_to, (std::multiset<std::string>{"autorules.slist", "autorules.slist", a_rule, a_rule, b_rule, b_rule}));
    expect_script_files(dir);
}

// A child that can't write a temporary file: reported by the parent, and no
// final file is touched.
TEST(CliMksbins, FailedChildLeavesTheFinalFilesUntouched) {
    struct failure_case {
        std::string blocked;  // temporary name made a directory
        const char *err;
    };
    // The first case stops the list's own temporary file, the second only that of b.php's rules.
    // The list must keep its old content in both, so it may not be renamed into place before the
    // rule files have been written.
    const std::vector<failure_case> cases = {
        {"autorules.slist.raw", "[0169] Something wrong on bin creation\n"},
        {base_of("b.php") + ".srule.raw", "[0174] Something wrong on bin creation\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocked);
        scratch_dir dir;
        write_file(dir.file("rules.yaml"), rules_yaml);
        write_file(dir.file("autorules.slist"), "old list");
        // A directory under the temporary name can't be opened for writing, which makes the child
        // fail whatever the user's permissions.
        ASSERT_EQ(mkdir(dir.file(c.blocked).c_str(), 0755), 0);
        auto r = run_make_storage({"mksbins", "rules.yaml"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "[0175] Child exited with code 255\n");
        EXPECT_EQ(read_file(dir.file("autorules.slist")), "old list");
        EXPECT_FALSE(file_exists(dir.file(base_of("b.php") + ".srule")));
    }
}

// A file can't be renamed over a directory, so the list is written but can't be published. Its
// temporary file must stay, and b.php's rule file must not appear under its final name after the
// failure.
TEST(CliMksbins, FailedListRenameIsReported) {
    scratch_dir dir;
    write_file(dir.file("rules.yaml"), rules_yaml);
    ASSERT_EQ(mkdir(dir.file("autorules.slist").c_str(), 0755), 0);
    write_file(dir.file("autorules.slist/keep"), "x");
    auto r = run_make_storage({"mksbins", "rules.yaml"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[0203] Can't rename autorules.slist.raw to autorules.slist (Errno:21, Is a directory)\n");
    EXPECT_TRUE(file_exists(dir.file("autorules.slist.raw")));
    EXPECT_FALSE(file_exists(dir.file(base_of("b.php") + ".srule")));
}

}  // namespace
