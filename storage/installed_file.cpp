// Opening installed files: regular files only, never blocking on the open.
#include "installed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

