// Helpers shared by the tests: scratch directories, whole-file I/O, and
// running the built make-storage with captured output and status.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes away.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

struct run_result {
    int status = -1;      // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] is the program path) in directory `cwd`. A process
// still running after `timeout_seconds` is killed (status 128 + SIGKILL).
run_result run(const std::vector<std::string> &argv, const std::string &cwd, int timeout_seconds = 60);

// Runs the built make-storage with the given arguments in `cwd`.
run_result run_make_storage(const std::vector<std::string> &args, const std::string &cwd, int timeout_seconds = 60);

// Copies every file of a directory (not recursively) into another.
void copy_dir_files(const std::string &from, const std::string &to);

// "autorules." and the SHA-256 of the script name with its terminating NUL:
// the base name mksbins gives a script's rule file.
std::string script_rule_base(const std::string &script);

// Path of a file under tests/fixtures/.
std::string fixture(const std::string &relative);

}  // namespace testutil
