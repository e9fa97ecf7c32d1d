// Small text helpers shared by the makers and the checks: white-space trimming
// and the line-by-line reading of the plain list files.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

// Newly allocated (malloc) copy of `text` without its leading and trailing
// white space (isspace). A text of blanks gives the empty string. Null only
// when memory is exhausted or `text` is null. The caller frees the copy.
char *vorq_my_strtrim(const char *text);

// Size of the line buffer of every list file: a longer line is read as
// several lines, as fgets does.
constexpr int LIST_LINE_BUFFER = 4096;

// Opens `path` for reading when it names a regular file (a symbolic link is
// followed). The open does not block, so a FIFO without a writer cannot hold
// the build, and the type is taken from the open descriptor, so the file read
// is the file checked; blocking reads are restored before the stream is
// returned. Null, with errno set, when the file cannot be opened (ENOENT: it
// does not exist). A file that opens but is not a regular one (a directory, a
// FIFO, a device) ends the process with a numbered message naming it.
FILE *vorq_open_regular_file(const char *path);

// End the process with the numbered message of a list file that exists but
// cannot be opened, or that fails while it is read; `err` is the errno.
[[noreturn]] void vorq_list_open_failed(const char *path, int err);
[[noreturn]] void vorq_list_read_failed(const char *path, int err);

// Calls fn(line, length) for every line of `path` (the line as fgets leaves
// it in a LIST_LINE_BUFFER buffer, line feed included; length is strlen).
// `fn` returns true to go on, false to stop reading. Returns false without
// calling `fn` when the file does not exist. Every other failure to open or
// read it, and a path that is not a regular file, end the process with a
// numbered message: a list that cannot be read is never taken as empty.
template <class Fn>
bool vorq_for_each_list_line(const char *path, Fn &&fn) {
    struct closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> f(vorq_open_regular_file(path));
    if (!f) {
        if (errno == ENOENT) return false;
        vorq_list_open_failed(path, errno);
    }
    char line[LIST_LINE_BUFFER];
    bool more = true;
    while (more && std::fgets(line, sizeof line, f.get()) != nullptr) more = fn(line, std::strlen(line));
    if (more && std::ferror(f.get())) vorq_list_read_failed(path, errno);
    return true;
}
