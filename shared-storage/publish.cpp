// Safe publishing of the compiler's outputs. A temporary name is unlinked
// and created with O_EXCL | O_NOFOLLOW, so a symbolic link planted there can
// make the build fail but never write through it; the file is synced before
// its rename and the directory after it, so a power loss never publishes an
// empty file; and a directory lock keeps two builds from writing the same
// temporary names at once.
#include "publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int sync_path(const char *path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = fsync(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

}  // namespace

int create_fresh_file(const char *path) {
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

FILE *create_fresh_stream(const char *path) {
    const int fd = create_fresh_file(path);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int lock_directory(const char *dir) {
    // Closing the descriptor releases the lock.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void unlock_directory(int fd) {
    if (fd >= 0) close(fd);
}

int sync_file(const char *path) { return sync_path(path, O_RDONLY); }

int sync_directory(const char *dir) { return sync_path(dir, O_RDONLY | O_DIRECTORY); }

void directory_of(const char *path, char *out, size_t size) {
    if (size == 0) return;
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(out, size, ".");
        return;
    }
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::snprintf(out, size, "%.*s", static_cast<int>(n), path);
}
