// What vorq-publish checks before it changes anything: that nobody but the
// owner can write the directories it publishes into, which files a package
// directory holds, and that each of them loads through the run-time
// library's own loader.
#pragma once

#include <string>
#include <vector>

// Why a directory is not safe to publish into.
enum class dir_verdict {
    ok,
    missing,        // it does not exist (or can't be examined)
    not_directory,  // something else has the name
    writable,       // group- or world-writable (a sticky ancestor, as /tmp, is accepted)
    foreign_owner,  // owned by a user that is neither root nor the one running
};

struct dir_check {
    dir_verdict verdict = dir_verdict::ok;
    std::string path;  // the directory refused (the checked one or an ancestor)
    unsigned mode = 0;
    unsigned owner = 0;
};

// Checks `dir` (an absolute path without "." or ".." parts) and, unless
// `self_only`, every directory above it: each must be owned by root or by
// the effective user, and be writable by nobody else. Above the directory a
// sticky, world-writable one (as /tmp) is accepted, since nobody but its
// owner can rename what is in it.
dir_check check_directory_chain(const std::string &dir, bool self_only);

// One file the package directory holds and where it goes.
struct package_file {
    std::string name;      // in the package directory
    std::string target;    // directory it is published into (ends in '/')
    enum kind_t { storage, pattern_db, script_list, script_rules } kind;
};

// The files of the current directory that a publish puts in place, in the
// order they are renamed: the per-script rule files, the script list, the
// pattern database, the storage (last of these: see vorq-publish.cpp).
// `location` is the directory of the storage and the database under
// `base` (both end in '/'); per-script files always go to the base
// directory's own folder, as the library reads them only there.
std::vector<package_file> package_files(const std::string &base, const std::string &location);

// The folder under the base directory that holds per-script rule files.
extern const char PER_SCRIPT_DIR[];

// True when the file at `path` (of `kind`) passes the library's checks at
// load: a storage loads with vorq_make_global_copy, a database with the
// database loader, a per-script file passes the loader's pointer walk.
// `scratch_base` is a private base directory with a lock file, so a
// storage check touches nothing installed.
bool loads_through_library(const std::string &path, package_file::kind_t kind, const std::string &scratch_base);

// True when the image at `path` maps and its pointers stay in its area.
bool image_loads(const std::string &path);
