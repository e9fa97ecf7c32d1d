// vorq-publish: what it publishes loads through the library from the base
// directory; every refusal leaves the base directory as it was; it waits for
// a loader's lock (and gives up after its timeout); its signatures verify
// with openssl; a publish killed before its renames leaves the old set whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "test_util.h"
#include "vorq.h"

namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// Builds rule packages with the project's own tools, runs the vorq-publish binary on them as a
// child process, and judges the result from outside: by file modes and contents, by snapshots of
// the directory tree, and by loading the base directory through the library in this process. A
// package has to be built before it is published, and a base directory needs one successful
// publish before a test can lock its lock file. The old rule set has one rule and the new one
// three, so the loaded rule count tells which set is in place.
const char *const PREFFIX = "preffix:\n  - e: [system, exec]\n  - f: [fopen]\n  - i: [include]\n";
const char *const GROUPS = "rules_group:\n  - group:\n      group_id: 1\n      enabled: yes\n";

// The description is written for each rule because make-patterndb refuses a rule without one, and
// some packages here are also built into a pattern database.
std::string rule(int id, const char *detection, const char *script = nullptr) {
    std::string s = "  - rule:\n      id: " + std::to_string(id) + "\n      description: rule " + std::to_string(id) +
                    "\n      detection: '" + detection +
                    "'\n      group_id: 1\n";
    if (script != nullptr) s += std::string("      script: ") + script + "\n";
    return s;
}

// A package directory with "rules.yaml" of `rules`, built with mkbin.
struct package {
    scratch_dir dir;
    // The build runs in a void method because gtest's ASSERT macros do not compile in a
    // constructor. A failed ASSERT leaves only build(), so the test goes on with an incomplete
    // package and the failure on record.
    explicit package(const std::string &rules) {
        write_file(dir.file("rules.yaml"), std::string(PREFFIX) + GROUPS + "rules:\n" + rules);
        build({"mkbin"});
    }
    void build(const std::vector<std::string> &args) const {
        const testutil::run_result r = testutil::run_make_storage(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Without arguments the tool writes .rules.v2 beside rules.yaml, where the publisher, run in
    // the same directory, picks it up.
    void build_database() const {
        const testutil::run_result r = testutil::run({MAKE_PATTERNDB_BIN}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string file(const std::string &name) const { return dir.file(name); }
};

// One rule here against three in NEW_RULES: a loaded count of 1 or 3 identifies the set.
const std::string OLD_RULES = rule(80001, "s:e|");
const std::string NEW_RULES = rule(80001, "s:e|") + rule(80002, "s:f|") + rule(80003, "r:i\\|e\\|");

// A base directory (0755) in a scratch directory.
struct base_dir {
    // Must be declared before `path`, whose initialiser calls it; members are initialised in order
    // of declaration.
    scratch_dir parent;
    std::string path;
    // The mode is set explicitly because create_directory() is subject to the umask: with 002 the
    // directory would come out 0775, which the publisher refuses. The closing slash lets file()
    // simply append a name.
    base_dir() : path(parent.file("base") + "/") { fs::create_directory(path); chmod(path.c_str(), 0755); }
    std::string file(const std::string &relative) const { return path + relative; }
};

// The package is passed as the working directory and the base as the first argument; further
// options follow it.
testutil::run_result publish(const package &p, const std::string &base, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{VORQ_PUBLISH_BIN, base};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::run(argv, p.dir.path());
}

// Every entry under `dir` with its type, mode and content.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    // `dir` itself gets no entry, only what lies under it. To notice a changed mode on the base
    // directory, take the snapshot of its parent.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        // lstat() describes a symbolic link itself, so a file replaced by a link to equal content
        // still shows as a change.
        lstat(e.path().c_str(), &st);
        // st_mode holds type and permission bits together: a regular file with mode 0644 gives
        // "33188:" followed by its content.
        std::string v = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) v += ":" + read_file(e.path().string());
        out[fs::relative(e.path(), dir).string()] = v;
    }
    return out;
}

unsigned mode_of(const std::string &path) {
    struct stat st {};
    // A missing file gives 0, so comparing with 0644 also checks that the file exists.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool any_temporary(const std::string &dir) {
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".publish") return true;
    return false;
}

