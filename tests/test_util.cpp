// Helpers shared by the tests: scratch directories, whole-file I/O, and
// running the built make-storage with captured output and status.
#include "test_util.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

scratch_dir::scratch_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/storage-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable, NUL-terminated
    // copy; path_ is taken from that copy afterwards.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

scratch_dir::~scratch_dir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, with no exception.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

run_result run(const std::vector<std::string> &argv, const std::string &cwd, int timeout_seconds) {
    // Output goes to files, not pipes: the parent only polls below, and a child filling an unread
    // pipe would block until the deadline.
    scratch_dir io;
    std::string out_path = io.file("stdout"), err_path = io.file("stderr");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both files are opened before chdir, so a relative TMPDIR still names the parent's
        // directory. _exit leaves the stdio buffers copied by fork unflushed.
        if (o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, and a relative args[0] is resolved in `cwd`. It returns only
        // on failure, which the caller sees as status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child and puts its signal in st for the status
            // below.
            waitpid(pid, &st, 0);
            break;
        }
        usleep(2000);
    }
    run_result r;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

run_result run_make_storage(const std::vector<std::string> &args, const std::string &cwd, int timeout_seconds) {
    std::vector<std::string> argv{MAKE_STORAGE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, timeout_seconds);
}

// `to` must already exist, as copy_file creates no directories; a file of the same name there is
// replaced.
void copy_dir_files(const std::string &from, const std::string &to) {
    for (const auto &entry : std::filesystem::directory_iterator(from))
        if (entry.is_regular_file())
            std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}

std::string script_rule_base(const std::string &script) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    // The + 1 takes in the NUL that c_str() guarantees, so "*" is hashed as the two bytes 2a 00.
    SHA256(reinterpret_cast<const unsigned char *>(script.c_str()), script.size() + 1, md);
    std::string out = "autorules.";
    // Two hex digits and snprintf's NUL; the 32 digest bytes add 64 digits to the 10-character
    // prefix.
    char two[3];
    for (unsigned char b : md) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string fixture(const std::string &relative) { return std::string(SOURCE_ROOT) + "/tests/fixtures/" + relative; }

}  // namespace testutil
