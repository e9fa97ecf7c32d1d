// Per-script rules: the script list (script name -> base name of its rule
// file) loaded with the storage, and each script's rule file loaded on the
// first lookup of its name and kept in the loaded script map until a reset.
// Two one-entry caches keyed by the host's name pointer ("*" and the current
// script) answer repeated lookups without touching a map, and a script
// without a file is remembered as "none" (the all-ones value), so the file
// system is asked once per name. Everything loaded here passes the storage
// check first; a file that fails it counts as missing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "image_reader.h"
#include "installed_file.h"
#include "state.h"

namespace {

constexpr char RULES_DIR[] = "phpzelta.compiled.rules/";
constexpr char LIST_IMAGE[] = "autorules.slistdump";
constexpr char LIST_FILE[] = "autorules.slist";
constexpr char RULE_IMAGE_SUFFIX[] = ".sruledump";
constexpr char RULE_FILE_SUFFIX[] = ".srule";
constexpr char ALL_SCRIPTS[] = "*";

// The value of the loaded script map (and of a cache) for "no rules".
script_rule_record *const NONE = reinterpret_cast<script_rule_record *>(~uintptr_t(0));

// The script list in use.
void *list_storage;
area_free_cb list_release;
typed_map *script_file_map;

// Script name -> 8-byte address of its script_rule_record, or NONE.
typed_map loaded_scripts;

// One remembered answer, keyed by the host's pointer (compared as a pointer:
// the host passes the same pointer while the name stays the same).
struct one_entry_cache {
    const char *key;              // null: empty
    script_rule_record *answer;   // a record or NONE
};
one_entry_cache all_cache;     // for "*"
one_entry_cache script_cache;  // for the current script

// Slot 0 of an area when the area carries a pointer table.
void *root_of(void *area) { return area == nullptr ? nullptr : brp_get_pointer_with_number_1(area, 0); }

// "<base>phpzelta.compiled.rules/<name><suffix>" into out; false when it
// does not fit.
bool rules_path(const char *name, const char *suffix, char *out) {
    char relative[VORQ_PATH_MAX];
    const int n = std::snprintf(relative, sizeof relative, "%s%s%s", RULES_DIR, name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof relative) return false;
    return vorq_installed_path(relative, out);
}

// The image at `image`, else the storage file at `file`, whose slot 0 passes
// `sound`; the area and its release function, or null.
template <typename Check>
void *load_checked(const char *image, const char *file, area_free_cb *release, Check sound) {
    void *area = nullptr;
    if (brp_map_image(image, &area, installed_name::ours) == image_status::ok) {
        if (sound(area, root_of(area))) {
            *release = vorq_release_image;
            return area;
        }
        vorq_release_image(area);
    }
    area = brp_restore_installed(file, installed_name::ours, dump_key, stateless_malloc, nullptr, std::free);
    if (area != nullptr) {
        if (sound(area, root_of(area))) {
            *release = std::free;
            return area;
        }
        std::free(area);
    }
    return nullptr;
}

void release_record(script_rule_record *rec) {
    if (rec == nullptr || rec == NONE) return;
    if (rec->release != nullptr) rec->release(rec->storage);
    vorq_release_patterns(&rec->patterns);
    std::free(rec);
}

// The rule file of `base`, checked, in a fresh record; null when there is
// none that passes (or no memory for the record).
script_rule_record *load_rule_file(const char *base) {
    char image[VORQ_PATH_MAX], file[VORQ_PATH_MAX];
    if (!rules_path(base, RULE_IMAGE_SUFFIX, image) || !rules_path(base, RULE_FILE_SUFFIX, file)) return nullptr;
    pattern_owner patterns{};
    area_free_cb release = nullptr;
    void *area = load_checked(image, file, &release, [&patterns](void *a, void *root) {
        if (root != nullptr && vorq_check_script_rule_file(a, static_cast<rule *>(root), &patterns)) return true;
        vorq_release_patterns(&patterns);  // the patterns of a refused file go with it
        return false;
    });
    if (area == nullptr) return nullptr;
    auto *rec = static_cast<script_rule_record *>(std::malloc(sizeof(script_rule_record)));
    if (rec == nullptr) {
        release(area);
        vorq_release_patterns(&patterns);
        return nullptr;
    }
    rec->first = static_cast<rule *>(root_of(area));
    rec->storage = area;
    rec->release = release;
    rec->patterns = patterns;
    return rec;
}

// Remembers `answer` for `name` in the loaded script map; a record that
// can't be remembered is released (it could never be freed) and the name
// answers none this time.
script_rule_record *remember(const char *name, script_rule_record *answer) {
    void *value = answer;
    if (map_set_(tmap(&loaded_scripts), name, &value, sizeof value) != 0 && answer != NONE) {
        release_record(answer);
        return NONE;
    }
    return answer;
}

script_rule_record *lookup(const char *name) {
    if (void *found = map_get_(tmap(&loaded_scripts), name)) {
        return static_cast<script_rule_record *>(brp_load_ptr(found));
    }
    void *entry = map_get_(tmap(script_file_map), name);
    const char *base = entry == nullptr ? nullptr : static_cast<const char *>(brp_load_ptr(entry));
    script_rule_record *rec = base == nullptr ? nullptr : load_rule_file(base);
    return remember(name, rec == nullptr ? NONE : rec);
}

}  // namespace

