// The current script: the cleaned name of the PHP script being executed, the
// host's pointer for it (the cache key of per-script rules), and the
// script's rules whitelist entry, which follows the name.
#include <cstring>

#include "brp_map.h"
#include "rules_whitelist.h"
#include "state.h"

namespace {

char cur_php_fname[VORQ_PATH_MAX];
uint32_t cur_php_fname_len;
const char *cur_php_fname_host;
// The entry was looked up in the loaded whitelist (no caller's map), so a
// load that exchanges the whitelist looks it up again.
bool cur_uses_loaded_whitelist;

// The current script's entry in `map`, or null.
const unsigned char *entry_in(typed_map *map) {
    const void *stored = map != nullptr ? map_get_(tmap(map), cur_php_fname) : nullptr;
    return stored != nullptr ? static_cast<const unsigned char *>(brp_load_ptr(stored)) : nullptr;
}

void reset_script() {
    cur_php_fname[0] = '\0';
    cur_php_fname_len = 0;
    cur_php_fname_host = nullptr;
    vorq_forget_script_cache();
}

}  // namespace

const char *vorq_cur_script(uint32_t *len) {
    *len = cur_php_fname_len;
    return cur_php_fname;
}

const char *vorq_cur_script_host_ptr(void) { return cur_php_fname_host; }

void vorq_rebind_current_script(void) {
    // A set script has its host pointer (every reset clears it).
    wl_current_entry = cur_php_fname_host != nullptr && cur_uses_loaded_whitelist && global_data_ptr != nullptr
                           ? entry_in(&global_data_ptr->rules_whitelist_map)
                           : nullptr;
}

extern "C" {

void vorq_extract_correct_php_script_name(char *name) {
    if (name == nullptr) return;
    char *colon = std::strchr(name, ':');
    if (colon == nullptr) return;
    *colon = '\0';
    // From the end backwards over "(", ")", digits and spaces; at the first
    // other character, a "(" right after it starts the line-number suffix.
    for (char *p = colon - 1; p >= name; --p) {
        const char c = *p;
        if (c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9')) continue;
        if (p[1] == '(') p[1] = '\0';
        break;
    }
}

void vorq_reset_cur_php_fname(void) { reset_script(); }

int vorq_free_cur_php_fname(void) {
    reset_script();
    return 0;
}

int vorq_isset_cur_php_fname(void) { return static_cast<unsigned char>(cur_php_fname[0]); }

const char *vorq_get_cur_php_fname(void) { return cur_php_fname; }

void vorq_set_cur_php_fname(const char *name, void *whitelist_map, int force) {
    if (name != nullptr && name[0] == '[') {
        if (force && cur_php_fname[0] != '\0') {
            reset_script();
            wl_current_entry = nullptr;
        }
        return;
    }
    if (!force && name != nullptr && cur_php_fname[0] != '\0' && std::strcmp(name, cur_php_fname) == 0) return;
    if (name == nullptr) {
        reset_script();
        wl_current_entry = nullptr;
        return;
    }
    // A name that does not fit the buffer is refused: the script is reset,
    // so no entry of another script's name stays selected.
    const size_t len = strnlen(name, VORQ_PATH_MAX);
    if (len >= VORQ_PATH_MAX) {
        reset_script();
        wl_current_entry = nullptr;
        return;
    }
    cur_php_fname_host = name;
    vorq_forget_script_cache();
    std::memcpy(cur_php_fname, name, len + 1);
    vorq_extract_correct_php_script_name(cur_php_fname);
    cur_php_fname_len = static_cast<uint32_t>(strnlen(cur_php_fname, VORQ_PATH_MAX));

    typed_map *map = static_cast<typed_map *>(whitelist_map);
    cur_uses_loaded_whitelist = map == nullptr;
    if (map == nullptr && global_data_ptr != nullptr) map = &global_data_ptr->rules_whitelist_map;
    wl_current_entry = entry_in(map);
}

}  // extern "C"
