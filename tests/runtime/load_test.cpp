// Loading installed rules through the public header: which file is chosen,
// the codes of a failed load, the lock file, the whitelist of the
// application, refusing a storage whose pointers leave its area, and
// releasing everything again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "pd_writer.h"
#include "whitelist_writer.h"

namespace {

using rt::call;
using rt::check;
using rt::rule;

// Each package fires its own rule id on a command call, so the verdict
// tells which file was loaded.
std::string package_firing(int id) { return rt::yaml(rule(id, "c:e")); }

// Runs one command call through the loaded rules and returns the id that fired: 1, 2 or 3 names
// package a, b or c. It means something only after a load succeeded, so callers check the load's
// code first.
int fired_id() { return check({"system", "e|", {"ls"}, ""}).rule_id; }

// Three packages that differ only in the id of their single rule. Tests put them in different
// places, and the id that fires then tells which place the loader read.
struct loaded_ids {
    rt::package a{package_firing(1)};
    rt::package b{package_firing(2)};
    rt::package c{package_firing(3)};
};

// Built on first use and shared by the later tests of the process, so the packages are made once.
// Tests copy them into an installation of their own and must not change them here.
loaded_ids &packages() {
    static loaded_ids p;
    return p;
}

// Each row gets a fresh installation, so files of one row can't be found in the next. With A at
// 1000 and B at 2000, for instance, the load must fire rule 2 and report the path of ".rules"
// under the base directory.
TEST(RuntimeLoad, SearchChoosesTheNewerLocationAndAOnEqualTimes) {
    struct row {
        const char *what;
        long a_time;  // 0: not installed
        long b_time;
        int expect_rc;
        int expect_rule;
        const char *expect_path;  // relative to the base directory
    } rows[] = {
        {"only A", 1000, 0, 0, 1, "sigs/PA_RULES_VERSION/.rules"},
        {"only B", 0, 1000, 0, 2, ".rules"},
        {"equal times: A", 1000, 1000, 0, 1, "sigs/PA_RULES_VERSION/.rules"},
        {"A newer", 2000, 1000, 0, 1, "sigs/PA_RULES_VERSION/.rules"},
        {"B newer", 1000, 2000, 0, 2, ".rules"},
        {"neither", 0, 0, 2, 0, ""},
    };
    for (const row &r : rows) {
        rt::installation inst;
        if (r.a_time) inst.install(packages().a, 'A', r.a_time);
        if (r.b_time) inst.install(packages().b, 'B', r.b_time);
        ASSERT_EQ(vorq_make_global_copy(nullptr), r.expect_rc) << r.what;
        if (r.expect_rc == 0) {
            EXPECT_EQ(fired_id(), r.expect_rule) << r.what;
            EXPECT_EQ(std::string(vorq_get_current_db_path()), inst.path(r.expect_path)) << r.what;
        } else {
            // Holds because the row before released its copy: a failed load does not clear rules
            // that were already loaded.
            EXPECT_EQ(vorq_get_global_data(), nullptr) << r.what;
        }
        // The loaded copy belongs to the process, not to the installation object, so it is
        // released before the next row starts its search.
        vorq_free_global_copy();
    }
}

TEST(RuntimeLoad, ImageIsMappedWhenNotOlderThanItsStorage) {
    // The image is made from another package than the storage beside it, so
    // the verdict tells which of the two was used.
    struct row {
        const char *what;
        // Modification times in seconds. The storage is package b and the image package c, so 3
        // means the image was used and 2 the storage; equal times count in favour of the image.
        long storage_time, image_time;
        int expect_rule;
    } rows[] = {
        {"image newer", 1000, 2000, 3},
        {"same second", 1000, 1000, 3},
        {"image older: the storage, under the lock", 2000, 1000, 2},
    };
    for (const row &r : rows) {
        rt::installation inst;
        inst.install(packages().b, 'B', r.storage_time);
        const std::string image = inst.path(".rulesdump");
        packages().c.make_image(image);
        // Set after the image is written, since writing it gives the file the current time and
        // would make it newer than the storage in all three rows.
        rt::set_mtime(image, r.image_time);
        ASSERT_EQ(vorq_make_global_copy(nullptr), 0) << r.what;
        EXPECT_EQ(fired_id(), r.expect_rule) << r.what;
        vorq_free_global_copy();
    }
}

// The location is chosen by the storages' times alone. B's image, at 3000, is the newest file
// here, but A's storage at 2000 beats B's at 1000, so the image beside B is not considered and
// rule 1 fires.
TEST(RuntimeLoad, ImageOfTheOtherLocationIsNotUsed) {
    rt::installation inst;
    inst.install(packages().a, 'A', 2000);
    inst.install(packages().b, 'B', 1000);
    const std::string image_b = inst.path(".rulesdump");
    packages().c.make_image(image_b);
    rt::set_mtime(image_b, 3000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    EXPECT_EQ(fired_id(), 1);
}

// Address at which an image must be mapped (its header's mmap_ptr).
void *image_address(const std::string &image) {
    const std::string bytes = testutil::read_file(image);
    uint64_t addr = 0;
    // The address is the eight bytes at offset 8 of the file, in the machine's byte order. They
    // are copied out because the string's buffer need not be aligned for a 64-bit read, and the
    // file must hold at least 16 bytes.
    std::memcpy(&addr, bytes.data() + 8, 8);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
}

TEST(RuntimeLoad, ImageWhoseAddressIsTakenFallsBackToTheStorage) {
    rt::installation inst;
    inst.install(packages().b, 'B', 1000);
    const std::string image = inst.path(".rulesdump");
    packages().c.make_image(image);
    rt::set_mtime(image, 2000);
    void *want = image_address(image);
    // One page at the start is enough to block the image's range. The flag makes the kernel fail
    // rather than replace a mapping already there; a kernel that doesn't know it may return
    // another address. Both outcomes differ from the wanted address and skip the test.
    void *taken = mmap(want, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (taken != want) GTEST_SKIP() << "could not occupy the image's address";
    EXPECT_EQ(vorq_make_global_copy(nullptr), 0);
    EXPECT_EQ(fired_id(), 2);
    // Released before the page is unmapped, so the second load starts with nothing loaded and its
    // verdict can't come from the first copy.
    vorq_free_global_copy();
    munmap(taken, 4096);
    // With the address free again, the image serves.
    EXPECT_EQ(vorq_make_global_copy(nullptr), 0);
    EXPECT_EQ(fired_id(), 3);
}

// The image is read into the process's own memory: cut to nothing, then
// rewritten in place with other bytes, the loaded rules answer as before
// (a mapping of the file would raise SIGBUS or see the new bytes).
TEST(RuntimeLoad, ImageCutOrRewrittenInPlaceKeepsTheLoadedRules) {
    rt::installation inst;
    inst.install(packages().b, 'B', 1000);
    const std::string image = inst.path(".rulesdump");
    packages().c.make_image(image);
    rt::set_mtime(image, 2000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    ASSERT_EQ(fired_id(), 3);
    // Static, so that the callback below can count in it without a capture: only a lambda that
    // captures nothing converts to the plain function pointer the library takes.
    static int functions;
    auto count_functions = [] {
        functions = 0;
        vorq_func_foreach([](const char *, const char *, int, int, const void *) { ++functions; });
        return functions;
    };
    const int known = count_functions();
    // A count of zero would make the later comparisons pass without having read a single function
    // from the loaded copy.
    ASSERT_GT(known, 0);
    // Taken before the cut, so that the rewrite below covers the image's whole former length.
    const size_t size = std::filesystem::file_size(image);
    std::filesystem::resize_file(image, 0);
    EXPECT_EQ(fired_id(), 3) << "cut";
    EXPECT_EQ(count_functions(), known) << "cut";
    // Opened without truncating or replacing, so the same file that was loaded gets the new bytes.
    // A new file under the old name would leave a mapping of the old one untouched and prove
    // nothing.
    const int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string other(size, 'Z');
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);
    EXPECT_EQ(fired_id(), 3) << "rewritten";
    EXPECT_EQ(count_functions(), known) << "rewritten";
    vorq_check_result init;
    // One more chain is run over the loaded copy after the rewrite. Package c's only rule is for
    // command calls, so this chain must finish without a result.
    vorq_check_chain_rinit(&init, 0, 0, 0, "/var/www/index.php");
    EXPECT_EQ(init.has_result, 0u);
}

TEST(RuntimeLoad, MissingLockFile) {
    rt::installation inst;
    inst.install(packages().b, 'B', 1000);
    inst.remove_lock();
    vorq_copy_options explicit_path{packages().a.storage().c_str(), nullptr};
    // The same missing lock gives different codes: 1 for a path named by the caller, and 2 for the
    // search, which ends up with no file it can use.
    EXPECT_EQ(vorq_make_global_copy(&explicit_path), 1);
    EXPECT_EQ(vorq_make_global_copy(nullptr), 2) << "the storage file can't be restored without the lock file";
    // An image needs no lock.
    const std::string image = inst.path(".rulesdump");
    packages().c.make_image(image);
    rt::set_mtime(image, 2000);
    EXPECT_EQ(vorq_make_global_copy(nullptr), 0);
    // The storage was refused just above with the lock still missing, so a verdict of 3 can only
    // come from the image.
    EXPECT_EQ(fired_id(), 3);
}

TEST(RuntimeLoad, FailedExplicitLoadKeepsWhatWasLoaded) {
    rt::installation inst;
    vorq_copy_options first{packages().a.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&first), 0);
    // The lock is removed only after the first load has succeeded, so it is the second load that
    // fails, with code 1. Rule 1 still firing shows that the first copy was not given up before
    // the new one was ready.
    inst.remove_lock();
    vorq_copy_options second{packages().b.storage().c_str(), nullptr};
    EXPECT_EQ(vorq_make_global_copy(&second), 1);
    EXPECT_EQ(fired_id(), 1);
}

TEST(RuntimeLoad, ExplicitPathThatIsNotAStorage) {
    rt::installation inst;
    const std::string junk = inst.path("junk");
    testutil::write_file(junk, "not a storage");
    vorq_copy_options o{junk.c_str(), nullptr};
    // A file with the wrong contents and a file that does not exist give the same code, 2.
    EXPECT_EQ(vorq_make_global_copy(&o), 2);
    const std::string absent = inst.path("missing");
    vorq_copy_options missing{absent.c_str(), nullptr};
    EXPECT_EQ(vorq_make_global_copy(&missing), 2);
    EXPECT_EQ(vorq_get_global_data(), nullptr);
    // A check with nothing loaded is allowed and reports no result.
    EXPECT_EQ(check({"system", "e|", {"ls"}, ""}).has_result, 0u);
}

TEST(RuntimeLoad, ReleaseThenLoadAgainFromScratch) {
    rt::installation inst;
    inst.install(packages().b, 'B', 1000);
    // Several rounds, so that state left behind by a release would show in the load that follows
    // it. After each release the data pointer, the verdict and the hook lookup must all be empty.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
        EXPECT_EQ(fired_id(), 2);
        vorq_free_global_copy();
        EXPECT_EQ(vorq_get_global_data(), nullptr);
        EXPECT_EQ(check({"system", "e|", {"ls"}, ""}).has_result, 0u);
        char d[3];
        EXPECT_EQ(vorq_is_function_hooked("system", d), nullptr);
    }
    // A second load without a release in between replaces the first.
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    // A's storage is newer than B's at 1000, so the search now picks the other location. The
    // verdict moving from 2 to 1 proves that the first copy was replaced, not kept.
    inst.install(packages().a, 'A', 2000);
    ASSERT_EQ(vorq_make_global_copy(nullptr), 0);
    EXPECT_EQ(fired_id(), 1);
}

TEST(RuntimeLoad, WhitelistOfTheApplicationOrTheDefault) {
    const std::string script = "/var/www/app/index.php";
    struct row {
        const char *what;
        const char *app_name;
        bool expect_fired;
    } rows[] = {
        {"no application: default file, which whitelists rule 2", nullptr, false},
        {"-1: the default file", "-1", false},
        {"-1 with more characters: still none", "-1x", false},
        {"named application: its own file, which whitelists nothing", "shop", true},
        {"application without a file: empty whitelist", "blog", true},
    };
    for (const row &r : rows) {
        rt::installation inst;
        inst.install(packages().b, 'B');
        testutil::write_file(inst.path("rules_whitelist"), wltest::v4_file({{script, 30, {2}}}));
        // Lists the same script, but for rule 99, which the installed package doesn't have. Rule 2
        // therefore fires for "shop", although the default file would have silenced it.
        testutil::write_file(inst.path("applications/shop_rules_whitelist"), wltest::v4_file({{script, 30, {99}}}));
        vorq_copy_options o{nullptr, r.app_name};
        ASSERT_EQ(vorq_make_global_copy(&o), 0) << r.what;
        EXPECT_EQ(check({"system", "e|", {"ls"}, script}).has_result == 1, r.expect_fired) << r.what;
        // No whitelist here names this script, so rule 2 fires in every row. That shows the rules
        // are loaded and that a missing hit on the first script is the whitelist's doing.
        EXPECT_EQ(check({"system", "e|", {"ls"}, "/var/www/app/other.php"}).rule_id, 2) << r.what;
        vorq_free_global_copy();
    }
}

// ---- a storage whose pointers leave the area is refused ------------------

using rt::redirect_image_slot;
using rt::redirect_root_slot;

TEST(RuntimeLoad, PointersOutsideTheAreaAreRefusedAsNoRoot) {
    rt::package p(rt::yaml(rule(7, "c:e", "funcname: system") + rule(8, "r:e\\|", "check_buf: 'r:wget'")));
    const std::string good = testutil::read_file(p.storage());
    struct row {
        const char *what;
        // Counted in bytes from the start of the root record. These offsets follow the record's
        // layout and must change with it.
        uint64_t slot_in_root;  // offset of a pointer slot in the root record
    } rows[] = {
        {"rule chain", 96},
        {"group chain", 104},
        {"function dictionary's buckets", 8},
    };
    for (const row &r : rows) {
        rt::installation inst;
        const std::string damaged = inst.path("damaged.rules");
        // Every row starts again from the undamaged bytes, so just one slot is wrong at a time and
        // the refusal can be put down to that slot.
        testutil::write_file(damaged, redirect_root_slot(good, r.slot_in_root, 3));
        vorq_copy_options o{damaged.c_str(), nullptr};
        // Code 3 sets this apart from the 2 given for a file that is no storage at all. Both loads
        // in a row fail, so nothing has to be released between rows.
        EXPECT_EQ(vorq_make_global_copy(&o), 3) << r.what;
        EXPECT_EQ(vorq_get_global_data(), nullptr) << r.what;
        EXPECT_EQ(check({"system", "e|", {"wget x"}, ""}).has_result, 0u) << r.what;
        // mkdump refuses it rather than publish an image of it.
        const std::string refused = inst.path("refused.rulesdump");
        const testutil::run_result made = testutil::run_make_storage({"mkdump", damaged, refused}, inst.base());
        EXPECT_EQ(made.status, 1) << r.what << made.out << made.err;
        EXPECT_NE(made.err.find("[0324]"), std::string::npos) << r.what << made.err;
        EXPECT_FALSE(testutil::file_exists(refused)) << r.what;
        // An image damaged the same way (images have no checksum) is refused alike.
        inst.install(p, 'B', 1000);
        const std::string image = inst.path(".rulesdump");
        p.make_image(image);
        testutil::write_file(image, redirect_image_slot(testutil::read_file(image), good, r.slot_in_root, 3));
        rt::set_mtime(image, 2000);
        // The storage beside the image is undamaged, yet the load does not fall back to it as it
        // does when the image's address is taken: a bad pointer in the chosen image ends the load
        // with 3.
        EXPECT_EQ(vorq_make_global_copy(nullptr), 3) << r.what;
        const testutil::run_result tested = testutil::run_make_storage({"qtest", image}, inst.base());
        EXPECT_EQ(tested.status, 1) << r.what << tested.out << tested.err;
        EXPECT_NE(tested.err.find("[0325]"), std::string::npos) << r.what << tested.err;
    }
    // The undamaged file loads.
    rt::installation inst;
    // The control case: the same package loads when no slot is redirected, so the refusals above
    // come from the damage and not from the rules.
    vorq_copy_options o{p.storage().c_str(), nullptr};
    EXPECT_EQ(vorq_make_global_copy(&o), 0);
}

// ---- the shared lock ------------------------------------------------------

TEST(RuntimeLoad, LoadersWaitWhileAWriterHoldsTheLock) {
    rt::installation inst;
    inst.install(packages().b, 'B');
    // Opened for writing as well, because fcntl grants a write lock only on a descriptor that is
    // open for writing.
    const int fd = open(inst.path(".vorq-lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock wr {};
    // The start and length stay zero from the initialiser, which for fcntl means the whole file.
    // The lock belongs to this process and is not inherited through fork, so the children really
    // have to wait for it.
    wr.l_type = F_WRLCK;
    wr.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &wr), 0);

    pid_t loaders[2];
    for (pid_t &pid : loaders) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child reports the load's code and the rule its rules fire.
            const int rc = vorq_make_global_copy(nullptr);
            // Leaves without running the test framework's exit code in the child. Status 0 means
            // loaded and rule 2 fired, 10 means loaded with another verdict, and a failed load
            // gives 10 plus its code, such as 12 for code 2.
            _exit(rc == 0 && fired_id() == 2 ? 0 : 10 + rc);
        }
    }
    // Gives both children time to start and reach the lock before they are looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (pid_t pid : loaders) {
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running; a child that had
        // finished would return its pid.
        EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "a loader finished while the write lock was held";
    }
    struct flock un = wr;
    un.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_SETLK, &un), 0);
    for (pid_t pid : loaders) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    // Closed last, since closing a descriptor of the file drops the locks this process holds on
    // it.
    close(fd);
}

