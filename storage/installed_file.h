// Opening installed files inside the host's process: every reader of a file
// the library did not make itself (storages, images, pattern databases,
// whitelists, per-script files, the exclude-list pattern, the lock file,
// configuration) opens it here, so that a FIFO, a device, a directory or a
// socket put in its place is refused at once instead of blocking or feeding
// the reader for ever.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

// Whose name the path's last component is. `ours`: a fixed name inside the
// base directory, which is never a symbolic link (O_NOFOLLOW: a link planted
// there is refused). `given`: a path the host or an API caller named, which
// may legitimately be a link.
enum class installed_name { ours, given };

// Opens `path` read-only for reading its bytes: O_NONBLOCK for the open
// itself (a FIFO without a writer would block it for ever), then fstat, and
// anything but a regular file is refused; O_NONBLOCK is cleared before the
// descriptor is returned, so reads behave as on any file. The descriptor
// (close-on-exec), or -1 with errno set (ENOENT and the like from the open,
// EINVAL for a file that is not regular). When `st` is not null it receives
// the fstat of the descriptor returned.
int installed_open(const char *path, installed_name name, struct stat *st = nullptr);

// The same as a stdio stream ("rb"); null with errno set.
FILE *installed_fopen(const char *path, installed_name name, struct stat *st = nullptr);

// Reads the whole regular file `fd` (st_size bytes, as fstat gave them)
// into one heap block (freed with free()); null when it could not be read
// whole (an error, or a file that shrank meanwhile). A size of 0 gives a
// one-byte block.
unsigned char *installed_read_all(int fd, size_t size);

// The whole regular file `fd` (`size` bytes) read into fresh private
// anonymous memory (near `hint` when the system agrees), then made
// read-only: memory that looks like a read-only mapping of the file but that
// no later write to the file can change. Released with munmap(p, size);
// null when it could not be had or read whole.
void *installed_read_mapped(int fd, size_t size, const void *hint);