// Loads the installed rules of `base` as a host does; the engine, the
// file chosen and the rule count, or engine -1 when the load failed.
struct load_view {
    int engine = -1;
    std::string path;
    int64_t rules = 0;
};
load_view load(const std::string &base) {
    load_view v;
    // The getters take no argument and report on the copy made just before, so they are read
    // between making and freeing it. Each call sets the base directory again, as the tests use
    // many.
    vorq_set_base_dir(base.c_str());
    if (vorq_make_global_copy(nullptr) == VORQ_LOADED) {
        v.engine = vorq_get_loaded_engine();
        v.path = vorq_get_current_db_path();
        v.rules = vorq_get_loaded_rule_count();
    }
    vorq_free_global_copy();
    return v;
}

// A loader's shared lock on the lock file, held while the object lives.
struct reader_lock {
    // An fcntl() lock belongs to the process, and closing any descriptor of the file in this
    // process drops it. While an object lives, do not call snapshot() on the base directory: it
    // reads the lock file and would release the lock unnoticed.
    int fd;
    // Opens without creating, so the base must have been published to before. With a missing file
    // fd is -1 and the check below fails.
    explicit reader_lock(const std::string &lock_file) : fd(open(lock_file.c_str(), O_RDONLY)) {
        // Start and length stay zero, which covers the whole file. F_SETLK returns at once instead
        // of waiting if another process holds a conflicting lock.
        struct flock lk {};
        lk.l_type = F_RDLCK;
        lk.l_whence = SEEK_SET;
        EXPECT_EQ(fcntl(fd, F_SETLK, &lk), 0);
    }
    ~reader_lock() { close(fd); }
};

TEST(VorqPublish, PublishedSetsLoadThroughTheLibrary) {
    const std::string script = "/var/www/a.php";
    package with_scripts(NEW_RULES + rule(5, "c:e", script.c_str()));
    with_scripts.build({"mksbins", "rules.yaml"});
    package with_database(NEW_RULES);
    with_database.build_database();
    package plain(NEW_RULES);
    // `engine` and `loaded` record which file wins when several are published: the pattern
    // database is chosen over .rules, and with the image the reported path is still .rules. Four
    // rules in the last row are the three of NEW_RULES plus the one bound to a script.
    struct row {
        const char *what;
        const package &pkg;
        std::vector<std::string> args;
        int engine;
        int64_t rules;                        // of the storage (a database counts its entries)
        std::string loaded;                   // relative to the base directory
        std::vector<std::string> published;   // relative to the base directory
    } rows[] = {
        {"location B", plain, {}, VORQ_ENGINE_STORAGE, 3, ".rules", {".rules"}},
        {"location A", plain, {"--location", "A"}, VORQ_ENGINE_STORAGE, 3, "sigs/PA_RULES_VERSION/.rules",
         {"sigs/PA_RULES_VERSION/.rules"}},
        {"with the image", plain, {"--image"}, VORQ_ENGINE_IMAGE, 3, ".rules", {".rules", ".rulesdump"}},
        {"with a pattern database", with_database, {}, VORQ_ENGINE_PATTERN_DB, 0, ".rules.v2", {".rules", ".rules.v2"}},
        {"with per-script files", with_scripts, {}, VORQ_ENGINE_STORAGE, 4, ".rules",
         {".rules", "phpzelta.compiled.rules/autorules.slist",
          "phpzelta.compiled.rules/" + testutil::script_rule_base(script) + ".srule"}},
    };
    for (const row &r : rows) {
        base_dir base;  // empty: no lock file, no location folders yet
        const testutil::run_result res = publish(r.pkg, base.path, r.args);
        ASSERT_EQ(res.status, 0) << r.what << res.out << res.err;
        EXPECT_EQ(mode_of(base.file(".vorq-lock")), 0644u) << r.what;
        for (const std::string &f : r.published) {
            EXPECT_EQ(mode_of(base.file(f)), 0644u) << r.what << ": " << f;
            // The image is made during the publish, so the package has no copy to compare it with.
            // The other files lie flat in the package, hence the comparison by bare file name.
            if (f != ".rulesdump") {
                const std::string name = fs::path(f).filename().string();
                EXPECT_EQ(read_file(base.file(f)), read_file(r.pkg.file(name))) << r.what << ": " << f;
            }
        }
        EXPECT_FALSE(any_temporary(base.path)) << r.what;
        const load_view v = load(base.path);
        EXPECT_EQ(v.engine, r.engine) << r.what;
        EXPECT_EQ(v.path, base.file(r.loaded)) << r.what;
        if (r.engine != VORQ_ENGINE_PATTERN_DB) {
            EXPECT_EQ(v.rules, r.rules) << r.what;
        }
    }
}

