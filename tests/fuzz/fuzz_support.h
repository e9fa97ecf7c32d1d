// Shared by the fuzz targets: the input written to a scratch file or to an
// in-memory file (the makers read files by name), and a fatal hook that unwinds back to the harness
// instead of ending the process.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "messages.h"

struct fuzz_fatal {};

inline void fuzz_throw_on_fatal() { throw fuzz_fatal{}; }

// A per-process file under the temporary directory holding the input.
inline const std::string &fuzz_write_input(const uint8_t *data, size_t size, const char *name) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/storage-fuzz-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    static std::string path;
    path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

// The input in an anonymous in-memory file, reached by name through
// /proc/self/fd: a regular file to every reader, with no disk write per run.
// Falls back to the scratch file where memfd_create is missing.
inline const std::string &fuzz_memory_input(const uint8_t *data, size_t size, const char *name) {
    static const int fd = memfd_create(name, MFD_CLOEXEC);
    static const std::string path = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : std::string();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return fuzz_write_input(data, size, name);
    return path;
}
