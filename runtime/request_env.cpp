// The request environment: the 21 variables of a request that the module
// keeps (host, script, URI, method, ...), taken from the process environment
// or "/proc/self/environ" and held as "NAME=value" texts for the host; and
// the whole-file reader and environment walks behind it.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "request_env.h"
#include "installed_file.h"
#include "state.h"

// Entries come from `environ`, or from "/proc/self/environ" when that is null, and both walks hand
// each "NAME=value" text to the same callback. It looks the name up in a hash table built at
// compile time and adds the kept ones to one shared list, which is emptied before each filling. A
// host with its own variables empties the list, asks for the names by index and adds its entries
// through the same filter.
extern char **environ;

namespace {

constexpr const char *PROC_ENVIRON = "/proc/self/environ";
constexpr size_t SLURP_FIRST = 4096;
constexpr int NAME_MIN = 9;   // shortest kept name ("HTTP_HOST")
constexpr int NAME_MAX = 20;  // longest any kept name may be

// The order is the index order that vorq_request_var_name gives out. The views cover string
// literals, so data() is NUL-terminated and can be returned as a C string.
constexpr std::array<std::string_view, 21> KEPT = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",     "REQUEST_SCHEME",
    "SCRIPT_URI",          "SCRIPT_NAME",        "PHPE_SCRIPT_URI",     "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",    "DOCUMENT_ROOT",       "REQUEST_URI",     "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_URI",    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME", "QUERY_STRING",
    "HTTP_JENKINS_JOB"};

// The names in an open-addressing table of 64 slots, built at compile time:
// a lookup hashes the name, then compares at most the few names that
// probing passes, so it costs the same for any input.
constexpr unsigned TABLE_SLOTS = 64;

// Reads name[1], so names need at least two bytes; the length limits ensure this. "HTTP_HOST"
// mixes its length 9 with 'T', '_' and 'T' and lands in slot 46.
constexpr unsigned home_slot(std::string_view name) {
    unsigned h = static_cast<unsigned>(name.size()) * 131u;
    h = h * 31u + static_cast<unsigned char>(name[1]);
    h = h * 31u + static_cast<unsigned char>(name[name.size() / 2]);
    h = h * 31u + static_cast<unsigned char>(name[name.size() - 1]);
    return h % TABLE_SLOTS;
}

struct name_table {
    std::array<int, TABLE_SLOTS> slot{};  // index into KEPT + 1; 0 empty
    unsigned longest_probe = 0;
};

constexpr name_table build_table() {
    name_table t;
    for (size_t i = 0; i < KEPT.size(); ++i) {
        unsigned s = home_slot(KEPT[i]);
        unsigned probe = 0;
        // A taken slot sends the name on to the next one, wrapping at 64. SCRIPT_URI and
        // REQUEST_URI both start at slot 26, so the later one, REQUEST_URI, goes to 27 with one
        // probe. The loop ends because there are fewer names than slots.
        while (t.slot[s] != 0) {
            s = (s + 1) % TABLE_SLOTS;
            ++probe;
        }
        t.slot[s] = static_cast<int>(i) + 1;
        if (probe > t.longest_probe) t.longest_probe = probe;
    }
    return t;
}

constexpr bool lengths_in_range() {
    for (std::string_view n : KEPT)
        if (n.size() < NAME_MIN || n.size() > NAME_MAX) return false;
    return true;
}
static_assert(lengths_in_range(), "names outside the lengths looked up would never be found");

constexpr name_table TABLE = build_table();
static_assert(TABLE.longest_probe <= 3, "the name table's probes stay short");

vorq_func_param_list global_server;

void keep_if_filtered(const char *entry, int len, void *, const char *) {
    if (vorq_need_save_env_variable(entry, len)) vorq_add_value_to_global_server(entry, len);
}

}  // namespace

