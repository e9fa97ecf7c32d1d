// What vorq-publish checks before it changes anything: the directories it
// writes into, the files a package holds, and that each loads through the
// run-time library's own loader (a file the library would refuse is never
// put where workers read it).
#include "publish_checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image_reader.h"
#include "pattern_db_state.h"
#include "state.h"
#include "storage_file.h"
#include "storage_kinds.h"
#include "vorq.h"

const char PER_SCRIPT_DIR[] = "phpzelta.compiled.rules/";

namespace {

dir_check examine(const std::string &path, bool ancestor) {
    dir_check c;
    c.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        c.verdict = dir_verdict::missing;
        return c;
    }
    c.mode = st.st_mode & 07777;
    c.owner = st.st_uid;
    if (!S_ISDIR(st.st_mode)) {
        c.verdict = dir_verdict::not_directory;
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        c.verdict = dir_verdict::foreign_owner;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(ancestor && (st.st_mode & S_ISVTX) != 0)) {
        // A sticky directory above the base (as /tmp) lets nobody but an
        // entry's owner rename or remove it; the directories written into
        // must not be writable by others at all, sticky or not.
        c.verdict = dir_verdict::writable;
    }
    return c;
}

bool has_suffix(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_regular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

dir_check check_directory_chain(const std::string &dir, bool self_only) {
    dir_check c = examine(dir, false);
    if (c.verdict != dir_verdict::ok || self_only) return c;
    std::string up = dir;
    while (up.size() > 1) {
        while (up.size() > 1 && up.back() == '/') up.pop_back();
        const size_t slash = up.rfind('/');
        up = slash == 0 ? "/" : up.substr(0, slash);
        c = examine(up, true);
        if (c.verdict != dir_verdict::ok) return c;
    }
    return dir_check{};
}

std::vector<package_file> package_files(const std::string &base, const std::string &location) {
    std::vector<package_file> files;
    const std::string scripts = base + PER_SCRIPT_DIR;
    // The rule files of mksbins: "autorules.<digest>.srule".
    std::vector<std::string> rule_files;
    if (DIR *d = opendir(".")) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("autorules.", 0) == 0 && has_suffix(name, ".srule") && is_regular(name))
                rule_files.push_back(name);
        }
        closedir(d);
    }
    std::sort(rule_files.begin(), rule_files.end());
    for (const std::string &n : rule_files) files.push_back({n, scripts, package_file::script_rules});
    if (is_regular("autorules.slist")) files.push_back({"autorules.slist", scripts, package_file::script_list});
    if (is_regular(".rules.v2")) files.push_back({".rules.v2", location, package_file::pattern_db});
    if (is_regular(".rules")) files.push_back({".rules", location, package_file::storage});
    return files;
}

bool loads_through_library(const std::string &path, package_file::kind_t kind, const std::string &scratch_base) {
    switch (kind) {
    case package_file::storage: {
        // Loaded as a host loads an explicit storage: restored under the
        // lock file of the scratch base, every pointer it follows checked,
        // its patterns compiled; then released again.
        if (vorq_set_base_dir(scratch_base.c_str()) != 0) return false;
        vorq_copy_options opts{};
        opts.rules_path = path.c_str();
        const int rc = vorq_make_global_copy(&opts);
        vorq_free_global_copy();
        return rc == VORQ_LOADED;
    }
    case package_file::pattern_db: {
        const int loaded = vorq_pd_load_file(path.c_str());
        vorq_pd_unload();
        return loaded == 1;
    }
    case package_file::script_list:
    case package_file::script_rules: {
        void *area = brp_restore_dump(path.c_str(), dump_key);
        if (area == nullptr) return false;
        const bool sound = storage_pointers_sound(area, storage_kind_of(path.c_str()));
        std::free(area);
        return sound;
    }
    }
    return false;
}

bool image_loads(const std::string &path) {
    void *area = nullptr;
    if (brp_map_image(path.c_str(), &area) != image_status::ok) return false;
    const bool sound = storage_pointers_sound(area, storage_kind::rules);
    (void)brp_unmap_image(area);
    return sound;
}