TEST(VorqPublish, ARepublishReplacesTheSetAndRemovesWhatThePackageNoLongerHas) {
    scratch_dir keys;
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + keys.file("key.pem") + " 2>/dev/null").c_str()), 0);
    package first(NEW_RULES);
    first.build_database();
    base_dir base;
    // Publishes database, image and signatures together, so that each name checked below has
    // something to lose.
    ASSERT_EQ(publish(first, base.path, {"--image", "--sign", keys.file("key.pem")}).status, 0);
    ASSERT_TRUE(testutil::file_exists(base.file(".rulesdump.sig")));
    ASSERT_EQ(load(base.path).engine, VORQ_ENGINE_PATTERN_DB);

    package second(OLD_RULES);  // no database, no image asked, unsigned
    const testutil::run_result res = publish(second, base.path);
    ASSERT_EQ(res.status, 0) << res.err;
    // An old signature left beside a new file would not match it, so the .sig files have to go
    // along with the data files.
    for (const char *gone : {".rulesdump", ".rulesdump.sig", ".rules.v2", ".rules.v2.sig", ".rules.sig"})
        EXPECT_FALSE(testutil::file_exists(base.file(gone))) << gone << " stayed";
    const load_view v = load(base.path);
    EXPECT_EQ(v.engine, VORQ_ENGINE_STORAGE);
    EXPECT_EQ(v.rules, 1);
}