extern "C" {

const char *vorq_request_var_name(int i) {
    return i >= 0 && static_cast<size_t>(i) < KEPT.size() ? KEPT[static_cast<size_t>(i)].data() : nullptr;
}

unsigned _vorq_env_filter_hash(const char *name, int len) {
    // 0 is also a valid slot number, so it does not tell a caller that the name was refused;
    // vorq_env_filter_check tests the length itself.
    if (name == nullptr || len < NAME_MIN || len > NAME_MAX) return 0;
    return home_slot(std::string_view(name, static_cast<size_t>(len)));
}

const char *vorq_env_filter_check(const char *name, int len) {
    if (name == nullptr || len < NAME_MIN || len > NAME_MAX) return nullptr;
    const std::string_view wanted(name, static_cast<size_t>(len));
    unsigned s = _vorq_env_filter_hash(name, len);
    // No name was stored further from its home slot than longest_probe, so looking beyond it is
    // pointless, and an empty slot ends the search sooner. The result is the table's own text, not
    // the caller's.
    for (unsigned probe = 0; probe <= TABLE.longest_probe; ++probe, s = (s + 1) % TABLE_SLOTS) {
        const int i = TABLE.slot[s];
        if (i == 0) return nullptr;
        if (KEPT[static_cast<size_t>(i - 1)] == wanted) return KEPT[static_cast<size_t>(i - 1)].data();
    }
    return nullptr;
}

int vorq_need_save_env_variable(const char *entry, int len) {
    if (entry == nullptr || len <= 0) return 0;
    // The first "=" ends the name, so "HTTP_HOST=a=b" is looked up with 9 bytes. An empty value is
    // still kept.
    const void *eq = std::memchr(entry, '=', static_cast<size_t>(len));
    if (eq == nullptr) return 0;
    const int name_len = static_cast<int>(static_cast<const char *>(eq) - entry);
    return vorq_env_filter_check(entry, name_len) != nullptr;
}

long slurp_file(const char *path, char **out) {
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || out == nullptr) return -1;
    FILE *f = installed_fopen(path, installed_name::given);
    if (f == nullptr) return -1;
    // The size is not asked for in advance, because files under /proc report 0; the buffer doubles
    // until a read falls short. A file of exactly 4096 bytes fills the first buffer, grows it to
    // 8192 and ends on a read of 0 bytes.
    size_t size = SLURP_FIRST, used = 0;
    char *buf = static_cast<char *>(std::malloc(size));
    while (buf != nullptr) {
        const size_t got = std::fread(buf + used, 1, size - used, f);
        used += got;
        if (used < size) break;  // a short read: the end of the file (or an error)
        // The result goes to a second pointer because a failed realloc leaves the old block
        // allocated, and it must still be freed.
        char *grown = static_cast<char *>(std::realloc(buf, size * 2));
        if (grown == nullptr) {
            std::free(buf);
            buf = nullptr;
            break;
        }
        buf = grown;
        size *= 2;
    }
    std::fclose(f);
    if (buf == nullptr) return -1;
    *out = buf;
    // The caller frees the buffer, even for an empty file, which gives 0 and a buffer. No NUL is
    // added after the last byte.
    return static_cast<long>(used);
}

int iter_proc_self_environ(vorq_env_cb cb, const char *path, void *user) {
    char *data = nullptr;
    const long n = slurp_file(path != nullptr ? path : PROC_ENVIRON, &data);
    if (n < 0) return -1;
    for (long at = 0; at < n;) {
        const char *entry = data + at;
        // The last entry may lack its NUL, so the search stops at the end of the data, and
        // callbacks must go by the length. "A=1" and "B=2", each with a NUL, make n = 8 and start
        // at 0 and 4. Entries are freed after the walk, so a callback must not keep the pointer.
        const size_t len = strnlen(entry, static_cast<size_t>(n - at));
        if (len > 0 && cb != nullptr) cb(entry, static_cast<int>(len), user, entry);
        at += static_cast<long>(len) + 1;
    }
    std::free(data);
    return 0;
}

int iter_environ(vorq_env_cb cb) {
    if (environ == nullptr) return -1;
    for (char **e = environ; *e != nullptr; ++e)
        if (cb != nullptr) cb(*e, static_cast<int>(std::strlen(*e)), nullptr, *e);
    return 0;
}

void vorq_clean_global_server(void) { vorq_free_func_params(&global_server); }

void vorq_init_global_server_no_env(void) { vorq_clean_global_server(); }

void vorq_init_global_server(void) {
    // Emptied first, so nothing of an earlier request stays or appears twice. If the walk fails,
    // the list is simply left empty.
    vorq_clean_global_server();
    if (environ != nullptr)
        iter_environ(keep_if_filtered);
    else
        iter_proc_self_environ(keep_if_filtered, PROC_ENVIRON, nullptr);
}

int vorq_add_value_to_global_server(const char *text, int len) {
    return vorq_add_func_param_value(&global_server, text, nullptr, len);
}

vorq_func_param_list *vorq_get_global_server(void) { return &global_server; }

}  // extern "C"
