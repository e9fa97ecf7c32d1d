// Loading the compiled rules into the host process: the newest installed
// storage (its mmap image when that is not older, else the storage file
// restored under a shared lock on the lock file) or pattern database, the
// check of its pointers, the application's rules whitelist and the
// per-script rules; a reload that builds all of it beside the loaded copy
// and exchanges the two only when the new one passed; and releasing them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "brp_alloc.h"
#include "brp_map.h"
#include "image_reader.h"
#include "installed_file.h"
#include "installed_trust.h"
#include "pattern_db_state.h"
#include "rule_index.h"
#include "rules_whitelist.h"
#include "state.h"
#include "storage_check.h"

void *restored_storage;
area_free_cb global_storage_free_cb;
global_data *global_data_ptr;
char current_db_path[VORQ_PATH_MAX];

typed_map *func_dict_ptr;
typed_map *black_urls_ptr;
unsigned char *reserved_slot_ptr;
typed_map *old_format_map_ptr;
typed_map *old_convert_map_ptr;
typed_map *writeloggers_ptr;
fp_rule_list *fp_list_ptr;
rev_ordered_set *exclude_files_ptr;

namespace {

// The default base directory; vorq_set_base_dir replaces it.
char base_dir[VORQ_PATH_MAX] = "/usr/share/vorq-php-opts/";

constexpr char DEFAULT_WHITELIST[] = "rules_whitelist";
// The publisher's public key: when it is installed, every installed file
// must be signed with its private key.
constexpr char TRUSTED_KEY[] = "trusted-key.pem";
constexpr char APP_WHITELIST_DIR[] = "applications/";

// The installed files whose change asks a host to reload (vorq_installed_file_name).
constexpr const char *INSTALLED[] = {VORQ_STORAGE_A, VORQ_IMAGE_A, VORQ_STORAGE_B,
                                     VORQ_IMAGE_B,   VORQ_PD_FIRST, VORQ_PD_SECOND};

// The patterns compiled for the loaded storage, released with it.
pattern_owner main_patterns;

// The root in pattern-database mode: all zero but for the whitelist map
// that the load reads into it. Two, so that a copy built beside a loaded
// one in that mode has one of its own.
global_data empty_roots[2];

global_data *unused_empty_root() { return global_data_ptr == &empty_roots[0] ? &empty_roots[1] : &empty_roots[0]; }

// Everything one load makes but the per-script list: built beside the
// loaded copy and exchanged with it (exchange), or released (release).
struct loaded_copy {
    void *area = nullptr;  // storage mode: the restored or read area
    area_free_cb release = nullptr;
    global_data *root = nullptr;  // its root record, or an empty root (pattern-database mode)
    pattern_owner patterns{};
    rule_index index{};
    wl_state whitelist{};
    pd_state pd{};
    int version = 0;          // 0 storage, 1 pattern database
    char path[VORQ_PATH_MAX]{};  // the file chosen last; "" when none was
};

// Points the shortcuts at the slots of the root in use (none in
// pattern-database mode or with nothing loaded).
void set_shortcuts() {
    global_data *g = restored_storage != nullptr ? global_data_ptr : nullptr;
    if (g == nullptr) {
        func_dict_ptr = black_urls_ptr = old_format_map_ptr = old_convert_map_ptr = writeloggers_ptr = nullptr;
        reserved_slot_ptr = nullptr;
        fp_list_ptr = nullptr;
        exclude_files_ptr = nullptr;
        return;
    }
    black_urls_ptr = &g->black_urls;
    reserved_slot_ptr = g->reserved;
    func_dict_ptr = &g->func_dict;
    old_format_map_ptr = &g->old_format_map;
    old_convert_map_ptr = &g->old_convert_map;
    writeloggers_ptr = &g->writeloggers;
    exclude_files_ptr = &g->exclude_files;
    fp_list_ptr = &g->fp_list;
}

// Restores `path` under a shared lock on the lock file into *area (null
// when the restore failed): 0, 1 no lock file, 4 no lock. `name`: whether
// the path is one of the installed names or the caller's own.
int restore_locked(const char *path, installed_name name, void **area) {
    *area = nullptr;
    char lock_path[VORQ_PATH_MAX];
    if (!vorq_installed_path(VORQ_LOCK_FILE, lock_path)) return VORQ_NO_LOCK_FILE;
    // A FIFO or a device put in place of the lock file is no lock file.
    const int fd = installed_open(lock_path, installed_name::ours);
    if (fd < 0) return VORQ_NO_LOCK_FILE;
    struct flock lk {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;  // the whole file
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &lk);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return VORQ_NO_LOCK;
    }
    *area = brp_restore_installed(path, name, dump_key, stateless_malloc, nullptr, std::free);
    close(fd);  // releases the lock
    return 0;
}

