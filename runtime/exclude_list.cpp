// The exclude-list pattern: "<base>pd-combined-compiled" holds one compiled
// PCRE pattern (no source text beside it), which the exclude-list check runs
// as it stands. It is read again only when the file's modification time
// moves forward, and refused unless it is a sound compiled pattern of
// exactly the file's size.
//
// pcre_exec trusts the header of a compiled block: the offsets and counts in
// it and the character-table pointer. What can be checked against the file
// is checked by vorq_sound_pcre_block (pcre_block.cpp, shared with the
// pattern database's PCRE entries); the compiled code after the header
// cannot be checked without compiling it, and there is no text to compile.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "installed_file.h"
#include "installed_trust.h"
#include "pcre_block.h"
#include "state.h"

namespace {

constexpr char PATTERN_FILE[] = "pd-combined-compiled";
unsigned char *pattern;     // heap copy of the file, or null
int exclude_list_opt = 1;   // the exclude-list option, on by default

bool newer(const struct stat &st) {
    const int64_t sec = st.st_mtim.tv_sec, nsec = st.st_mtim.tv_nsec;
    return sec > stat_rgx_time.tv_sec || (sec == stat_rgx_time.tv_sec && nsec > stat_rgx_time.tv_nsec);
}

// The whole file at `fd`, `size` bytes, in a fresh heap block; null on a
// short read or no memory.
unsigned char *read_all(int fd, uint64_t size) {
    auto *buf = static_cast<unsigned char *>(std::malloc(size));
    if (buf == nullptr) return nullptr;
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::free(buf);
            return nullptr;
        }
        got += static_cast<uint64_t>(n);
    }
    return buf;
}

}  // namespace

const void *vorq_exclude_list_pattern(void) { return pattern; }

int vorq_exclude_list_opt(void) { return exclude_list_opt; }

extern "C" {

vorq_timespec stat_rgx_time;  // time of the pattern file as last loaded; zero before

void vorq_set_exclude_list_opt(int value) { exclude_list_opt = value; }

void vorq_load_exclude_list(const char * /*root*/) {
    char path[VORQ_PATH_MAX];
    if (!vorq_installed_path(PATTERN_FILE, path)) return;
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_size <= 0 || !newer(st)) return;
    stat_rgx_time.tv_sec = st.st_mtim.tv_sec;
    stat_rgx_time.tv_nsec = st.st_mtim.tv_nsec;
    vorq_free_exclude_list();
    // Until the file changes again nothing is loaded when this one fails.
    const int fd = installed_open(path, installed_name::ours);
    if (fd < 0) return;
    struct stat now {};
    // The size of the file opened, which may have been replaced since the stat.
    if (fstat(fd, &now) == 0 && now.st_size > 0 && static_cast<uint64_t>(now.st_size) <= VORQ_PCRE_BLOCK_MAX) {
        const uint64_t size = static_cast<uint64_t>(now.st_size);
        unsigned char *copy = read_all(fd, size);
        // The signature first: the pattern is compiled code that no
        // structural check can make safe to run.
        if (copy != nullptr && installed_verify(path, installed_name::ours, copy, size) == signature_status::ok &&
            vorq_sound_pcre_block(copy, size))
            pattern = copy;
        else
            std::free(copy);
    }
    close(fd);
}

void vorq_free_exclude_list(void) {
    std::free(pattern);
    pattern = nullptr;
}

}  // extern "C"