void vorq_forget_script_cache(void) { script_cache = one_entry_cache{}; }

script_rule_record *vorq_script_rules_of(const char *name, const char *host_ptr) {
    // Per-script rules, "*" among them, apply to a script being executed:
    // with no current script (no host pointer, or a name that cleans to
    // nothing, which vorq_isset_cur_php_fname also takes for none) there is
    // none to apply to.
    if (script_file_map == nullptr || host_ptr == nullptr || name == nullptr ||
        vorq_cur_script_host_ptr() == nullptr || vorq_isset_cur_php_fname() == 0)
        return nullptr;
    one_entry_cache &cache = std::strcmp(name, ALL_SCRIPTS) == 0 ? all_cache : script_cache;
    if (cache.key != host_ptr) {
        cache.key = host_ptr;
        cache.answer = lookup(name);
    }
    return cache.answer == NONE ? nullptr : cache.answer;
}

extern "C" {

void vorq_load_script_rules(void) {
    vorq_free_script_rules();
    char image[VORQ_PATH_MAX], file[VORQ_PATH_MAX];
    if (!rules_path(LIST_IMAGE, "", image) || !rules_path(LIST_FILE, "", file)) return;
    list_storage = load_checked(image, file, &list_release, [](void *a, void *root) {
        return root != nullptr && vorq_check_script_list(a, static_cast<typed_map *>(root));
    });
    script_file_map = static_cast<typed_map *>(root_of(list_storage));
}

void vorq_reset_script_rules(void) {
    hash_map *m = tmap(&loaded_scripts);
    map_cursor cur = map_iter_();
    for (const char *k = map_next_(m, &cur); k != nullptr; k = map_next_(m, &cur))
        release_record(static_cast<script_rule_record *>(brp_load_ptr(map_value_(&cur))));
    map_deinit_(m);
    std::memset(static_cast<void *>(&loaded_scripts), 0, sizeof loaded_scripts);
    all_cache = one_entry_cache{};
    script_cache = one_entry_cache{};
}

void vorq_free_queue(void) { vorq_reset_script_rules(); }

void vorq_free_script_rules(void) {
    vorq_reset_script_rules();
    if (list_storage != nullptr && list_release != nullptr) list_release(list_storage);
    list_storage = nullptr;
    list_release = nullptr;
    script_file_map = nullptr;
}

const void *vorq_get_script_rules(const char *name, const char *host_ptr) {
    const script_rule_record *rec = vorq_script_rules_of(name, host_ptr);
    return rec == nullptr ? nullptr : rec->first;
}

}  // extern "C"