// The search over the installed storages: the chosen one's path into `path`
// and its area (image, else storage file), or null.
void *restore_from_search(area_free_cb *free_cb, char *path) {
    char storage_a[VORQ_PATH_MAX], storage_b[VORQ_PATH_MAX], image_a[VORQ_PATH_MAX], image_b[VORQ_PATH_MAX];
    if (!vorq_installed_path(VORQ_STORAGE_A, storage_a) || !vorq_installed_path(VORQ_STORAGE_B, storage_b) ||
        !vorq_installed_path(VORQ_IMAGE_A, image_a) || !vorq_installed_path(VORQ_IMAGE_B, image_b))
        return nullptr;
    struct stat st_storage {};
    const int which = vorq_newer_of(storage_a, storage_b, &st_storage);
    if (which < 0) return nullptr;
    const char *storage = which == 0 ? storage_a : storage_b;
    const char *image = which == 0 ? image_a : image_b;
    std::snprintf(path, VORQ_PATH_MAX, "%s", storage);

    struct stat si {};
    if (stat(image, &si) == 0 && si.st_mtime >= st_storage.st_mtime) {
        // An image whose address the loaded copy holds (a reload of the same
        // image) is refused as moved; the storage file serves then.
        void *area = nullptr;
        if (brp_map_image(image, &area, installed_name::ours) == image_status::ok) {
            *free_cb = vorq_release_image;
            return area;
        }
    }
    void *area = nullptr;
    if (restore_locked(storage, installed_name::ours, &area) != 0 || area == nullptr) return nullptr;
    *free_cb = std::free;
    return area;
}

