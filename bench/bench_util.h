// Shared by the benchmarks: runs the built make-storage in a directory and
// times it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Wall time of one "make-storage mkbin" in `dir`, in milliseconds; ends the
// benchmark when the build fails.
inline double run_mkbin_ms(const std::string &dir) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(MAKE_STORAGE_BIN, MAKE_STORAGE_BIN, "mkbin", static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "mkbin failed in %s\n", dir.c_str());
        exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
