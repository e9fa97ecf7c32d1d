// vorq_reload_global_copy through the public header: a reload from a cut,
// empty, garbage or damaged storage file, image or pattern database leaves
// the loaded rules answering as before (same verdict, same current path),
// a reload from a good file puts the new rules in force, and the current
// script's whitelist entry follows the whitelist of the copy in use.
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "harness.h"
#include "pd_writer.h"
#include "whitelist_writer.h"

namespace {

namespace fs = std::filesystem;
using rt::check;
using rt::rule;

std::string package_firing(int id) { return rt::yaml(rule(id, "c:e")); }

// The rule that a command call fires under the rules in force.
int fired_id() { return check({"system", "e|", {"ls"}, ""}).rule_id; }

struct reload_packages {
    rt::package one{package_firing(1)};
    rt::package two{package_firing(2)};
    rt::package three{package_firing(3)};
};
reload_packages &packages() {
    static reload_packages p;
    return p;
}

// `bytes` written over `path` with modification time `mtime`.
void put(const std::string &path, const std::string &bytes, long mtime) {
    testutil::write_file(path, bytes);
    rt::set_mtime(path, mtime);
}

uint64_t header_u64(const std::string &image, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, image.data() + at, 8);
    return v;
}

// True when nothing of this process lies where `image` must be placed.
bool image_address_free(const std::string &image) {
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(header_u64(image, 8)));
    const size_t len = 32 + header_u64(image, 24);
    void *m = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) return false;
    munmap(m, len);
    return m == want;
}

// Each failure leaves rule 1 in force, with the path and version it had.
struct unchanged {
    int rule;
    std::string path;
    int version;
    unchanged() : rule(fired_id()), path(vorq_get_current_db_path()), version(vorq_get_database_version()) {}
    void expect(const char *what) const {
        EXPECT_EQ(fired_id(), rule) << what;
        EXPECT_EQ(std::string(vorq_get_current_db_path()), path) << what;
        EXPECT_EQ(vorq_get_database_version(), version) << what;
    }
};

TEST(RuntimeReload, WithNothingLoadedItLoads) {
    rt::installation inst;
    EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_NO_STORAGE);
    EXPECT_EQ(vorq_get_global_data(), nullptr) << "a failed first load leaves nothing loaded";
    inst.install(packages().one, 'B', 1000);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_id(), 1);
}

TEST(RuntimeReload, ABadStorageFileLeavesTheLoadedRules) {
    rt::installation inst;
    const std::string installed = inst.install(packages().one, 'B', 1000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    ASSERT_EQ(fired_id(), 1);
    const unchanged before;
    const std::string next = testutil::read_file(packages().two.storage());
    pdw::database d;
    struct row {
        const char *what;
        std::string bytes;
        int rc;
    } rows[] = {
        {"cut in half", next.substr(0, next.size() / 2), VORQ_NO_STORAGE},
        {"cut by one byte", next.substr(0, next.size() - 1), VORQ_NO_STORAGE},
        {"empty", "", VORQ_NO_STORAGE},
        {"garbage", std::string(next.size(), 'G'), VORQ_NO_STORAGE},
        {"a pattern database", pdw::write(d).bytes, VORQ_NO_STORAGE},
        {"rule chain outside the area", rt::redirect_root_slot(next, 96, 3), VORQ_NO_ROOT},
        {"function dictionary outside the area", rt::redirect_root_slot(next, 8, 3), VORQ_NO_ROOT},
    };
    long t = 2000;
    for (const row &r : rows) {
        put(installed, r.bytes, t++);
        EXPECT_EQ(vorq_reload_global_copy(nullptr), r.rc) << r.what;
        before.expect(r.what);
    }
    fs::remove(installed);
    EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_NO_STORAGE) << "missing";
    before.expect("missing");

    const std::string at_a = inst.install(packages().two, 'A', t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_id(), 2);
    EXPECT_EQ(std::string(vorq_get_current_db_path()), at_a);
}

