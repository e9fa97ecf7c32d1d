// Installed files that are not regular files: a FIFO, a directory, a device,
// a UNIX socket or a symbolic-link loop put in place of any file the
// library reads is refused at once, and the load goes on as it does when
// that file is missing or damaged. Each case runs in a child process with
// a deadline, so a reader that blocks fails the case instead of hanging
// the suite.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

constexpr char RULES_DIR[] = "phpzelta.compiled.rules/";
constexpr char SCRIPT[] = "/a.php";

// Long form (scripts/fuzz-long.sh) raises the deadline for slow machines
// under valgrind; the short form is the one CI runs.
std::chrono::milliseconds deadline() {
    const char *s = std::getenv("VORQ_INSTALLED_DEADLINE_MS");
    return std::chrono::milliseconds(s != nullptr ? std::atol(s) : 1000);
}

// Runs `body` in a child process: its exit status, or -1 when it was not
// done within the deadline (then it is killed), -2 when it died of a signal.
int in_child(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (pid < 0) return -3;
    const auto until = std::chrono::steady_clock::now() + deadline();
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

enum class kind { fifo, directory, device, socket, link_loop };

const char *kind_name(kind k) {
    switch (k) {
        case kind::fifo: return "FIFO";
        case kind::directory: return "directory";
        case kind::device: return "link to /dev/zero";
        case kind::socket: return "UNIX socket";
        case kind::link_loop: return "symlink loop";
    }
    return "?";
}

// Puts a file of kind `k` at `path` (replacing whatever is there).
void plant(const std::string &path, kind k) {
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
    switch (k) {
        case kind::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case kind::directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
        case kind::device: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); break;
        case kind::link_loop: ASSERT_EQ(symlink(fs::path(path).filename().c_str(), path.c_str()), 0); break;
        case kind::socket: {
            // A socket's path must fit sun_path (108 bytes): bound by its
            // name from inside its directory.
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(s, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const std::string name = fs::path(path).filename();
            ASSERT_LT(name.size(), sizeof a.sun_path);
            std::memcpy(a.sun_path, name.c_str(), name.size());
            const fs::path back = fs::current_path();
            fs::current_path(fs::path(path).parent_path());
            const int rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fs::current_path(back);
            close(s);  // the socket file stays
            ASSERT_EQ(rc, 0);
            break;
        }
    }
}

int fired() { return rt::check({"system", "e|", {"ls"}, ""}).rule_id; }
// The rule that fires for SCRIPT's own call: 10 from its rule file, 0 without.
int fired_in_script() { return rt::check({"fopen", "f|", {"x"}, SCRIPT}).rule_id; }

// The packages every case installs: a main storage firing rule 1 on a
// command, and a per-script list whose rule file for SCRIPT fires rule 10
// on a file open.
struct packages {
    rt::package main{rt::yaml(rt::rule(1, "c:e"))};
    testutil::scratch_dir scripts;
    packages() {
        testutil::write_file(scripts.file("rules.yaml"),
                             rt::yaml(rt::rule(10, "c:f", std::string("\nscript: '") + SCRIPT + "'")));
        const testutil::run_result r = testutil::run_make_storage({"mksbins", "rules.yaml"}, scripts.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string list() const { return scripts.file("autorules.slist"); }
    std::string rule_file() const { return scripts.file(testutil::script_rule_base(SCRIPT) + ".srule"); }
};

const packages &pk() {
    static const packages p;
    return p;
}

// One installed name: what is installed beside it (setup, in the parent),
// and the run in the child, which answers 0 when the library did what it
// does for that file missing or damaged.
struct name_case {
    std::string name;  // relative to the base directory; "" for a path outside it
    std::function<void(const rt::installation &)> setup;
    std::function<int(const rt::installation &, const std::string &planted)> run;
};

void with_storage(const rt::installation &inst) { inst.install(pk().main, 'B', 1000); }

void with_script_files(const rt::installation &inst) {
    with_storage(inst);
    fs::create_directories(inst.path(RULES_DIR));
    fs::copy_file(pk().list(), inst.path(std::string(RULES_DIR) + "autorules.slist"));
    fs::copy_file(pk().rule_file(), inst.path(std::string(RULES_DIR) + fs::path(pk().rule_file()).filename().string()));
}

int load_search() { return vorq_make_global_copy(nullptr); }

// The main storage loaded and firing, as without the planted file.
int storage_in_use(const rt::installation &, const std::string &) {
    return load_search() == VORQ_LOADED && vorq_get_database_version() == 0 && fired() == 1 ? 0 : 1;
}

std::vector<name_case> name_cases() {
    const std::string srule = std::string(RULES_DIR) + testutil::script_rule_base(SCRIPT) + ".srule";
    auto nothing = [](const rt::installation &) {};
    auto no_storage = [](const rt::installation &, const std::string &) {
        return load_search() == VORQ_NO_STORAGE ? 0 : 1;
    };
    return {
        {".rules", nothing, no_storage},
        {"sigs/PA_RULES_VERSION/.rules", nothing, no_storage},
        {".rulesdump", with_storage, storage_in_use},
        {"sigs/PA_RULES_VERSION/.rulesdump",
         [](const rt::installation &inst) { inst.install(pk().main, 'A', 1000); }, storage_in_use},
        {".rules.v2", with_storage, storage_in_use},
        {"sigs/PA_RULES_VERSION/.rules.v2", with_storage, storage_in_use},
        {"rules_whitelist", with_storage, storage_in_use},
        {std::string(RULES_DIR) + "autorules.slist", with_script_files,
         [](const rt::installation &, const std::string &) {
             // No list: the script's own rule is not known.
             return load_search() == VORQ_LOADED && fired() == 1 && fired_in_script() == 0 ? 0 : 1;
         }},
        {std::string(RULES_DIR) + "autorules.slistdump", with_script_files,
         [](const rt::installation &, const std::string &) {
             // The image gives way to the list file beside it.
             return load_search() == VORQ_LOADED && fired_in_script() == 10 ? 0 : 1;
         }},
        {srule, with_script_files,
         [](const rt::installation &, const std::string &) {
             return load_search() == VORQ_LOADED && fired() == 1 && fired_in_script() == 0 ? 0 : 1;
         }},
        {"pd-combined-compiled", with_storage,
         [](const rt::installation &, const std::string &) {
             if (load_search() != VORQ_LOADED) return 1;
             vorq_load_exclude_list(nullptr);
             return fired() == 1 ? 0 : 1;
         }},
        {".vorq-lock",
         [](const rt::installation &inst) { fs::remove(inst.path(".vorq-lock")); },
         [](const rt::installation &, const std::string &) {
             vorq_copy_options o{pk().main.storage().c_str(), nullptr};
             return vorq_make_global_copy(&o) == VORQ_NO_LOCK_FILE ? 0 : 1;
         }},
        // A key that can't be read is an unusable key: every file is refused.
        {"trusted-key.pem", with_storage,
         [](const rt::installation &, const std::string &) {
             return load_search() == VORQ_BAD_SIGNATURE ? 0 : 1;
         }},
        // Paths the host names: a storage to restore, a configuration file.
        {"given/storage", nothing,
         [](const rt::installation &, const std::string &planted) {
             vorq_copy_options o{planted.c_str(), nullptr};
             return vorq_make_global_copy(&o) == VORQ_NO_STORAGE ? 0 : 1;
         }},
        {"given/config", nothing,
         [](const rt::installation &, const std::string &planted) {
             vorq_read_internal_config(planted.c_str());
             return 0;
         }},
    };
}

TEST(RuntimeInstalledFiles, ANonRegularFileInPlaceOfAnInstalledOneIsRefusedAtOnce) {
    const kind kinds[] = {kind::fifo, kind::directory, kind::device, kind::socket, kind::link_loop};
    for (const name_case &c : name_cases()) {
        for (const kind k : kinds) {
            SCOPED_TRACE(c.name + " as a " + kind_name(k));
            rt::installation inst;
            c.setup(inst);
            const std::string planted = inst.path(c.name);
            plant(planted, k);
            const int rc = in_child([&] { return c.run(inst, planted); });
            EXPECT_NE(rc, -1) << "still blocked after " << deadline().count() << " ms";
            EXPECT_EQ(rc, 0) << "not loaded as with the file missing (-2: the child died)";
        }
    }
}

}  // namespace
