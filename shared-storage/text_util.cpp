// Small text helpers shared by the makers and the checks (see text_util.h).
#include "text_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.h"

// Narrows two pointers over the caller's text, then copies just the span between them: " a b\n"
// gives "a b", 3 characters in a 4-byte block.
char *vorq_my_strtrim(const char *text) {
    if (text == nullptr) return nullptr;
    const char *begin = text;
    while (*begin != '\0' && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    // For a text of blanks `begin` already stands on the terminator, so `len` is 0 and one byte is
    // allocated.
    const char *end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    const size_t len = static_cast<size_t>(end - begin);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, begin, len);
    copy[len] = '\0';
    return copy;
}

FILE *vorq_open_regular_file(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may overwrite errno, which vorq_for_each_list_line reads to tell ENOENT from
        // other failures.
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        fatal("[0360] %s is not a regular file (a directory, a pipe or a device): it is not read\n", path);
    }
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is dropped.
    const int flags = fcntl(fd, F_GETFL);
    FILE *f = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) f = fdopen(fd, "r");
    // Reached when either fcntl or fdopen failed: no stream owns the descriptor yet, so it is
    // closed here.
    if (f == nullptr) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

void vorq_list_open_failed(const char *path, int err) {
    fatal("[0361] Can't open the list file %s (Errno:%d, %s)\n", path, err, strerror(err));
}

void vorq_list_read_failed(const char *path, int err) {
    fatal("[0362] Can't read the list file %s (Errno:%d, %s)\n", path, err, strerror(err));
}
