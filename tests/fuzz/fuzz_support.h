// Shared by the fuzz targets: the input written to a scratch file (the makers
// read files by name), and a fatal hook that unwinds back to the harness
// instead of ending the process.
#pragma once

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