TEST(VorqPublish, RefusalsChangeNothing) {
    scratch_dir keys;
    // A well-formed private key of another algorithm, to tell a wrong key type from a missing
    // file.
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                           keys.file("ec.pem") + " 2>/dev/null").c_str()), 0);
    // `setup` damages the package or the base after the old set is in place; the rows with nullptr
    // fail through their arguments alone. `code` must open the error text.
    struct row {
        const char *what;
        std::function<void(const package &, const base_dir &)> setup;
        std::vector<std::string> args;
        const char *code;
        bool needs_root;
    } rows[] = {
        {"group-writable base", [](const package &, const base_dir &b) { chmod(b.path.c_str(), 0775); }, {}, "[0423]", false},
        {"world-writable base", [](const package &, const base_dir &b) { chmod(b.path.c_str(), 0757); }, {}, "[0423]", false},
        {"sticky world-writable base", [](const package &, const base_dir &b) { chmod(b.path.c_str(), 01777); }, {},
         "[0423]", false},
        {"world-writable directory above, not sticky",
         [](const package &, const base_dir &b) { chmod(b.parent.path().c_str(), 0777); }, {}, "[0423]", false},
        {"group-writable location A", [](const package &, const base_dir &b) {
             // The folder exists already, because the loop publishes the old set to location A
             // before calling the setup.
             chmod(b.file("sigs/PA_RULES_VERSION").c_str(), 0775);
         }, {"--location", "A"}, "[0423]", false},
        {"group-writable per-script folder", [](const package &, const base_dir &b) {
             // The old set has no per-script files, so the folder has to be made here before its
             // mode can be widened.
             fs::create_directory(b.file("phpzelta.compiled.rules"));
             chmod(b.file("phpzelta.compiled.rules").c_str(), 0775);
         }, {}, "[0423]", false},
        {"base owned by another user", [](const package &, const base_dir &b) {
             ASSERT_EQ(chown(b.path.c_str(), 65534, 65534), 0);
         }, {}, "[0424]", true},
        {"no .rules in the package", [](const package &p, const base_dir &) { fs::remove(p.file(".rules")); }, {},
         "[0434]", false},
        {"a .rules that does not load", [](const package &p, const base_dir &) { write_file(p.file(".rules"), "junk"); },
         {}, "[0438]", false},
        {"a .rules cut short", [](const package &p, const base_dir &) {
             // Just one byte short, so the file still starts like a good storage, unlike the junk
             // of the row before.
             const std::string s = read_file(p.file(".rules"));
             write_file(p.file(".rules"), s.substr(0, s.size() - 1));
         }, {}, "[0438]", false},
        {"a .rules.v2 that does not load",
         [](const package &p, const base_dir &) { write_file(p.file(".rules.v2"), std::string(4096, 'x')); }, {},
         "[0438]", false},
        {"a script list that does not load",
         [](const package &p, const base_dir &) { write_file(p.file("autorules.slist"), "junk"); }, {}, "[0438]", false},
        {"a key that is not Ed25519", nullptr, {"--sign", keys.file("ec.pem")}, "[0436]", false},
        {"a missing key", nullptr, {"--sign", keys.file("none.pem")}, "[0436]", false},
        {"an unknown option", nullptr, {"--location", "C"}, "[0420]", false},
    };
    for (const row &r : rows) {
        if (r.needs_root && geteuid() != 0) continue;  // only root can hand a directory to another user
        package pkg(NEW_RULES);
        base_dir base;
        package old(OLD_RULES);
        // Fills both locations, so a refused publish to either one has an old set it could have
        // harmed.
        ASSERT_EQ(publish(old, base.path, {"--location", "A"}).status, 0) << r.what;
        ASSERT_EQ(publish(old, base.path).status, 0) << r.what;
        if (r.setup) r.setup(pkg, base);
        // Taken after the setup, so the damage done on purpose is part of the expected state. The
        // parent is used so that the base directory's own mode is compared too.
        const auto before = snapshot(base.parent.path());
        const testutil::run_result res = publish(pkg, base.path, r.args);
        EXPECT_EQ(res.status, 255) << r.what;
        // rfind() from position 0 can match only at the start, so the code has to be the first
        // thing printed.
        EXPECT_EQ(res.err.rfind(r.code, 0), 0u) << r.what << ": " << res.err;
        EXPECT_EQ(snapshot(base.parent.path()), before) << r.what;
        // One row opens this directory to 0777; the mode is narrowed again before the scratch
        // directory goes away.
        chmod(base.parent.path().c_str(), 0700);
    }
    // A base directory that does not exist.
    package pkg(NEW_RULES);
    scratch_dir nowhere;
    const testutil::run_result res = publish(pkg, nowhere.file("missing"));
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err.rfind("[0421]", 0), 0u) << res.err;
    EXPECT_FALSE(testutil::file_exists(nowhere.file("missing")));
}