TEST(RuntimeReload, AnExplicitPathThatFailsLeavesTheLoadedRules) {
    rt::installation inst;
    vorq_copy_options first{packages().one.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&first), VORQ_LOADED);
    const unchanged before;
    const std::string junk = inst.path("junk.rules"), absent = inst.path("absent.rules");
    testutil::write_file(junk, "not a storage");
    for (const std::string &path : {junk, absent}) {
        vorq_copy_options o{path.c_str(), nullptr};
        EXPECT_EQ(vorq_reload_global_copy(&o), VORQ_NO_STORAGE) << path;
        before.expect(path.c_str());
    }
    inst.remove_lock();
    vorq_copy_options second{packages().two.storage().c_str(), nullptr};
    EXPECT_EQ(vorq_reload_global_copy(&second), VORQ_NO_LOCK_FILE);
    before.expect("no lock file");
    testutil::write_file(inst.path(".vorq-lock"), "");
    ASSERT_EQ(vorq_reload_global_copy(&second), VORQ_LOADED);
    EXPECT_EQ(fired_id(), 2);
    EXPECT_EQ(std::string(vorq_get_current_db_path()), packages().two.storage());
}

TEST(RuntimeReload, ABadImageLeavesTheLoadedRules) {
    rt::installation inst;
    const std::string storage = inst.install(packages().one, 'B', 1000);
    const std::string image = inst.install_image(packages().one, 'B', 1000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    ASSERT_EQ(fired_id(), 1);
    // The image serves, not its storage file: the root lies in its memory.
    const std::string loaded = testutil::read_file(image);
    const uintptr_t root = reinterpret_cast<uintptr_t>(vorq_get_global_data());
    ASSERT_GE(root, header_u64(loaded, 8));
    ASSERT_LT(root, header_u64(loaded, 8) + 32 + header_u64(loaded, 24));
    const unchanged before;

    testutil::scratch_dir made;
    const std::string other_image = made.file("three.rulesdump");
    packages().three.make_image(other_image);
    const std::string img = testutil::read_file(other_image);
    const std::string next = testutil::read_file(packages().three.storage());
    const std::string garbage(next.size(), 'G');
    // With its address free, an image whose pointers leave its area is read
    // and refused by the check (3); else it can't be placed and the storage
    // file beside it (garbage here) is tried (2).
    const std::string damaged = rt::redirect_image_slot(img, next, 96, 3);
    struct row {
        const char *what;
        std::string image, storage;
        int rc;
    } rows[] = {
        {"image cut, storage garbage", img.substr(0, img.size() / 2), garbage, VORQ_NO_STORAGE},
        {"image header only, storage cut", img.substr(0, 32), next.substr(0, next.size() - 1), VORQ_NO_STORAGE},
        {"image garbage, storage empty", std::string(img.size(), 'G'), "", VORQ_NO_STORAGE},
        {"image empty, storage garbage", "", garbage, VORQ_NO_STORAGE},
        {"image with a pointer outside its area, storage garbage", damaged, garbage,
         image_address_free(damaged) ? VORQ_NO_ROOT : VORQ_NO_STORAGE},
    };
    long t = 2000;
    for (const row &r : rows) {
        put(storage, r.storage, t);
        put(image, r.image, t++);
        EXPECT_EQ(vorq_reload_global_copy(nullptr), r.rc) << r.what;
        before.expect(r.what);
    }

    // A damaged image beside a good storage: the storage file serves.
    inst.install(packages().three, 'B', t);
    put(image, std::string(img.size(), 'G'), t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_id(), 3);
    // A new good image and its storage.
    inst.install(packages().two, 'B', t);
    inst.install_image(packages().two, 'B', t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_id(), 2);
    EXPECT_EQ(std::string(vorq_get_current_db_path()), storage);
}

// ---- pattern database ---------------------------------------------------------

// A database whose entry for system fires `id` on a command call.
std::string database_firing(int32_t id) {
    pdw::database d;
    d.signature = id;
    const int buffer = d.add_db({{"^e\\|", 8}});
    pdw::function f{"system", 'e', PD_SCAN_BUFFER};
    f.buffer_db = buffer;
    f.detections = {{id, {8}, PD_ACTION_BLOCK}};
    d.functions.push_back(f);
    return pdw::write(d).bytes;
}

// The detection that a command call fires under the loaded database.
int pd_fired() {
    static const void *entry;
    entry = nullptr;
    vorq_pd_database_func_foreach([](const char *name, const char *, int, int, const void *e) {
        if (std::strcmp(name, "system") == 0) entry = e;
    });
    if (entry == nullptr) return -1;
    vorq_free_func_params_new();
    vorq_add_func_param_new("ls", 2);
    char buf[] = "e|";
    vorq_check_result r;
    vorq_pd_database_check(&r, entry, buf, 2, 0, 0, 0);
    return r.has_result ? r.rule_id : 0;
}

TEST(RuntimeReload, ABadPatternDatabaseLeavesTheLoadedOne) {
    vorq_pd_set_v2_database_paths("", "");
    rt::installation inst;
    const std::string installed = inst.path(".rules.v2");
    pdw::publish(installed, database_firing(80001));
    rt::set_mtime(installed, 1000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    ASSERT_EQ(vorq_get_database_version(), 1);
    ASSERT_EQ(pd_fired(), 80001);
    const std::string path = vorq_get_current_db_path();
    ASSERT_EQ(path, installed);

    const std::string next = database_firing(80002);
    const std::string storage = testutil::read_file(packages().one.storage());
    struct row {
        const char *what;
        std::string bytes;
    } rows[] = {
        {"cut in half", next.substr(0, next.size() / 2)},
        {"cut by one byte", next.substr(0, next.size() - 1)},
        {"empty", ""},
        {"garbage", std::string(next.size(), 'G')},
        {"a storage file", storage},
    };
    long t = 2000;
    for (const row &r : rows) {
        // Published by rename, as a database must be: the loaded one stays mapped.
        pdw::publish(installed, r.bytes);
        rt::set_mtime(installed, t++);
        EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_NO_STORAGE) << r.what;
        EXPECT_EQ(pd_fired(), 80001) << r.what;
        EXPECT_EQ(std::string(vorq_get_current_db_path()), path) << r.what;
        EXPECT_EQ(vorq_get_database_version(), 1) << r.what;
        EXPECT_EQ(vorq_get_current_db_sig(), 80001) << r.what;
    }
    pdw::publish(installed, next);
    rt::set_mtime(installed, t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(pd_fired(), 80002);
    EXPECT_EQ(vorq_get_current_db_sig(), 80002);

    // The same search as a load: a database that fails gives way to a storage.
    inst.install(packages().one, 'B', t++);
    pdw::publish(installed, std::string(100, 'G'));
    rt::set_mtime(installed, t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(vorq_get_database_version(), 0);
    EXPECT_EQ(fired_id(), 1);
    // And back to a database.
    pdw::publish(installed, database_firing(80003));
    rt::set_mtime(installed, t++);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(vorq_get_database_version(), 1);
    EXPECT_EQ(pd_fired(), 80003);
    EXPECT_EQ(vorq_get_global_data() != nullptr, true) << "the database mode's root";
}

// ---- whitelist and current script ---------------------------------------------

// The current script is set once and never again: its whitelist entry must
// follow each reload (looked up again in the new whitelist), or the check
// would read the released one.
TEST(RuntimeReload, TheCurrentScriptsWhitelistEntryFollowsTheCopyInUse) {
    const std::string script = "/var/www/app/index.php";
    rt::installation inst;
    const std::string storage = inst.install(packages().one, 'B', 1000);
    testutil::write_file(inst.path("rules_whitelist"), wltest::v4_file({{script, 30, {1}}}));
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    auto fired_for_script = [&] { return check({"system", "e|", {"ls"}, script}).rule_id; };
    EXPECT_EQ(fired_for_script(), 0) << "rule 1 is whitelisted for the script";

    put(storage, "garbage", 2000);
    EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_NO_STORAGE);
    EXPECT_EQ(fired_for_script(), 0) << "a failed reload keeps the entry";

    // New rules with a new whitelist (rule 2, in a longer file, so its bytes
    // are elsewhere than the released ones).
    inst.install(packages().two, 'B', 3000);
    testutil::write_file(inst.path("rules_whitelist"),
                         wltest::v4_file({{"/other.php", 30, {7}}, {script, 30, {5, 2}}}));
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_for_script(), 0) << "rule 2 is whitelisted by the new entry";
    // The old whitelist is gone with its copy: rule 1 fires again.
    inst.install(packages().one, 'B', 4000);
    ASSERT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired_for_script(), 1);
    // A plain load keeps the script set too, with its entry looked up again.
    testutil::write_file(inst.path("rules_whitelist"), wltest::v4_file({{script, 30, {1}}}));
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    EXPECT_STREQ(vorq_get_cur_php_fname(), script.c_str());
    EXPECT_EQ(fired_for_script(), 0);
    EXPECT_EQ(check({"system", "e|", {"ls"}, "/var/www/app/other.php"}).rule_id, 1);
}

}  // namespace