// The files a host watches for a reload are the ones the loader reads: a
// storage installed under each storage name, and a database under each
// database name, is what the load chooses.
TEST(RuntimeLoad, InstalledFileNamesAreTheLoadersOwn) {
    // The order matters to the loops below, which pick by index: 0 and 2 are storages, 1 and 3 the
    // images beside them, 4 and 5 the databases. In each pair, location A comes first.
    const char *const expected[] = {"sigs/PA_RULES_VERSION/.rules", "sigs/PA_RULES_VERSION/.rulesdump", ".rules",
                                    ".rulesdump", "sigs/PA_RULES_VERSION/.rules.v2", ".rules.v2"};
    int count = 0;
    while (vorq_installed_file_name(count) != nullptr) ++count;
    // Stops the test here if the list has grown or shrunk, so the loop below can't read past the
    // six expected names.
    ASSERT_EQ(count, 6);
    for (int i = 0; i < count; ++i) EXPECT_STREQ(vorq_installed_file_name(i), expected[i]) << i;
    EXPECT_EQ(vorq_installed_file_name(-1), nullptr);
    vorq_pd_set_v2_database_paths("", "");
    // Only one file is installed per round, so the load succeeds only if the loader itself looks
    // under that name. Images are left out because they need a storage beside them.
    for (int i : {0, 2, 4, 5}) {
        rt::installation inst;
        const std::string at = inst.path(vorq_installed_file_name(i));
        if (i < 4) {
            std::filesystem::copy_file(packages().a.storage(), at);
        } else {
            // A database without entries is enough, as only the choice of the file and its
            // reported version are checked.
            pdw::publish(at, pdw::write(pdw::database{}).bytes);
        }
        ASSERT_EQ(vorq_make_global_copy(nullptr), 0) << at;
        EXPECT_EQ(std::string(vorq_get_current_db_path()), at);
        EXPECT_EQ(vorq_get_database_version(), i < 4 ? 0 : 1) << at;
    }
    // The images: each is chosen beside its storage.
    for (char location : {'A', 'B'}) {
        rt::installation inst;
        inst.install(packages().b, location, 1000);
        const std::string image = inst.path(vorq_installed_file_name(location == 'A' ? 1 : 3));
        packages().c.make_image(image);
        rt::set_mtime(image, 2000);
        ASSERT_EQ(vorq_make_global_copy(nullptr), 0) << image;
        // The storage beside the image would fire rule 2, so 3 shows that the image was read.
        EXPECT_EQ(fired_id(), 3) << image;
    }
}