// Reads the whitelist file that applies to `opts` into the map of c's root.
void read_whitelist(loaded_copy &c, const vorq_copy_options *opts) {
    typed_map *map = &c.root->rules_whitelist_map;
    std::memset(static_cast<void *>(map), 0, sizeof(typed_map));
    char path[VORQ_PATH_MAX];
    char dir[VORQ_PATH_MAX];
    if (opts != nullptr && opts->app_name != nullptr && std::strncmp(opts->app_name, "-1", 2) != 0) {
        if (!vorq_installed_path(APP_WHITELIST_DIR, dir)) return;
        const int n = std::snprintf(path, sizeof path, "%s%s_rules_whitelist", dir, opts->app_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;  // a name that does not fit reads nothing
    } else if (!vorq_installed_path(DEFAULT_WHITELIST, path)) {
        return;
    }
    vorq_read_whitelist_aside(map, path, &c.whitelist);
}

// First step of a load into `c`, touching nothing loaded: the explicit
// storage restored (0, or 1 / 4 for the lock file), or the search: the
// pattern database when one loads, else the installed storage (0; c.area
// null when none could be had).
int acquire(loaded_copy &c, const vorq_copy_options *opts) {
    if (opts != nullptr && opts->rules_path != nullptr) {
        const int rc = restore_locked(opts->rules_path, installed_name::given, &c.area);
        if (rc != 0) return rc;
        c.release = std::free;
        std::snprintf(c.path, sizeof c.path, "%s", opts->rules_path);
        return 0;
    }
    if (vorq_pd_load_candidate(c.pd, c.path) == 1) {
        c.version = 1;
        c.root = unused_empty_root();
        return 0;
    }
    c.area = restore_from_search(&c.release, c.path);
    return 0;
}

// Second step: the checks of what acquire found, the rule index and the
// whitelist. VORQ_LOADED, VORQ_NO_STORAGE or VORQ_NO_ROOT.
int complete(loaded_copy &c, const vorq_copy_options *opts) {
    if (c.version == 1) {
        read_whitelist(c, opts);
        return VORQ_LOADED;
    }
    if (c.area == nullptr) return VORQ_NO_STORAGE;
    auto *root = static_cast<global_data *>(brp_get_pointer_with_number_1(c.area, 0));
    // A root that is missing, or whose pointers leave the area, is refused alike.
    if (root == nullptr || !vorq_check_loaded_storage(c.area, root, &c.patterns)) return VORQ_NO_ROOT;
    c.root = root;
    vorq_build_rule_index(&c.index, c.root);
    read_whitelist(c, opts);
    return VORQ_LOADED;
}

// Exchanges the loaded copy with `c` (the version and the path stay where
// they are: the callers set them); the shortcuts and the current script's
// whitelist entry then follow the copy now in use.
void exchange(loaded_copy &c) {
    std::swap(restored_storage, c.area);
    std::swap(global_storage_free_cb, c.release);
    std::swap(global_data_ptr, c.root);
    std::swap(main_patterns, c.patterns);
    vorq_exchange_rule_index(&c.index);
    vorq_exchange_whitelist(&c.whitelist);
    std::swap(pd, c.pd);
    set_shortcuts();
    vorq_rebind_current_script();
}

// Releases everything `c` holds (a copy that is not in use).
void release(loaded_copy &c) {
    vorq_release_rule_index(&c.index);
    if (c.root != nullptr) {
        typed_map *map = &c.root->rules_whitelist_map;
        static const unsigned char zero[sizeof(typed_map)] = {};
        if (std::memcmp(map, zero, sizeof zero) != 0) map_deinit_(tmap(map));
        std::memset(static_cast<void *>(c.root), 0, sizeof(global_data));  // an empty root is used again
        c.root = nullptr;
    }
    vorq_release_whitelist_state(&c.whitelist);
    if (c.area != nullptr && c.release != nullptr) c.release(c.area);
    c.area = nullptr;
    c.release = nullptr;
    vorq_release_patterns(&c.patterns);
    vorq_pd_release(c.pd);
}

// Puts the checked copy `c` in use and releases the one it replaces; then
// the per-script list, read after the exchange: it never decides whether a
// load passes (a list that fails its check is not used), and read beside
// the loaded list its image would find its address taken.
void install(loaded_copy &c) {
    vorq_set_database_version(c.version);
    std::memcpy(current_db_path, c.path, sizeof current_db_path);
    exchange(c);
    release(c);
    vorq_note_loaded();
    vorq_load_script_rules();
}

// Reads the trusted key for the load that starts (once per load: every
// file of the load, and the per-script files read later, are checked
// against it). A base directory whose key path does not fit has no key.
void read_trusted_key() {
    char key_path[VORQ_PATH_MAX];
    installed_trust_read(vorq_installed_path(TRUSTED_KEY, key_path) ? key_path : nullptr);
}

// A load that found nothing usable says so by the signature when a file
// was refused for it: the operator's fix is then the signing, not the file.
int with_signature_reason(int rc) {
    if (rc != VORQ_NO_STORAGE && rc != VORQ_NO_ROOT) return rc;
    return installed_last_refusal(nullptr) != signature_status::ok ? VORQ_BAD_SIGNATURE : rc;
}

}  // namespace

void vorq_release_image(void *area) { (void)brp_unmap_image(area); }

