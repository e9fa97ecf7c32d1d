// Tests of the per-script rule files: the SHA-256 base names, the list and
// rule-file passes in an area of the test's own, and a whole run of
// mk_host_binfiles in a forked process.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "dumper.h"
#include "records.h"
#include "rule_record.h"
#include "rule_walk.h"
#include "script_files.h"
#include "test_util.h"

namespace {

// Two digits per byte with a leading zero keep the length fixed: a byte of 0x0a gives "0a", and 32
// bytes always give 64 characters. The small buffer holds those two digits and a terminator.
std::string hex_of(const unsigned char *md, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

// The digest of `len` bytes at `p`, computed with the one-shot interface.
std::string sha256_hex(const char *p, size_t len) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(p), len, md);
    return hex_of(md, sizeof md);
}

TEST(ScriptFiles, BaseNameIsTheDigestOfTheNameAndItsNul) {
    // The digest of the empty name alone is a published value.
    EXPECT_EQ(sha256_hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The names cover a plain file, an absolute path, the empty name and bytes outside ASCII. The
    // empty name still has one byte to hash, its terminator.
    for (const char *name : {"a.php", "/var/www/html/index.php", "", "skript-\xc3\xa4.php"}) {
        SCOPED_TRACE(name);
        char base[SCRIPT_BASE_NAME_LEN + 1];
        ASSERT_EQ(script_base_name(name, base), 0);
        const std::string want = "autorules." + sha256_hex(name, std::strlen(name) + 1);
        EXPECT_EQ(std::string(base), want);
        // The prefix "autorules." has 10 characters and the digest 64.
        EXPECT_EQ(std::strlen(base), 74u);
        // The digest without the terminator must differ. This catches a change that hashes strlen
        // bytes and would make the names disagree with files already written.
        EXPECT_NE(std::string(base), "autorules." + sha256_hex(name, std::strlen(name)));
    }
}

// A scratch directory that is the current directory while the test runs,
// and an area of the test's own.
class ScriptFilesPass : public ::testing::Test {
protected:
    static constexpr size_t area_size = 1 << 20;
    std::vector<unsigned char> buf = std::vector<unsigned char>(area_size);
    // Members are initialised in the order of their declaration, so the buffer has to come before
    // this pointer into it. The vector must not be resized afterwards.
    brp_area *area = buf.data();
    testutil::scratch_dir dir;
    std::string old_cwd;
    typed_map scripts{};

    // The old directory is recorded before the change, so TearDown can return to it. Tests can
    // then use "rules.yaml" as a relative name.
    void SetUp() override {
        ASSERT_EQ(brp_malloc_init2(area, area_size), 0);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        map_cursor cur = map_iter_();
        while (map_next_(tmap(&scripts), &cur) != nullptr) {
            // Each map value is the stored address of the first rule of a chain. The chains are
            // freed before the map, since the map holds the only way to reach them, and the next
            // link is read before its rule is freed.
            rule *r = static_cast<rule *>(brp_load_ptr(map_value_(&cur)));
            while (r != nullptr) {
                rule *next = r->next;
                free_rule(r);
                r = next;
            }
        }
        map_deinit_(tmap(&scripts));
        // The current directory belongs to the whole process, so a test that left it changed would
        // affect those after it.
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }

    // Null means that the script has no entry in the map.
    const rule *front_of(const char *script) {
        const void *v = map_get_(tmap(&scripts), script);
        return v != nullptr ? static_cast<const rule *>(brp_load_ptr(v)) : nullptr;
    }
    // The end is exclusive. Tests use this to tell a copy in the area from a pointer to the heap
    // original, which would have the same contents.
    bool in_area(const void *p) const {
        auto *b = static_cast<const unsigned char *>(p);
        return b >= buf.data() && b < buf.data() + buf.size();
    }
};

// Rules 11, 14 and 15 belong to a.php and 13 to b.php. Rule 12 names no script and must not turn
// up in either chain. The rules of a.php are interleaved with others, so keeping file order isn't
// trivial.
const char *const two_scripts_yaml =
    "rules:\n"
    "  - rule:\n      id: 11\n      script: a.php\n"
    "  - rule:\n      id: 12\n"
    "  - rule:\n      id: 13\n      script: b.php\n"
    "  - rule:\n      id: 14\n      script: a.php\n      funcname: f14\n"
    "  - rule:\n      id: 15\n      script: a.php\n";

TEST_F(ScriptFilesPass, RulePassChainsTheCopiesInFileOrder) {
    testutil::write_file("rules.yaml", two_scripts_yaml);
    ASSERT_EQ(make_detectors("rules.yaml", nullptr, &scripts), nullptr);
    const rule *failed = nullptr;
    ASSERT_EQ(fill_script_rules(area, front_of("a.php"), &failed), script_pass::ok);
    std::vector<uint64_t> ids;
    // Number 0 in the area is the head of the copied chain. Each link is tested as it is followed,
    // since one left pointing at the source rules would still yield the right ids.
    for (const rule *r = static_cast<const rule *>(brp_get_pointer_with_number(area, 0)); r != nullptr; r = r->next) {
        EXPECT_TRUE(in_area(r));
        // The unary plus makes a plain value of the id, so no reference is bound to the field
        // itself.
        ids.push_back(+r->id);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{11, 14, 15}));
}

