// Safe publishing of the compiler's outputs: temporary files created fresh
// (never through a planted symbolic link), durable before their rename, and
// one build at a time per directory.
#pragma once

#include <cstdio>

// Removes a stale `path` and creates it anew for writing (mode 0644),
// refusing to follow a symbolic link or to reuse an existing file: the
// descriptor, or -1 with errno set.
int create_fresh_file(const char *path);

// The same as a stdio stream for writing, or null with errno set.
FILE *create_fresh_stream(const char *path);

// Takes an exclusive lock on the directory `dir` (opened read-only),
// waiting while another build holds it. The lock is held, also by children
// forked meanwhile, until unlock_directory or the end of the process: the
// descriptor, or -1 with errno set.
int lock_directory(const char *dir);
void unlock_directory(int fd);

// Writes the file's data to the disk: 0, or -1 with errno set.
int sync_file(const char *path);

// Writes the directory's entries (a rename just made in it) to the disk.
int sync_directory(const char *dir);

// The directory part of `path` ("." when it has none) into out.
void directory_of(const char *path, char *out, size_t size);
