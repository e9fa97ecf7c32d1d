// The internal configuration (a small "key = value" file read into a heap
// map), the environment reader and the test flag.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brp_map.h"
#include "installed_file.h"
#include "state.h"

namespace {

constexpr size_t CONFIG_LINE_MAX = 30000;  // bytes of a line that count; the rest is skipped

typed_map config;       // key -> value text with its NUL; zero-filled when empty
int test_env_enabled;   // nothing sets it

// `s` without the white space around it.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Stores one line's pair; a line without "=" or with an empty key or value
// is ignored. The last occurrence of a key wins.
void take_line(std::string_view line, char *key_buf, char *value_buf) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || value.empty()) return;
    std::memcpy(key_buf, key.data(), key.size());
    key_buf[key.size()] = '\0';
    std::memcpy(value_buf, value.data(), value.size());
    value_buf[value.size()] = '\0';
    map_remove_(tmap(&config), key_buf);
    (void)map_set_(tmap(&config), key_buf, value_buf, static_cast<int32_t>(value.size() + 1));
}

struct file_closer {
    FILE *f;
    ~file_closer() {
        if (f != nullptr) std::fclose(f);
    }
};

}  // namespace

extern "C" {

void vorq_read_internal_config(const char *path) {
    vorq_free_internal_config();
    if (path == nullptr) return;
    file_closer in{installed_fopen(path, installed_name::given)};
    if (in.f == nullptr) return;
    // One line, its key and its value; heap blocks, as a host's stack may be small.
    char *line = static_cast<char *>(std::malloc(3 * (CONFIG_LINE_MAX + 2)));
    if (line == nullptr) return;
    char *key = line + CONFIG_LINE_MAX + 2;
    char *value = key + CONFIG_LINE_MAX + 2;
    while (std::fgets(line, CONFIG_LINE_MAX + 2, in.f) != nullptr) {
        size_t len = std::strlen(line);
        const bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole && len > CONFIG_LINE_MAX) {
            // Longer than a line may be: its first bytes count, the rest up
            // to the end of the line is skipped (not read as lines of its own).
            int c;
            while ((c = std::fgetc(in.f)) != EOF && c != '\n') {
            }
        }
        if (len > CONFIG_LINE_MAX) len = CONFIG_LINE_MAX;
        take_line(std::string_view(line, len), key, value);
    }
    std::free(line);
}

void vorq_free_internal_config(void) {
    if (config.map.entry_count != 0 || config.map.bucket_table != nullptr) map_deinit_(tmap(&config));
    std::memset(static_cast<void *>(&config), 0, sizeof config);
}

const char *vorq_get_config_key(const char *key) {
    if (key == nullptr || config.map.entry_count == 0) return nullptr;
    return static_cast<const char *>(map_get_(tmap(&config), key));
}

char *vorq_getenv(const char *name, const char *def) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    const char *v = std::getenv(name);
    bool plain = v != nullptr && v[0] != '\0';
    for (const char *p = v; plain && *p != '\0'; ++p)
        plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
                *p == '-';  // ASCII only, whatever the host's locale
    if (plain) return strdup(v);
    if (def != nullptr && def[0] != '\0') return strdup(def);
    return nullptr;
}

void vorq_check_test_enabled(void) { test_env_enabled = 0; }

int vorq_is_test_env_enabled(void) { return test_env_enabled; }

}  // extern "C"