int vorq_newer_of(const char *a, const char *b, struct stat *chosen) {
    struct stat sa {}, sb {};
    const bool has_a = a != nullptr && stat(a, &sa) == 0;
    const bool has_b = b != nullptr && stat(b, &sb) == 0;
    if (!has_a && !has_b) return -1;
    const bool first = has_a && (!has_b || sa.st_mtime >= sb.st_mtime);
    *chosen = first ? sa : sb;
    return first ? 0 : 1;
}

bool vorq_installed_path(const char *relative, char *out) {
    const int n = std::snprintf(out, VORQ_PATH_MAX, "%s%s", base_dir, relative);
    if (n < 0 || static_cast<size_t>(n) >= VORQ_PATH_MAX) {
        out[0] = '\0';
        return false;
    }
    return true;
}

extern "C" {

int vorq_set_base_dir(const char *dir) {
    if (dir == nullptr) return -1;
    size_t len = strnlen(dir, VORQ_PATH_MAX);
    if (len == 0) return -1;
    const bool slash = dir[len - 1] == '/';
    // Room for the directory, its "/" and the longest installed name.
    if (len + (slash ? 0 : 1) + 256 >= VORQ_PATH_MAX) return -1;
    std::memcpy(base_dir, dir, len);
    if (!slash) base_dir[len++] = '/';
    base_dir[len] = '\0';
    return 0;
}

const char *vorq_get_base_dir(void) { return base_dir; }

const char *vorq_get_current_db_path(void) { return current_db_path; }

int vorq_get_signature_refusal(const char **path) {
    const char *p = nullptr;
    const signature_status s = installed_last_refusal(&p);
    if (path != nullptr) *path = p;
    switch (s) {
        case signature_status::ok: return VORQ_SIGNATURE_OK;
        case signature_status::missing: return VORQ_SIGNATURE_MISSING;
        case signature_status::mismatch: return VORQ_SIGNATURE_MISMATCH;
        case signature_status::bad_key: return VORQ_SIGNATURE_BAD_KEY;
    }
    return VORQ_SIGNATURE_OK;
}

int vorq_signatures_in_force(void) { return installed_trust_active() ? 1 : 0; }

void *vorq_get_global_data(void) { return global_data_ptr; }

const char *vorq_installed_file_name(int i) {
    constexpr int count = static_cast<int>(sizeof INSTALLED / sizeof INSTALLED[0]);
    return i >= 0 && i < count ? INSTALLED[i] : nullptr;
}

void vorq_free_global_copy(void) {
    loaded_copy in_use;
    exchange(in_use);  // nothing is in use now
    release(in_use);
    vorq_free_script_rules();
}

int vorq_make_global_copy(const vorq_copy_options *opts) {
    // An explicit storage is restored before anything loaded is touched, so
    // the codes 1 and 4 change nothing; otherwise what was loaded is
    // released first (a failed load leaves nothing loaded).
    const bool explicit_path = opts != nullptr && opts->rules_path != nullptr;
    if (!explicit_path) vorq_free_global_copy();
    read_trusted_key();
    loaded_copy c;
    int rc = acquire(c, opts);
    if (rc != VORQ_LOADED) {
        release(c);
        return rc;
    }
    if (explicit_path) vorq_free_global_copy();
    rc = complete(c, opts);
    if (rc != VORQ_LOADED) {
        if (c.path[0] != '\0') std::memcpy(current_db_path, c.path, sizeof current_db_path);
        vorq_set_database_version(0);
        release(c);
        return with_signature_reason(rc);
    }
    install(c);
    return VORQ_LOADED;
}

int vorq_reload_global_copy(const vorq_copy_options *opts) {
    if (global_data_ptr == nullptr) return vorq_make_global_copy(opts);
    read_trusted_key();
    loaded_copy c;
    int rc = acquire(c, opts);
    if (rc == VORQ_LOADED) rc = complete(c, opts);
    if (rc != VORQ_LOADED) {
        release(c);  // the loaded copy, its path and its version stay as they were
        return with_signature_reason(rc);
    }
    install(c);
    return VORQ_LOADED;
}

}  // extern "C"