TEST_F(ScriptFilesPass, RulePassReportsTheRuleThatDoesNotFit) {
    testutil::write_file("rules.yaml", two_scripts_yaml);
    ASSERT_EQ(make_detectors("rules.yaml", nullptr, &scripts), nullptr);
    // This area has room for its own bookkeeping but not for a rule. The fixture's large area is
    // left unused.
    std::vector<unsigned char> small(200);
    ASSERT_EQ(brp_malloc_init2(small.data(), small.size()), 0);
    const rule *failed = nullptr;
    EXPECT_EQ(fill_script_rules(small.data(), front_of("a.php"), &failed), script_pass::no_rule);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(+failed->id, 15u);  // the newest, copied first
}

TEST_F(ScriptFilesPass, ListPassMapsEachScriptToAnAreaCopyOfItsBaseName) {
    typed_map names{};
    const std::map<std::string, std::string> want{{"a.php", "autorules.x"}, {"dir/b.php", "autorules.yy"}};
    std::vector<char *> heap;
    for (const auto &[script, base] : want) {
        heap.push_back(strdup(base.c_str()));
        // The pointer is put into the map's staging slot and its 8 bytes are then stored as the
        // value. The map holds addresses and not texts, so the copies are kept in a vector and
        // freed only after the map is gone.
        brp_store_ptr(&names.staged, heap.back());
        ASSERT_EQ(map_set_(tmap(&names), script.c_str(), &names.staged, 8), 0);
    }
    const char *who = nullptr;
    ASSERT_EQ(fill_script_list(area, &names, &who), script_pass::ok);
    auto *root = static_cast<typed_map *>(brp_get_pointer_with_number(area, 0));
    EXPECT_EQ(reinterpret_cast<unsigned char *>(root), buf.data() + BRP_FIRST_DATA);  // the first allocation
    // Copying into an ordered map makes the comparison independent of the order in which the
    // area's map is walked. Keys and values are both tested for being in the area, as equal text
    // alone wouldn't show that they were copied.
    std::map<std::string, std::string> got;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(root), &cur)) {
        EXPECT_TRUE(in_area(key));
        const char *base = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
        EXPECT_TRUE(in_area(base));
        got[key] = base;
    }
    EXPECT_EQ(got, want);
    map_deinit_(tmap(&names));
    for (char *p : heap) free(p);
}

// Runs mk_host_binfiles in a child process in `dir`; its status and its
// standard output and error.
testutil::run_result run_forked(const testutil::scratch_dir &dir) {
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    // Text still buffered here would be duplicated by the fork and could be written by both
    // processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Status 99 marks a failed preparation of the child, so it isn't mistaken for a result of
        // the run itself.
        if (chdir(dir.path().c_str()) != 0 || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(99);
        int rc = mk_host_binfiles("rules.yaml");
        // The streams are flushed by hand because _exit doesn't do it. A normal exit would run the
        // test program's exit handlers in the child as well.
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    testutil::run_result r;
    int st = 0;
    // Death by a signal is reported as 128 plus its number, as shells do: signal 11 gives 139.
    if (pid > 0 && waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = testutil::read_file(out);
    r.err = testutil::read_file(err);
    // With the capture files gone, the directory holds just the rules and what the run produced.
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

std::string base_of(const char *script) {
    char base[SCRIPT_BASE_NAME_LEN + 1];
    // A fatal assertion can't be used in a function that returns a value, so this one lets the
    // test continue.
    EXPECT_EQ(script_base_name(script, base), 0);
    return base;
}

TEST(ScriptFilesRun, NoScriptRuleWritesNothing) {
    testutil::scratch_dir dir;
    // A missing script and an empty one are treated alike. The run ends with status 0, and its
    // message goes to standard error.
    testutil::write_file(dir.file("rules.yaml"), "rules:\n  - rule:\n      id: 1\n  - rule:\n      id: 2\n      script: ''\n");
    auto r = run_forked(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[0160] No host scripts rules find\n");
    EXPECT_FALSE(testutil::file_exists(dir.file("autorules.slist")));
    EXPECT_FALSE(testutil::file_exists(dir.file("autorules.slist.raw")));
}

TEST(ScriptFilesRun, WritesTheListAndOneRuleFilePerScript) {
    testutil::scratch_dir dir;
    testutil::write_file(dir.file("rules.yaml"), two_scripts_yaml);
    auto r = run_forked(dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // The file must be read with the key it was written with. The restored area is one heap block,
    // released with free, and the names are copied out before that because they point into it.
    void *list = brp_restore_dump(dir.file("autorules.slist").c_str(), dump_key);
    ASSERT_NE(list, nullptr);
    auto *root = static_cast<typed_map *>(brp_get_pointer_with_number(list, 0));
    ASSERT_NE(root, nullptr);
    std::map<std::string, std::string> got;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(root), &cur)) got[key] = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
    free(list);
    // Comparing the whole map also shows that rule 12 produced no entry.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.php", base_of("a.php")}, {"b.php", base_of("b.php")}}));

    const std::map<std::string, std::vector<uint64_t>> want{{"a.php", {11, 14, 15}}, {"b.php", {13}}};
    for (const auto &[script, ids] : want) {
        SCOPED_TRACE(script);
        const std::string file = dir.file(base_of(script.c_str()) + ".srule");
        // The raw form must not remain beside the finished file.
        EXPECT_FALSE(testutil::file_exists(file + ".raw"));
        void *area = brp_restore_dump(file.c_str(), dump_key);
        ASSERT_NE(area, nullptr);
        std::vector<uint64_t> stored;
        // The links are followed without conversion, so restoring the dump has to make them valid
        // at the address where the area now lies.
        for (const rule *x = static_cast<const rule *>(brp_get_pointer_with_number(area, 0)); x != nullptr; x = x->next)
            stored.push_back(+x->id);
        EXPECT_EQ(stored, ids);
        free(area);
    }
}

}  // namespace
