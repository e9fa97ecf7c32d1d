// Loading the compiled rules into the host process: the newest installed
// storage (its mmap image when that is not older, else the storage file
// restored under a shared lock on the lock file), the check of its pointers,
// the application's rules whitelist and the per-script rules; and releasing
// them again. Owns the process-wide state declared in state.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_alloc.h"
#include "brp_map.h"
#include "image_reader.h"
#include "rule_index.h"
#include "rules_whitelist.h"
#include "state.h"
#include "storage_check.h"

void *restored_storage;
area_free_cb global_storage_free_cb;
global_data *global_data_ptr;
global_data empty_global_data;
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

constexpr char LOCK_FILE[] = ".vorq-lock";
constexpr char STORAGE_A[] = "sigs/PA_RULES_VERSION/.rules";
constexpr char IMAGE_A[] = "sigs/PA_RULES_VERSION/.rulesdump";
constexpr char STORAGE_B[] = ".rules";
constexpr char IMAGE_B[] = ".rulesdump";
constexpr char DEFAULT_WHITELIST[] = "rules_whitelist";
constexpr char APP_WHITELIST_DIR[] = "applications/";


void clear_shortcuts() {
    func_dict_ptr = black_urls_ptr = old_format_map_ptr = old_convert_map_ptr = writeloggers_ptr = nullptr;
    reserved_slot_ptr = nullptr;
    fp_list_ptr = nullptr;
    exclude_files_ptr = nullptr;
}

// Restores `path` under a shared lock on the lock file: 0 (whether or not
// the restore worked: restored_storage tells), 1 no lock file, 4 no lock.
int vorq_restore_dump(const char *path, uint8_t key) {
    char lock_path[VORQ_PATH_MAX];
    if (!vorq_installed_path(LOCK_FILE, lock_path)) return 1;
    const int fd = open(lock_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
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
        return 4;
    }
    restored_storage = brp_restore_dump(path, key);
    global_storage_free_cb = free;
    close(fd);  // releases the lock
    return 0;
}

// The search over the installed files; sets global_storage_free_cb.
void *vorq_restore_from_options(area_free_cb *free_cb) {
    char storage_a[VORQ_PATH_MAX], storage_b[VORQ_PATH_MAX], image_a[VORQ_PATH_MAX], image_b[VORQ_PATH_MAX];
    if (!vorq_installed_path(STORAGE_A, storage_a) || !vorq_installed_path(STORAGE_B, storage_b) ||
        !vorq_installed_path(IMAGE_A, image_a) || !vorq_installed_path(IMAGE_B, image_b))
        return nullptr;
    struct stat st_storage {};
    const int which = vorq_newer_of(storage_a, storage_b, &st_storage);
    if (which < 0) return nullptr;
    const char *storage = which == 0 ? storage_a : storage_b;
    const char *image = which == 0 ? image_a : image_b;
    std::snprintf(current_db_path, sizeof current_db_path, "%s", storage);

    struct stat si {};
    if (stat(image, &si) == 0 && si.st_mtime >= st_storage.st_mtime) {
        void *area = nullptr;
        if (brp_map_image(image, &area) == image_status::ok) {
            *free_cb = vorq_release_image;
            return area;
        }
    }
    if (vorq_restore_dump(storage, dump_key) != 0) return nullptr;
    *free_cb = free;
    return restored_storage;
}

// Reads the whitelist file that applies to `opts` into the root's map.
void read_whitelist(const vorq_copy_options *opts) {
    typed_map *map = &global_data_ptr->rules_whitelist_map;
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
    vorq_read_whitelist_from_file(map, path);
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

void *vorq_get_global_data(void) { return global_data_ptr; }

void vorq_free_global_copy(void) {
    vorq_release_rule_index();
    if (global_data_ptr != nullptr) {
        typed_map *map = &global_data_ptr->rules_whitelist_map;
        vorq_free_rules_whitelist(map);
        static const unsigned char zero[sizeof(typed_map)] = {};
        if (std::memcmp(map, zero, sizeof zero) != 0) map_deinit_(tmap(map));
        std::memset(static_cast<void *>(global_data_ptr), 0, sizeof(global_data));
        global_data_ptr = nullptr;
    }
    // The current script's entry pointed into the whitelist just released.
    wl_current_entry = nullptr;
    clear_shortcuts();
    if (restored_storage != nullptr) {
        if (global_storage_free_cb != nullptr) global_storage_free_cb(restored_storage);
        restored_storage = nullptr;
    }
    global_storage_free_cb = nullptr;
    vorq_release_loaded_patterns();
    vorq_free_script_rules();
    vorq_pd_database_deinit();
}

int vorq_make_global_copy(const vorq_copy_options *opts) {
    if (opts != nullptr && opts->rules_path != nullptr) {
        // An explicit storage is restored before anything loaded is touched,
        // so the codes 1 and 4 change nothing.
        void *previous = restored_storage;
        const area_free_cb previous_cb = global_storage_free_cb;
        restored_storage = nullptr;
        const int rc = vorq_restore_dump(opts->rules_path, dump_key);
        void *fresh = restored_storage;
        restored_storage = previous;
        global_storage_free_cb = previous_cb;
        if (rc != 0) return rc;
        // What was loaded before is released, not leaked.
        vorq_free_global_copy();
        vorq_set_database_version(0);
        restored_storage = fresh;
        global_storage_free_cb = free;
        std::snprintf(current_db_path, sizeof current_db_path, "%s", opts->rules_path);
    } else {
        vorq_free_global_copy();  // a second load releases the first instead of leaking it
        vorq_set_database_version(0);
        if (vorq_pd_database_init()) {
            vorq_set_database_version(1);
            global_data_ptr = &empty_global_data;
            clear_shortcuts();
            read_whitelist(opts);
            vorq_load_script_rules();
            return 0;
        }
        area_free_cb cb = nullptr;
        restored_storage = vorq_restore_from_options(&cb);
        global_storage_free_cb = cb;
    }

    if (restored_storage == nullptr) {
        vorq_free_global_copy();
        return 2;
    }
    global_data_ptr = static_cast<global_data *>(brp_get_pointer_with_number_1(restored_storage, 0));
    // A root that is missing, or whose pointers leave the area, is refused alike.
    if (global_data_ptr == nullptr || !vorq_check_loaded_storage(restored_storage, global_data_ptr)) {
        global_data_ptr = nullptr;
        vorq_free_global_copy();
        return 3;
    }
    vorq_build_rule_index(global_data_ptr);
    black_urls_ptr = &global_data_ptr->black_urls;
    reserved_slot_ptr = global_data_ptr->reserved;
    func_dict_ptr = &global_data_ptr->func_dict;
    old_format_map_ptr = &global_data_ptr->old_format_map;
    old_convert_map_ptr = &global_data_ptr->old_convert_map;
    writeloggers_ptr = &global_data_ptr->writeloggers;
    exclude_files_ptr = &global_data_ptr->exclude_files;
    read_whitelist(opts);
    fp_list_ptr = &global_data_ptr->fp_list;
    vorq_load_script_rules();
    return 0;
}

}  // extern "C"
