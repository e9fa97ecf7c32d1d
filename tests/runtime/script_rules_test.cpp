// Per-script rules through the public header: files made by the real
// "make-storage mksbins" (and "mkdump" for the images) installed under the
// rules directory, the order in which they fire, the caches that answer
// later lookups, images before storage files, damaged files taken for
// missing ones, reset and free.

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using rt::call;
using rt::check;

constexpr char RULES_DIR[] = "phpzelta.compiled.rules/";

using testutil::script_rule_base;
const auto &base_of = script_rule_base;

// One per-script rule entry (the main storage's walk needs a group too).
std::string script_rule(int id, const std::string &detection, const std::string &script,
                        const std::string &fields = "") {
    return rt::rule(id, detection, fields + "\nscript: '" + script + "'");
}

// The files that "make-storage mksbins" makes from `rules`, and their images.
class script_files {
public:
    explicit script_files(const std::string &rules) {
        testutil::write_file(dir_.file("rules.yaml"), rt::yaml(rules));
        const testutil::run_result r = testutil::run_make_storage({"mksbins", "rules.yaml"}, dir_.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string list() const { return dir_.file("autorules.slist"); }
    std::string rules_of(const std::string &script) const { return dir_.file(base_of(script) + ".srule"); }
    // "make-storage mkdump" of one of the files into `image`.
    void image(const std::string &file, const std::string &image) const {
        const testutil::run_result r = testutil::run_make_storage({"mkdump", file, image}, dir_.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

private:
    testutil::scratch_dir dir_;
};

// An installation whose main storage has one rule that none of these calls
// fires, so every verdict comes from the per-script rules.
struct scripts_installed {
    rt::installation inst;
    rt::package main{rt::yaml(rt::rule(1, "c:z"))};
    scripts_installed() { fs::create_directories(inst.path(RULES_DIR)); }
    std::string in_rules_dir(const std::string &name) const { return inst.path(RULES_DIR + name); }
    // Copies the list and the rule files of `scripts` from `f`.
    void install(const script_files &f, const std::vector<std::string> &scripts) const {
        fs::copy_file(f.list(), in_rules_dir("autorules.slist"), fs::copy_options::overwrite_existing);
        for (const std::string &s : scripts)
            fs::copy_file(f.rules_of(s), in_rules_dir(base_of(s) + ".srule"), fs::copy_options::overwrite_existing);
    }
    void remove_rule_files() const {
        for (const auto &e : fs::directory_iterator(inst.path(RULES_DIR)))
            if (e.path().extension() == ".srule" || e.path().extension() == ".sruledump") fs::remove(e.path());
    }
    int load() const {
        vorq_copy_options o{main.storage().c_str(), nullptr};
        return vorq_make_global_copy(&o);
    }
};

int fired(const std::string &script, const char *func = "system", const char *buf = "e|") {
    return check({func, buf, {"x"}, script}).rule_id;
}

TEST(RuntimeScriptRules, ScriptsOwnRulesFireBeforeTheRulesOfEveryScript) {
    const script_files f(script_rule(10, "c:e", "/a.php") + script_rule(11, "r:x\\|", "/a.php") +
                         script_rule(20, "c:e", "*") + script_rule(21, "c:f", "*"));
    scripts_installed s;
    s.install(f, {"/a.php", "*"});
    ASSERT_EQ(s.load(), 0);
    struct row {
        const char *what;
        const char *script;
        const char *func;
        const char *buf;
        int expect;
    } rows[] = {
        {"own rule before \"*\"", "/a.php", "system", "e|", 10},
        {"own regular expression (compiled at load)", "/a.php", "eval", "x|", 11},
        {"\"*\" when the own rules do not fire", "/a.php", "fopen", "f|", 21},
        {"a script without rules gets \"*\"", "/b.php", "system", "e|", 20},
        {"no current script: neither own nor \"*\" rules", "", "system", "e|", 0},
        {"a script set again after none gets \"*\"", "/b.php", "system", "e|", 20},
        {"a name that cleans to nothing is no script", ":x", "system", "e|", 0},
        {"the cleaned name is looked up", "/a.php(12) : eval()'d code", "system", "e|", 10},
        {"nothing fires", "/b.php", "eval", "x|", 0},
    };
    for (const row &r : rows) EXPECT_EQ(fired(r.script, r.func, r.buf), r.expect) << r.what;
    // The public lookup answers the first rule, or null.
    const std::string a = "/a.php", b = "/b.php";
    EXPECT_NE(vorq_get_script_rules(a.c_str(), a.c_str()), nullptr);
    EXPECT_EQ(vorq_get_script_rules(b.c_str(), b.c_str()), nullptr);
    EXPECT_EQ(vorq_get_script_rules(a.c_str(), nullptr), nullptr) << "no host pointer: none";
    // Without a current script neither a script's rules nor those of "*"
    // answer, whatever pointer is passed (the "*" cache was filled above).
    const std::string star = "*";
    EXPECT_NE(vorq_get_script_rules(star.c_str(), star.c_str()), nullptr);
    vorq_reset_cur_php_fname();
    EXPECT_EQ(vorq_get_script_rules(star.c_str(), star.c_str()), nullptr) << "\"*\" with no current script";
    EXPECT_EQ(vorq_get_script_rules(a.c_str(), a.c_str()), nullptr) << "own rules with no current script";
    vorq_set_cur_php_fname(b.c_str(), nullptr, 0);
    EXPECT_NE(vorq_get_script_rules(star.c_str(), star.c_str()), nullptr) << "a script is set again";
}

// A name is looked up in the file system once: later answers come from the
// loaded script map (files deleted after the first lookup change nothing,
// and a file that was missing stays missing) until a reset.
TEST(RuntimeScriptRules, EachNameCostsOneLookupUntilAReset) {
    const script_files f(script_rule(10, "c:e", "/a.php") + script_rule(30, "c:e", "/c.php"));
    scripts_installed s;
    s.install(f, {"/a.php"});  // the list names /c.php, its file is missing
    ASSERT_EQ(s.load(), 0);
    EXPECT_EQ(fired("/a.php"), 10);
    EXPECT_EQ(fired("/c.php"), 0);

    s.remove_rule_files();
    s.install(f, {"/c.php"});  // appears after its first lookup
    fs::remove(s.in_rules_dir(base_of("/a.php") + ".srule"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fired("/a.php"), 10) << "loaded once, kept";
        EXPECT_EQ(fired("/c.php"), 0) << "remembered as none";
    }
    vorq_free_queue();  // the host's reset between requests
    EXPECT_EQ(fired("/a.php"), 0) << "its file is gone now";
    EXPECT_EQ(fired("/c.php"), 30) << "looked up again";

    vorq_free_script_rules();  // the list goes too
    EXPECT_EQ(fired("/c.php"), 0);
    vorq_load_script_rules();
    EXPECT_EQ(fired("/c.php"), 30);
}

TEST(RuntimeScriptRules, AnImageIsPreferredToTheStorageFile) {
    // Two builds for the same script (same file name): the verdict tells
    // which one was loaded.
    const script_files from_file(script_rule(10, "c:e", "/a.php"));
    const script_files from_image(script_rule(11, "c:e", "/a.php") + script_rule(12, "c:e", "/b.php"));
    struct row {
        const char *what;
        bool rule_file;           // from_file's .srule installed
        const char *rule_image;   // "good", "damaged" or ""
        const char *list_image;   // the same for the list image (from_image's list names /b.php)
        bool list_file;           // from_file's list (names /a.php only)
        int expect_a, expect_b;
    } rows[] = {
        {"storage files only", true, "", "", true, 10, 0},
        {"rule image before rule file", true, "good", "", true, 11, 0},
        {"damaged rule image: rule file", true, "damaged", "", true, 10, 0},
        {"rule image alone", false, "good", "", true, 11, 0},
        {"list image before list file", true, "", "good", true, 10, 12},
        {"damaged list image: list file", true, "", "damaged", true, 10, 0},
        {"list image alone", true, "", "good", false, 10, 12},
    };
    for (const row &r : rows) {
        scripts_installed s;
        if (r.list_file) fs::copy_file(from_file.list(), s.in_rules_dir("autorules.slist"));
        if (r.rule_file) fs::copy_file(from_file.rules_of("/a.php"), s.in_rules_dir(base_of("/a.php") + ".srule"));
        fs::copy_file(from_image.rules_of("/b.php"), s.in_rules_dir(base_of("/b.php") + ".srule"));
        auto place = [&](const char *kind, const std::string &from, const std::string &to) {
            if (std::strcmp(kind, "good") == 0) from_image.image(from, to);
            if (std::strcmp(kind, "damaged") == 0) testutil::write_file(to, std::string(600, 'Q'));
        };
        place(r.rule_image, from_image.rules_of("/a.php"), s.in_rules_dir(base_of("/a.php") + ".sruledump"));
        place(r.list_image, from_image.list(), s.in_rules_dir("autorules.slistdump"));
        ASSERT_EQ(s.load(), 0) << r.what;
        EXPECT_EQ(fired("/a.php"), r.expect_a) << r.what;
        EXPECT_EQ(fired("/b.php"), r.expect_b) << r.what;
    }
}

// A reload reads the list again after the new copy is in use: a list
// installed as an image only (its address held by the list in use until
// then) keeps serving, and the rule files loaded before are read again.
TEST(RuntimeScriptRules, AReloadReadsTheListAgain) {
    const script_files f(script_rule(11, "c:e", "/a.php"));
    scripts_installed s;
    f.image(f.list(), s.in_rules_dir("autorules.slistdump"));
    f.image(f.rules_of("/a.php"), s.in_rules_dir(base_of("/a.php") + ".sruledump"));
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(fired("/a.php"), 11);
    vorq_copy_options o{s.main.storage().c_str(), nullptr};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vorq_reload_global_copy(&o), 0) << round;
        EXPECT_EQ(fired("/a.php"), 11) << round;
    }
    const std::string garbage = s.in_rules_dir("garbage.rules");
    testutil::write_file(garbage, "not a storage");
    vorq_copy_options bad{garbage.c_str(), nullptr};
    EXPECT_EQ(vorq_reload_global_copy(&bad), VORQ_NO_STORAGE);
    EXPECT_EQ(fired("/a.php"), 11) << "a failed reload leaves the list and the loaded rule files";
}

// Writes `bytes` over the start of `path` in place (same file, no rename).
void rewrite_in_place(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
    EXPECT_EQ(std::fclose(f), 0) << path;
}

// Images are read into the process's own memory: a list image and a rule
// image cut, then rewritten in place after the load change no verdict (a
// mapping of the files would fault or change the rules).
TEST(RuntimeScriptRules, ImagesCutOrRewrittenInPlaceLeaveTheLoadedRulesAlone) {
    const script_files f(script_rule(11, "c:e", "/a.php") + script_rule(12, "c:f", "/b.php"));
    scripts_installed s;
    const std::string list_image = s.in_rules_dir("autorules.slistdump");
    const std::string rule_image = s.in_rules_dir(base_of("/a.php") + ".sruledump");
    f.image(f.list(), list_image);
    f.image(f.rules_of("/a.php"), rule_image);
    fs::copy_file(f.rules_of("/b.php"), s.in_rules_dir(base_of("/b.php") + ".srule"));
    ASSERT_EQ(s.load(), 0);
    ASSERT_EQ(fired("/a.php"), 11);
    const size_t list_size = fs::file_size(list_image), rule_size = fs::file_size(rule_image);
    for (const std::string &image : {list_image, rule_image}) fs::resize_file(image, 0);
    EXPECT_EQ(fired("/a.php"), 11) << "cut";
    EXPECT_EQ(fired("/b.php", "fopen", "f|"), 12) << "the list serves a name looked up after the cut";
    rewrite_in_place(list_image, std::string(list_size, 'Q'));
    rewrite_in_place(rule_image, std::string(rule_size, 'Q'));
    EXPECT_EQ(fired("/a.php"), 11) << "rewritten";
    vorq_free_queue();  // the rule image is read again at the next lookup: now damaged, so none
    EXPECT_EQ(fired("/a.php"), 0);
    EXPECT_EQ(fired("/b.php", "fopen", "f|"), 12) << "the loaded list still names the other file";
}

// ---- damaged files ------------------------------------------------------------

uint64_t get_u64(const std::string &s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}
void put_u64(std::string &s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

// Storage file layout: a 21-byte header (area size at 1, relocation count at
// 13), then 16-byte relocations (slot offset, target offset).
constexpr size_t FILE_HEADER = 21;
constexpr uint64_t TABLE_SLOT = 24;  // the control header's pointer-table slot

// Index of the relocation whose slot is at `slot`, or -1.
long relocation_at(const std::string &f, uint64_t slot) {
    const uint64_t count = get_u64(f, 13);
    for (uint64_t i = 0; i < count; ++i)
        if (get_u64(f, FILE_HEADER + 16 * i) == slot) return static_cast<long>(i);
    return -1;
}
uint64_t target_of(const std::string &f, long i) { return get_u64(f, FILE_HEADER + 16 * static_cast<size_t>(i) + 8); }
// The file with relocation i sent to `area_size - 3`: still inside the area,
// so the restore and its checksum accept it.
std::string redirected(const std::string &f, long i) {
    std::string d = f;
    put_u64(d, FILE_HEADER + 16 * static_cast<size_t>(i) + 8, get_u64(f, 1) - 3);
    return d;
}
// Relocation of the pointer at `field` of slot 0's record.
long root_field(const std::string &f, uint64_t field) {
    const long table = relocation_at(f, TABLE_SLOT);
    if (table < 0) return -1;
    const long root = relocation_at(f, target_of(f, table));
    return root < 0 ? -1 : relocation_at(f, target_of(f, root) + field);
}

TEST(RuntimeScriptRules, ADamagedFileCountsAsMissing) {
    const script_files f(script_rule(10, "c:e", "/a.php") + script_rule(11, "c:f", "/a.php") +
                         script_rule(20, "c:e", "*"));
    const std::string rules = testutil::read_file(f.rules_of("/a.php"));
    const std::string list = testutil::read_file(f.list());
    const long rules_root = relocation_at(rules, target_of(rules, relocation_at(rules, TABLE_SLOT)));
    const long list_root = relocation_at(list, target_of(list, relocation_at(list, TABLE_SLOT)));
    ASSERT_GE(rules_root, 0);
    ASSERT_GE(list_root, 0);
    struct row {
        const char *what;
        bool damage_list;        // else the rule file of /a.php
        std::string content;
        int expect_a;            // what fires for /a.php ("*" still works when only the rule file is damaged)
    } rows[] = {
        {"rule file: first rule outside", false, redirected(rules, rules_root), 20},
        {"rule file: next rule outside", false, redirected(rules, root_field(rules, 424)), 20},
        {"rule file: cut by one byte", false, rules.substr(0, rules.size() - 1), 20},
        {"rule file: not a storage", false, "not a storage file", 20},
        {"list: map outside", true, redirected(list, list_root), 0},
        {"list: map's buckets outside", true, redirected(list, root_field(list, 0)), 0},
        {"list: cut by one byte", true, list.substr(0, list.size() - 1), 0},
        {"undamaged", false, rules, 10},
    };
    for (const row &r : rows) {
        scripts_installed s;
        s.install(f, {"/a.php", "*"});
        testutil::write_file(r.damage_list ? s.in_rules_dir("autorules.slist")
                                           : s.in_rules_dir(base_of("/a.php") + ".srule"),
                             r.content);
        ASSERT_EQ(s.load(), 0) << r.what;
        EXPECT_EQ(fired("/a.php"), r.expect_a) << r.what;
    }
}

// Every pointer of a rule file redirected, one at a time: the check refuses
// what the run time would follow outside the area (the sanitizer build
// sees any read outside), and the file either serves its rules or none.
TEST(RuntimeScriptRules, NoRedirectedPointerOfARuleFileIsFollowed) {
    const script_files f(script_rule(10, "c:e", "/a.php", "check_buf: 'r:wget'\nfuncname: system") +
                         script_rule(11, "r:f\\|", "/a.php", "file_op_name: 't:.php'"));
    const std::string rules = testutil::read_file(f.rules_of("/a.php"));
    scripts_installed s;
    s.install(f, {"/a.php"});
    const long count = static_cast<long>(get_u64(rules, 13));
    ASSERT_GT(count, 10);
    const std::string a = "/a.php";
    for (long i = 0; i < count; ++i) {
        testutil::write_file(s.in_rules_dir(base_of(a) + ".srule"), redirected(rules, i));
        ASSERT_EQ(s.load(), 0);
        const int id = check({"system", "e|", {"wget x"}, a}).rule_id;
        EXPECT_TRUE(id == 0 || id == 10) << "relocation " << i << " fired " << id;
        check({"fopen", "f|", {"/x/y.php"}, a});
        vorq_free_queue();
    }
}

}  // namespace
