// Self-contained helpers of the run-time library: lexical path resolution in
// fixed 4096-byte buffers, real-path translation, the test for files marked
// as dangerous in the malware directory, SHA-256 in hexadecimal, bounded
// string building, number-to-text conversion and a cheap pointer test.
// Nothing here allocates except the two strdup forms, and nothing prints.
#include <fcntl.h>
#include <libgen.h>
// The low-level digest calls are deprecated in OpenSSL 3 but are the ones
// that need no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state.h"
#include "vorq.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr size_t sha256_hex_len = 2 * SHA256_DIGEST_LENGTH;  // 64

// Digits of a positive value, least significant first, then reversed in
// place. Bases outside 2..36 have no digit set: the text is empty and 0 is
// returned rather than looping or dividing by zero.
int util_utoa(unsigned long long value, char *out, int base) {
    if (out == nullptr) return 0;
    if (base < 2 || base > 36) {
        out[0] = '\0';
        return 0;
    }
    if (value == 0) {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    int n = 0;
    const auto b = static_cast<unsigned long long>(base);
    while (value != 0) {
        const auto d = static_cast<int>(value % b);
        out[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        value /= b;
    }
    out[n] = '\0';
    vorq_reverse(out, n);
    return n;
}

// Negative values are not represented: they print as "0", like zero.
template <class T>
int util_signed_toa(T value, char *out, int base) {
    return util_utoa(value <= 0 ? 0ULL : static_cast<unsigned long long>(value), out, base);
}

// The directory part of `path` by the system's dirname rule, into `out`
// (VORQ_PATH_MAX bytes). dirname() writes into its argument, so it works on
// a bounded local copy, never on the caller's string.
void util_dirname(const char *path, char *out) {
    char copy[VORQ_PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path == nullptr ? "" : path);
    snprintf(out, VORQ_PATH_MAX, "%s", dirname(copy));
}

// 1 when the malware directory holds an entry named by the SHA-256 of `abs`.
int util_marked(int dir_fd, const char *abs) {
    char name[sha256_hex_len + 1];
    if (vorq_get_sha256(abs, name) == nullptr) return 0;
    struct stat st;
    return fstatat(dir_fd, name, &st, 0) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

char *vorq_inner_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    return vorq_inner_strndup(text, strlen(text));
}

char *vorq_inner_strndup(const char *text, size_t max) {
    if (text == nullptr) return nullptr;
    const size_t n = strnlen(text, max);
    auto *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// Lexical normalisation, one input character at a time: "//" collapses,
// "/./" becomes "/", "/../" drops the last component written so far, and a
// final "/" goes unless it is the whole result. A final "/." or "/.." has no
// slash after it and is kept as written. `out` holds VORQ_PATH_MAX bytes;
// the result is `out`, or null when it would not fit with its terminator.
char *vorq_resolve_path(const char *path, char *out) {
    if (path == nullptr || out == nullptr) return nullptr;
    size_t len = 0;
    for (size_t i = 0; path[i] != '\0'; i++) {
        const char c = path[i];
        if (c == '/') {
            const char n1 = path[i + 1];
            if (n1 == '/') continue;
            if (n1 == '\0' && len > 0) continue;
            if (n1 == '.') {
                const char n2 = path[i + 2];
                if (n2 == '/') {
                    i += 1;  // the next '/' is processed as usual
                    continue;
                }
                if (n2 == '.' && path[i + 3] == '/') {
                    while (len > 0 && out[len - 1] != '/') len--;
                    if (len > 0) len--;  // the '/' before the dropped component
                    i += 2;
                    continue;
                }
            }
        }
        if (len + 1 >= VORQ_PATH_MAX) return nullptr;
        out[len++] = c;
    }
    out[len] = '\0';
    return out;
}

// An absolute, normalised form of `path` in `out` (at most out_size - 1
// characters). A relative path is joined to the normalised base with one
// "/" (none for an empty or null base); a join that does not fit in
// VORQ_PATH_MAX bytes gives null, because a cut path names another file.
// An absolute path that can't be normalised is used as given.
char *vorq_realpath_local(const char *path, const char *base, char *out, int out_size) {
    if (path == nullptr || out == nullptr || out_size <= 0) return nullptr;
    char result[VORQ_PATH_MAX];
    const char *chosen = result;
    if (path[0] == '/') {
        if (vorq_resolve_path(path, result) == nullptr) chosen = path;
    } else {
        char norm_base[VORQ_PATH_MAX];
        if (vorq_resolve_path(base == nullptr ? "" : base, norm_base) == nullptr) return nullptr;
        char joined[VORQ_PATH_MAX];
        const int n = norm_base[0] == '\0' ? snprintf(joined, sizeof joined, "%s", path)
                                           : snprintf(joined, sizeof joined, "%s/%s", norm_base, path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof joined) return nullptr;
        if (vorq_resolve_path(joined, result) == nullptr) return nullptr;
    }
    snprintf(out, static_cast<size_t>(out_size), "%s", chosen);
    return out;
}

// 0 with the real path (links resolved, the file existing) in `out`; 1 when
// the path can't be made absolute, does not resolve, or its real path does
// not fit in out_size bytes. After a failed resolution `out` holds the
// lexical absolute path.
int vorq_translate_to_real_path(const char *path, const char *base, char *out, int out_size) {
    if (out == nullptr || out_size <= 0) return 1;
    char abs[VORQ_PATH_MAX];
    if (vorq_realpath_local(path, base, abs, sizeof abs) == nullptr) return 1;
    char real[PATH_MAX];
    if (realpath(abs, real) == nullptr) {
        snprintf(out, static_cast<size_t>(out_size), "%s", abs);
        return 1;
    }
    const int n = snprintf(out, static_cast<size_t>(out_size), "%s", real);
    return n >= 0 && n < out_size ? 0 : 1;
}

// 1 when the malware directory open as `dir_fd` holds an entry named by the
// SHA-256 hexadecimal text of the file's absolute path (a relative path is
// taken against the script's directory), or, for a symbolic link, of its
// target's absolute path (a relative target against the link's directory).
int vorq_check_if_file_marked_as_danger(const char *path, const char *script_path, int dir_fd) {
    if (dir_fd < 0 || path == nullptr) return 0;
    char base[VORQ_PATH_MAX];
    util_dirname(script_path, base);
    char abs[VORQ_PATH_MAX];
    if (vorq_realpath_local(path, base, abs, sizeof abs) == nullptr) return 0;
    if (util_marked(dir_fd, abs)) return 1;

    struct stat st;
    if (lstat(abs, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char target[VORQ_PATH_MAX];
    const ssize_t n = readlink(abs, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    char link_dir[VORQ_PATH_MAX];
    if (strchr(abs, '/') == nullptr)
        snprintf(link_dir, sizeof link_dir, "/");
    else
        util_dirname(abs, link_dir);
    char target_abs[VORQ_PATH_MAX];
    if (vorq_realpath_local(target, link_dir, target_abs, sizeof target_abs) == nullptr) return 0;
    return util_marked(dir_fd, target_abs);
}

void vorq_make_sha256_ex(const void *data, size_t len, char *out) {
    if (out == nullptr) return;
    static const unsigned char empty = 0;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The one-shot SHA256() of OpenSSL 3 allocates a digest context on every
    // call; the context on the stack keeps the per-call path allocation-free.
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data == nullptr ? &empty : data, data == nullptr ? 0 : len);
    SHA256_Final(digest, &ctx);
    for (size_t i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        out[2 * i] = hex_digits[digest[i] >> 4];
        out[2 * i + 1] = hex_digits[digest[i] & 0xF];
    }
}

char *vorq_get_sha256(const char *text, char *out) {
    if (text == nullptr || out == nullptr) return nullptr;
    vorq_make_sha256_ex(text, strlen(text), out);
    out[sha256_hex_len] = '\0';
    return out;
}

// Appends at most *remaining bytes of `text` at buf + size - *remaining and
// terminates after them while room is left; a full buffer stays
// unterminated, as the caller's protocol expects. A *remaining larger than
// size would point before the buffer and is refused.
void vorq_strnadd(char *buf, const char *text, size_t len, size_t size, size_t *remaining) {
    if (buf == nullptr || text == nullptr || remaining == nullptr || *remaining > size) return;
    const size_t pos = size - *remaining;
    const size_t n = len < *remaining ? len : *remaining;
    memcpy(buf + pos, text, n);
    *remaining -= n;
    if (*remaining > 0) buf[pos + n] = '\0';
}

int vorq_itoa(int value, char *out, int base) { return util_signed_toa(value, out, base); }
int vorq_ltoa(long value, char *out, int base) { return util_signed_toa(value, out, base); }
int vorq_lltoa(long long value, char *out, int base) { return util_signed_toa(value, out, base); }

void vorq_reverse(char *buf, int count) {
    if (buf == nullptr) return;
    for (int i = 0, j = count - 1; i < j; i++, j--) vorq_swap(buf + i, buf + j);
}

void vorq_swap(char *a, char *b) {
    if (a == nullptr || b == nullptr) return;
    const char t = *a;
    *a = *b;
    *b = t;
}

// Significant nibbles, most significant first; the value 0 has none and
// gives the empty text.
int vorq_hex(uint64_t value, char *out) {
    if (out == nullptr) return 0;
    const int bits = value == 0 ? 0 : 64 - __builtin_clzll(value);
    const int count = (bits + 3) / 4;
    for (int i = 0; i < count; i++) out[i] = hex_digits[(value >> (4 * (count - 1 - i))) & 0xF];
    out[count] = '\0';
    return count;
}

int vorq_has_prefix(const char *text, const char *prefix) {
    if (text == nullptr || prefix == nullptr) return -1;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

// The range between the lowest and highest pages found mapped so far is
// trusted without asking the kernel again: the test is meant to be cheap
// on pointers that the host hands back repeatedly, not exact.
int vorq_is_valid_ptr(const void *address) {
    static uintptr_t page_size = 0;
    static uintptr_t lowest = UINTPTR_MAX;
    static uintptr_t highest = 0;
    if (page_size == 0) {
        const long ps = sysconf(_SC_PAGESIZE);
        page_size = ps > 0 ? static_cast<uintptr_t>(ps) : 4096;
    }
    const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(page_size - 1);
    if (page == 0) return 0;
    if (page >= lowest && page <= highest) return 1;
    unsigned char resident = 0;
    int rc;
    do {
        rc = mincore(reinterpret_cast<void *>(page), page_size, &resident);
    } while (rc != 0 && errno == EAGAIN);
    if (rc != 0) return 0;
    if (page < lowest) lowest = page;
    if (page > highest) highest = page;
    return 1;
}

int stat_wrap(const char *path, void *status) {
    if (path == nullptr || status == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return stat(path, static_cast<struct stat *>(status));
}

}  // extern "C"