TEST(VorqPublish, WaitsForALoadersLockAndGivesUpAfterItsTimeout) {
    package old(OLD_RULES), fresh(NEW_RULES);
    base_dir base;
    ASSERT_EQ(publish(old, base.path).status, 0);
    {
        reader_lock held(base.file(".vorq-lock"));
        // The lock is never released in this block, so the one-second timeout has to end the run.
        // The temporary files must be gone afterwards, unlike after a kill.
        const testutil::run_result res = publish(fresh, base.path, {"--lock-timeout", "1"});
        EXPECT_EQ(res.status, 255);
        EXPECT_EQ(res.err.rfind("[0439]", 0), 0u) << res.err;
        EXPECT_EQ(read_file(base.file(".rules")), read_file(old.file(".rules")));
        EXPECT_FALSE(any_temporary(base.path));
    }
    testutil::run_result waited;
    {
        reader_lock held(base.file(".vorq-lock"));
        // A thread is needed because publish() returns only when the program ends. `waited` is
        // written there and read only after join().
        std::thread t([&] { waited = publish(fresh, base.path, {"--lock-timeout", "30"}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(read_file(base.file(".rules")), read_file(old.file(".rules"))) << "replaced under a loader's lock";
        // Has to come before join(): otherwise the publisher would wait for the lock, and this
        // thread for the publisher, until the 30 seconds are over.
        close(held.fd);  // the loader is done
        // Keeps the destructor from closing the same number again, which by then could belong to a
        // descriptor opened in the other thread.
        held.fd = -1;
        t.join();
    }
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(read_file(base.file(".rules")), read_file(fresh.file(".rules")));
}

TEST(VorqPublish, SignaturesVerifyWithOpenssl) {
    scratch_dir keys;
    const std::string key = keys.file("key.pem"), pub = keys.file("pub.pem");
    ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null && openssl pkey -in " + key +
                           " -pubout -out " + pub).c_str()), 0);
    package pkg(NEW_RULES);
    pkg.build_database();
    base_dir base;
    const testutil::run_result res = publish(pkg, base.path, {"--image", "--sign", key});
    ASSERT_EQ(res.status, 0) << res.err;
    // -rawin hands openssl the whole file, as Ed25519 signs the message itself and not a digest
    // made beforehand. Exit status 0 means the signature fits.
    auto verifies = [&](const std::string &file, const std::string &sig) {
        return std::system(("openssl pkeyutl -verify -rawin -pubin -inkey " + pub + " -in " + file + " -sigfile " + sig +
                            " >/dev/null 2>&1").c_str()) == 0;
    };
    for (const char *name : {".rules", ".rulesdump", ".rules.v2"}) {
        const std::string file = base.file(name), sig = file + ".sig";
        EXPECT_EQ(read_file(sig).size(), 64u) << name;
        EXPECT_EQ(mode_of(sig), 0644u) << name;
        EXPECT_TRUE(verifies(file, sig)) << name;
        // The same signature does not fit a file one byte apart.
        std::string changed = read_file(file);
        // Flips the lowest bit of the middle byte and keeps the length. The changed copy goes into
        // the key directory, so the published set stays as it was.
        changed[changed.size() / 2] ^= 1;
        write_file(keys.file("changed"), changed);
        EXPECT_FALSE(verifies(keys.file("changed"), sig)) << name;
    }
}

TEST(VorqPublish, AKilledPublishLeavesTheOldFilesWhole) {
    package old(OLD_RULES), fresh(NEW_RULES);
    base_dir base;
    ASSERT_EQ(publish(old, base.path, {"--image"}).status, 0);
    // Taken before the lock is held, since reading the lock file and closing it would drop the
    // lock.
    const auto before = snapshot(base.path);
    {
        // Held, so the publish stops with its temporary files written, before any rename.
        reader_lock held(base.file(".vorq-lock"));
        // Forked by hand because the test needs the pid to kill. The child does not inherit the
        // fcntl() lock, so the publisher does meet it as a foreign one.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // _exit() skips the exit handlers and buffered output copied from the test process.
            // Ending this way is no signal, so the WIFSIGNALED check reports a program that could
            // not be started.
            if (chdir(fresh.dir.path().c_str()) != 0) _exit(127);
            execl(VORQ_PUBLISH_BIN, VORQ_PUBLISH_BIN, base.path.c_str(), "--image", "--lock-timeout", "60",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        const std::string image_tmp = base.file(".rulesdump.publish");
        // Polls every 10 ms for at most 10 seconds, well within the publisher's 60-second lock
        // timeout.
        for (int i = 0; i < 1000 && !testutil::file_exists(image_tmp); i++) usleep(10000);
        usleep(300000);  // the image is made and synced before the lock is asked for
        // SIGKILL cannot be caught, so the publisher gets no chance to remove its temporary files.
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_TRUE(testutil::file_exists(base.file(".rules.publish"))) << "killed before it wrote its copies";
    }
    // Walks only the names that existed before, as leftover .publish files are expected here. A
    // name that vanished reads as an empty string from the map and so counts as changed.
    for (const auto &[name, value] : before) {
        const std::string now = snapshot(base.path)[name];
        EXPECT_EQ(now, value) << name << " changed";
    }
    const load_view v = load(base.path);
    EXPECT_EQ(v.engine, VORQ_ENGINE_IMAGE);
    EXPECT_EQ(v.rules, 1);
    // The next publish replaces the leftovers and puts the new set in place.
    const testutil::run_result res = publish(fresh, base.path, {"--image"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_FALSE(any_temporary(base.path));
    EXPECT_EQ(load(base.path).rules, 3);
}

}  // namespace
