// The request buffers' and environment reader's internals: the queue
// buffer's record and its record-level operations, the whole-file reader,
// the environment walks and the filter's hash. They keep the library's
// names but stay inside it: a library loaded into PHP exports only its
// vorq_ interface (include/vorq.h), never generic names such as slurp_file.
#pragma once

#include <cstdint>

// The queue buffer's record: the first 48 bytes of its 4096-byte area.
struct vorq_queue_buffer {
    uint64_t repeat_limit;  // a repeated letter within this many other operations is not added again
    uint64_t entries;       // letters in the string, at most 512
    uint64_t anyop;         // other operations since the last letter
    uint64_t length;        // length of the string plus its terminator
    char *start;            // the string's first character
    uint64_t text_size;     // area size minus 48
};

// C linkage, as the rest of the library's functions (hidden all the same).
extern "C" {

void _vorq_queue_buffer_init(vorq_queue_buffer *q, uint64_t area_size, uint64_t repeat_limit);
void _vorq_queue_buffer_prepend(vorq_queue_buffer *q, char letter);
void _vorq_queue_buffer_anyop(vorq_queue_buffer *q);
void _vorq_queue_buffer_anyops(vorq_queue_buffer *q, uint64_t n);
void _vorq_queue_buffer_uppercase_last(vorq_queue_buffer *q);

// Called once per environment entry ("NAME=value"): the entry, its length,
// the caller's value (null for the process environment) and the entry again.
using vorq_env_cb = void (*)(const char *entry, int len, void *user, const char *entry_again);

// Reads a whole file into a heap buffer (*out, freed by the caller): the
// byte count, or -1.
long slurp_file(const char *path, char **out);
// Walk the entries of a NUL-separated environment file, or of the process
// environment: 0, or -1 when the file can't be read.
int iter_proc_self_environ(vorq_env_cb cb, const char *path, void *user);
int iter_environ(vorq_env_cb cb);

// The home slot of a name in the environment filter's table.
unsigned _vorq_env_filter_hash(const char *name, int len);

}  // extern "C"
