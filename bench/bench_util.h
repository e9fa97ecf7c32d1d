// Shared by the benchmarks: runs a built program in a package directory and
// times it; the head of the generated packages of the pattern-database
// benchmarks; the rule set corpus's lines and the test that keeps a
// parameter expression quiet on its benign requests.
#pragma once

#include <sys/wait.h>
#include <pcre.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

// Wall time of running `argv` (argv[0] is the program's path) in `dir`, in
// milliseconds, its output discarded when `quiet`; ends the benchmark when
// the program fails.
inline double run_in_dir_ms(const std::vector<std::string> &argv, const std::string &dir, bool quiet = false) {
    std::fflush(stdout);  // the child must not write the parent's buffered lines again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (quiet && (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)))
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "%s failed in %s\n", argv[0].c_str(), dir.c_str());
        exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of one "make-storage mkbin" in `dir`, in milliseconds.
inline double run_mkbin_ms(const std::string &dir) { return run_in_dir_ms({MAKE_STORAGE_BIN, "mkbin"}, dir); }

// The function letters and the one enabled group of the packages that the
// pattern-database benchmarks generate; their rules follow.
inline void write_pd_package_head(std::ostream &y) {
    y << "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n  - m: [mail]\n  - u: [curl_exec]\n"
         "  - v: [eval]\n";
    y << "rules_group:\n  - group:\n      group_id: 1\n      group_name: all\n      app_name_id: 0\n      enabled: yes\n";
    y << "rules:\n";
}

// Whether `re` compiles with PCRE (options 0, as the rule walk compiles a
// check_buf) and matches none of `texts`: a rule that fires on benign
// traffic would not stay in a rule set, and would end the walk early.
inline bool pcre_matches_none(const std::string &re, const std::vector<std::string> &texts) {
    const char *err = nullptr;
    int off = 0;
    pcre *code = pcre_compile(re.c_str(), 0, &err, &off, nullptr);
    if (code == nullptr) return false;
    bool quiet = true;
    for (const std::string &t : texts) {
        int ovector[30];
        if (pcre_exec(code, nullptr, t.data(), static_cast<int>(t.size()), 0, 0, ovector, 30) >= 0) {
            quiet = false;
            break;
        }
    }
    pcre_free(code);
    return quiet;
}

// The non-empty lines of the rule set corpus's file `name` (its folder seen
// from the build directory's parent, else the shared one), each cut to 1000
// bytes; none when the corpus is missing.
inline std::vector<std::string> corpus_lines(const char *name) {
    std::vector<std::string> out;
    for (const char *root : {"../shared/corpus/crs", "/work/shared/corpus/crs"}) {
        std::ifstream in(std::string(root) + "/" + name);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l.substr(0, 1000));
        if (!out.empty()) break;
    }
    return out;
}
