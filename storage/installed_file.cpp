// Opening installed files (regular files only, never blocking on the open)
// and reading them whole.
#include "installed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int installed_open(const char *path, installed_name name, struct stat *st) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (name == installed_name::ours) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat own {};
    struct stat *s = st != nullptr ? st : &own;
    const bool stated = fstat(fd, s) == 0;
    if (!stated || !S_ISREG(s->st_mode)) {
        const int saved = stated ? EINVAL : errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // A regular file never blocks a read, but a mandatory lock or a FUSE
    // file system might still answer EAGAIN with the flag set: the readers
    // expect ordinary blocking reads.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

FILE *installed_fopen(const char *path, installed_name name, struct stat *st) {
    const int fd = installed_open(path, name, st);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

namespace {

// Reads exactly `size` bytes from offset 0 of fd into buf; false on a short
// read (the file shrank meanwhile) or an error.
bool read_whole(int fd, unsigned char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t r = pread(fd, buf + got, size - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

unsigned char *installed_read_all(int fd, size_t size) {
    auto *buf = static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size));
    if (buf == nullptr) return nullptr;
    if (!read_whole(fd, buf, size)) {
        std::free(buf);
        return nullptr;
    }
    return buf;
}

void *installed_read_mapped(int fd, size_t size, const void *hint) {
    if (size == 0) return nullptr;
    void *m = mmap(const_cast<void *>(hint), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (!read_whole(fd, static_cast<unsigned char *>(m), size) || mprotect(m, size, PROT_READ) != 0) {
        munmap(m, size);
        return nullptr;
    }
    return m;
}