// A missing final slash is added and an existing one is not doubled. Null and a path of 5000
// characters are refused with -1, and a refusal after a good call leaves the earlier directory in
// force.
TEST(RuntimeLoad, BaseDirectory) {
    EXPECT_EQ(vorq_set_base_dir(nullptr), -1);
    EXPECT_EQ(vorq_set_base_dir(std::string(5000, 'x').c_str()), -1);
    ASSERT_EQ(vorq_set_base_dir("/srv/rules"), 0);
    EXPECT_STREQ(vorq_get_base_dir(), "/srv/rules/");
    ASSERT_EQ(vorq_set_base_dir("/srv/other/"), 0);
    EXPECT_STREQ(vorq_get_base_dir(), "/srv/other/");
    EXPECT_EQ(vorq_set_base_dir(std::string(5000, 'y').c_str()), -1);
    EXPECT_STREQ(vorq_get_base_dir(), "/srv/other/") << "a refused directory changes nothing";
}

}  // namespace

// ---- damaged compiled patterns ---------------------------------------------

// Storages whose compiled patterns were damaged behind a valid checksum (or
// in an image, which has none), as the loading fuzzer found them: the
// patterns are compiled again from their texts, so the chains run nothing
// of the damaged bytes, and the rules still fire.
TEST(RuntimeLoad, DamagedCompiledPatternsAreNeverRun) {
    const std::string dir = testutil::fixture("runtime/crashes/");
    struct row {
        const char *file;
        bool image;
    } rows[] = {{"pattern-name-table-offset.rules", false},
                {"pattern-name-table-offset.rulesdump", true},
                {"detection-pattern-damaged.rulesdump", true}};
    for (const row &r : rows) {
        rt::installation inst;
        // With both pointers null the load searches the installation, which the image rows need. A
        // storage row names its file here instead.
        vorq_copy_options by_path{nullptr, nullptr};
        const std::string path = dir + r.file;
        if (r.image) {
            std::filesystem::copy_file(testutil::fixture("runtime/seeds/small.rules"), inst.path(".rules"));
            rt::set_mtime(inst.path(".rules"), 1000);
            // The copy gets the current time, far later than the 1000 set on the storage, so the
            // search takes the damaged image.
            std::filesystem::copy_file(path, inst.path(".rulesdump"));
        } else {
            by_path.rules_path = path.c_str();
        }
        ASSERT_EQ(vorq_make_global_copy(&by_path), 0) << r.file;
        const vorq_check_result shell = check({"system", "e|i|", {"curl x | sh"}, "/var/www/admin/update.php"});
        EXPECT_EQ(shell.rule_id, 1001) << r.file;
        EXPECT_EQ(check({"system", "e|f|", {"/tmp/x"}, "/var/www/index.php"}).rule_id, 1002) << r.file;
        vorq_check_result init;
        // The result is not compared: what counts is that this chain also runs to its end on the
        // damaged file.
        vorq_check_chain_rinit(&init, 0, 0, 0, "/var/www/admin/update.php");
        vorq_free_global_copy();
    }
}

TEST(RuntimeLoad, StorageWithoutRulesLoadsAndFiresNothing) {
    rt::installation inst;
    rt::package p(rt::PREFFIX);
    vorq_copy_options o{p.storage().c_str(), nullptr};
    ASSERT_EQ(vorq_make_global_copy(&o), 0);
    EXPECT_EQ(check({"system", "e|", {"ls"}, ""}).has_result, 0u);
    char d[3];
    // Having no rules is not the same as having nothing loaded: the function is still known as
    // hooked here, while after a release the same lookup returns null.
    EXPECT_NE(vorq_is_function_hooked("system", d), nullptr);
}
