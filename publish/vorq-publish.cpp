// vorq-publish: puts the files that the builds made in a package directory
// (the current directory) into a base directory where hosts load them, so
// that a loading worker sees either the old set or the new one, each file
// whole and checked by the library's own loader before it is published.
//
// The order of the steps is the design:
//  1. refusals, before anything changes: the arguments, directories that
//     others than their owner can write, a package without ".rules", a
//     signing key that can't be used, a file that does not load;
//  2. the location's folders and the lock file, created when missing;
//  3. one publish per base directory at a time (flock on the base);
//  4. each file copied to "<name>.publish" in its target directory (created
//     fresh, mode 0644, synced), the image made from that copy, each
//     signature made from the bytes that will be published;
//  5. the exclusive lock on the lock file (the one loaders take shared to
//     restore a storage), waited for at most --lock-timeout seconds;
//  6. for each file: its signature renamed into place first (or a stale one
//     removed), then the file itself, then the directory synced; files of
//     the location that the package no longer has are removed last.
// An interruption before step 6 leaves temporary names only, which nothing
// loads and the next run replaces.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mmap_image.h"
#include "publish.h"
#include "publish_checks.h"
#include "publish_sign.h"
#include "storage_kinds.h"

namespace {

constexpr char TMP_SUFFIX[] = ".publish";
constexpr char SIG_SUFFIX[] = ".sig";
constexpr char LOCK_FILE[] = ".vorq-lock";
constexpr char LOCATION_A[] = "sigs/PA_RULES_VERSION/";
constexpr int DEFAULT_LOCK_TIMEOUT = 60;

// Temporary files written so far, removed when the run ends early.
std::vector<std::string> temporaries;
std::string scratch_base;  // the private base directory of the load checks

void remove_leftovers() {
    for (const std::string &t : temporaries) unlink(t.c_str());
    temporaries.clear();
    if (!scratch_base.empty()) {
        unlink((scratch_base + LOCK_FILE).c_str());
        rmdir(scratch_base.c_str());
        scratch_base.clear();
    }
}

// Prints one numbered message on standard error, removes what this run
// wrote under temporary names, and ends with status 255.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    remove_leftovers();
    std::exit(255);
}

[[noreturn]] void usage(const char *what) {
    refuse("[0420] Usage: vorq-publish BASE_DIR [--location A|B] [--image] [--sign KEY] [--lock-timeout SECONDS] "
           "(unknown argument %s)\n", what);
}

[[noreturn]] void no_base(const char *dir, int e) {
    refuse("[0421] Can't open the base directory %s (Errno:%d, %s)\n", dir, e, std::strerror(e));
}

[[noreturn]] void cant_read(const std::string &path, int e) {
    refuse("[0426] Can't read %s (Errno:%d, %s)\n", path.c_str(), e, std::strerror(e));
}

[[noreturn]] void cant_write(const std::string &path, int e) {
    refuse("[0427] Can't write %s (Errno:%d, %s)\n", path.c_str(), e, std::strerror(e));
}

[[noreturn]] void cant_create_lock_file(const std::string &path, int e) {
    refuse("[0428] Can't create the lock file %s (Errno:%d, %s)\n", path.c_str(), e, std::strerror(e));
}

[[noreturn]] void cant_remove(const std::string &path, int e) {
    refuse("[0433] Can't remove the stale %s (Errno:%d, %s)\n", path.c_str(), e, std::strerror(e));
}

[[noreturn]] void no_scratch(int e) {
    refuse("[0437] Can't make a private directory for the load checks (Errno:%d, %s)\n", e, std::strerror(e));
}

[[noreturn]] void lock_held(const std::string &what, int seconds, int e) {
    refuse("[0439] The lock on %s is still held after %d seconds (Errno:%d, %s): nothing was published\n", what.c_str(),
           seconds, e, std::strerror(e));
}

struct options {
    std::string base;       // absolute, ends in '/'
    char location = 'B';
    bool image = false;
    const char *key = nullptr;
    int lock_timeout = DEFAULT_LOCK_TIMEOUT;
};

options parse(int argc, char **argv) {
    options o;
    const char *base = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool location_value =
            i + 1 < argc && (std::strcmp(argv[i + 1], "A") == 0 || std::strcmp(argv[i + 1], "B") == 0);
        if (a == "--location" && location_value) {
            o.location = argv[++i][0];
        } else if (a == "--image") {
            o.image = true;
        } else if (a == "--sign" && i + 1 < argc && argv[i + 1][0] != '\0') {
            o.key = argv[++i];
        } else if (a == "--lock-timeout" && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            const long v = std::strtol(argv[i + 1], &end, 10);
            if (errno != 0 || end == argv[i + 1] || *end != '\0' || v < 0 || v > INT_MAX) {
                usage(argv[i]);
            }
            o.lock_timeout = static_cast<int>(v);
            ++i;
        } else if (base == nullptr && !a.empty() && a[0] != '-') {
            base = argv[i];
        } else {
            usage(argv[i]);
        }
    }
    if (base == nullptr) {
        usage("(no BASE_DIR)");
    }
    char *real = realpath(base, nullptr);
    if (real == nullptr) no_base(base, errno);
    o.base = real;
    std::free(real);
    if (o.base.back() != '/') o.base += '/';
    return o;
}

// Refuses `dir` (or a directory above it) when others than its owner can
// write it; a missing directory passes when `may_be_missing` (it is made).
void require_safe(const std::string &dir, bool self_only, bool may_be_missing) {
    const dir_check c = check_directory_chain(dir, self_only);
    switch (c.verdict) {
    case dir_verdict::ok:
        return;
    case dir_verdict::missing:
        if (may_be_missing) return;
        no_base(dir.c_str(), ENOENT);
    case dir_verdict::not_directory:
        refuse("[0422] %s is not a directory: nothing was published\n", c.path.c_str());
    case dir_verdict::writable:
        refuse("[0423] %s is writable by others than its owner (mode %04o): nothing was published\n", c.path.c_str(),
               c.mode);
    case dir_verdict::foreign_owner:
        refuse("[0424] %s is owned by user %u, neither root nor the user running vorq-publish (%u): nothing was "
               "published\n", c.path.c_str(), c.owner, static_cast<unsigned>(geteuid()));
    }
}

void make_dir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return;
    refuse("[0425] Can't create the directory %s (Errno:%d, %s)\n", dir.c_str(), errno, std::strerror(errno));
}

// Copies the package file `from` to the fresh temporary `to` (mode 0644),
// synced.
void copy_to_temporary(const std::string &from, const std::string &to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) cant_read(from, errno);
    temporaries.push_back(to);
    const int out = create_fresh_file(to.c_str());
    if (out < 0) cant_write(to, errno);
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cant_read(from, errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) cant_write(to, w < 0 ? errno : EIO);
            done += w;
        }
    }
    close(in);
    // The mode is set exactly, whatever the umask of the caller.
    if (fchmod(out, 0644) != 0 || fsync(out) != 0 || close(out) != 0)
        cant_write(to, errno);
}

// Waits for `try_lock` to succeed for at most `seconds`.
template <typename Try>
bool wait_for(int seconds, Try try_lock) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (try_lock()) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK && errno != EINTR) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) {
            errno = ETIMEDOUT;
            return false;
        }
        const timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The lock file of the base directory, created (0644) when missing, opened
// for the write lock.
int open_lock_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (fchmod(fd, 0644) != 0 || fsync(fd) != 0)
            cant_create_lock_file(path, errno);
        return fd;
    }
    if (errno != EEXIST)
        cant_create_lock_file(path, errno);
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = fd < 0 ? errno : EINVAL;
        refuse("[0429] Can't open the lock file %s for its write lock (Errno:%d, %s)\n", path.c_str(), e,
               std::strerror(e));
    }
    return fd;
}

void sync_dir_or_refuse(const std::string &dir) {
    if (sync_directory(dir.c_str()) != 0)
        refuse("[0430] Can't sync the directory %s (Errno:%d, %s)\n", dir.c_str(), errno, std::strerror(errno));
}

// Renames `from` over `to`. A failure here comes after earlier files were
// published: each file in place is whole, but the set may be mixed, which
// the message says.
void put_in_place(const std::string &from, const std::string &to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        refuse("[0431] Can't rename %s to %s (Errno:%d, %s); the files renamed before it are published\n",
               from.c_str(), to.c_str(), errno, std::strerror(errno));
    }
}

// Removes an installed file that no longer belongs with the published set.
void remove_stale(const std::string &path) {
    if (unlink(path.c_str()) == 0) {
        std::printf("[0432] %s removed: the package has none\n", path.c_str());
    } else if (errno != ENOENT) {
        cant_remove(path, errno);
    }
}

// One file to publish: its temporary copy and, when signed, its signature's.
struct staged {
    std::string temporary, final_name, signature_temporary;
    std::string stale_image;  // a per-script file's image, which the loader would prefer to the new file
};

}  // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    const std::string location = o.location == 'A' ? o.base + LOCATION_A : o.base;
    const std::string scripts_dir = o.base + PER_SCRIPT_DIR;

    // 1. Refusals.
    require_safe(o.base, false, false);
    if (o.location == 'A') {
        require_safe(o.base + "sigs/", true, true);
        require_safe(location, true, true);
    }
    const std::vector<package_file> files = package_files(o.base, location);
    bool has_storage = false, has_db = false, has_scripts = false;
    for (const package_file &f : files) {
        has_storage |= f.kind == package_file::storage;
        has_db |= f.kind == package_file::pattern_db;
        has_scripts |= f.kind == package_file::script_list;
    }
    if (!has_storage) refuse("[0434] The package directory has no .rules: nothing was published\n");
    require_safe(scripts_dir, true, true);

    // No build rewrites the package's files while they are checked and copied.
    if (lock_directory(".") < 0)
        refuse("[0435] Can't lock the package directory (Errno:%d, %s)\n", errno, std::strerror(errno));

    evp_pkey_st *key = nullptr;
    if (o.key != nullptr) {
        std::string why;
        key = load_signing_key(o.key, why);
        if (key == nullptr) refuse("[0436] Can't use the signing key %s: %s\n", o.key, why.c_str());
    }

    char scratch[] = "/tmp/vorq-publish-check.XXXXXX";
    if (mkdtemp(scratch) == nullptr) no_scratch(errno);
    scratch_base = std::string(scratch) + "/";
    const int scratch_lock = open((scratch_base + LOCK_FILE).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (scratch_lock < 0) no_scratch(errno);
    close(scratch_lock);
    for (const package_file &f : files) {
        if (!loads_through_library(f.name, f.kind, scratch_base))
            refuse("[0438] %s does not load through the library's loader: nothing was published\n", f.name.c_str());
    }

    // 2. Folders and the lock file.
    if (o.location == 'A') {
        make_dir(o.base + "sigs/");
        make_dir(location);
    }
    if (has_scripts) make_dir(scripts_dir);
    const int lock_fd = open_lock_file(o.base + LOCK_FILE);

    // 3. One publish per base directory at a time.
    const int base_fd = open(o.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0 || !wait_for(o.lock_timeout, [&] { return flock(base_fd, LOCK_EX | LOCK_NB) == 0; })) {
        lock_held(o.base, o.lock_timeout, errno);
    }

    // 4. Temporary copies, the image, the signatures.
    std::vector<staged> stage;
    for (const package_file &f : files) {
        staged s{f.target + f.name + TMP_SUFFIX, f.target + f.name, "", ""};
        if (f.kind == package_file::script_list || f.kind == package_file::script_rules)
            s.stale_image = s.final_name + "dump";
        copy_to_temporary(f.name, s.temporary);
        stage.push_back(s);
        if (f.kind == package_file::storage && o.image) {
            // Made from the copy that is published, checked as a worker maps it.
            const std::string image_tmp = location + ".rulesdump" + TMP_SUFFIX;
            temporaries.push_back(image_tmp);
            const int made = brp_create_checked_mmap_dump(
                s.temporary.c_str(), image_tmp.c_str(),
                [](void *area, const char *) { return storage_pointers_sound(area, storage_kind::rules); });
            if (made != 0 || !image_loads(image_tmp) || chmod(image_tmp.c_str(), 0644) != 0 ||
                sync_file(image_tmp.c_str()) != 0) {
                refuse("[0440] Can't make the image %s from %s: nothing was published\n", image_tmp.c_str(),
                       s.temporary.c_str());
            }
            stage.push_back({image_tmp, location + ".rulesdump", "", ""});
        }
    }
    if (key != nullptr) {
        for (staged &s : stage) {
            s.signature_temporary = s.final_name + SIG_SUFFIX + TMP_SUFFIX;
            temporaries.push_back(s.signature_temporary);
            const int out = create_fresh_file(s.signature_temporary.c_str());
            std::string why;
            if (out < 0) why = std::strerror(errno);
            const bool ok = out >= 0 && fchmod(out, 0644) == 0 && sign_file(key, s.temporary, out, why);
            if (out >= 0 && close(out) != 0 && ok) why = std::strerror(errno);
            if (!ok) refuse("[0441] Can't sign %s: %s\n", s.temporary.c_str(), why.c_str());
        }
        release_signing_key(key);
    }

    // 5. The write lock: loaders restoring a storage wait until it is released.
    struct flock wr {};
    wr.l_type = F_WRLCK;
    wr.l_whence = SEEK_SET;
    if (!wait_for(o.lock_timeout, [&] { return fcntl(lock_fd, F_SETLK, &wr) == 0; })) {
        lock_held(o.base + LOCK_FILE, o.lock_timeout, errno);
    }

    // 6. Into place. A signature goes first: a worker that opens the new file
    // finds its signature already there; one that paired the old file with
    // the new signature sees the file change right after and loads again.
    for (const staged &s : stage) {
        const std::string sig = s.final_name + SIG_SUFFIX;
        if (!s.signature_temporary.empty()) {
            put_in_place(s.signature_temporary, sig);
        } else if (unlink(sig.c_str()) != 0 && errno != ENOENT) {
            cant_remove(sig, errno);
        }
        if (!s.stale_image.empty()) {
            remove_stale(s.stale_image + SIG_SUFFIX);
            remove_stale(s.stale_image);
        }
        put_in_place(s.temporary, s.final_name);
        const size_t slash = s.final_name.rfind('/');
        sync_dir_or_refuse(s.final_name.substr(0, slash + 1));
        std::printf("[0442] %s published%s\n", s.final_name.c_str(), s.signature_temporary.empty() ? "" : ", signed");
    }
    temporaries.clear();
    // What the location holds from an earlier publish but this package does
    // not have would be loaded with, or instead of, the new storage: an
    // image of the old storage, a pattern database (preferred when it
    // loads), a script list reaching the old per-script rules.
    std::vector<std::string> stale;
    if (!o.image) stale.push_back(location + ".rulesdump");
    if (!has_db) stale.push_back(location + ".rules.v2");
    if (!has_scripts) {
        stale.push_back(scripts_dir + "autorules.slist");
        stale.push_back(scripts_dir + "autorules.slistdump");
    }
    for (const std::string &p : stale) {
        remove_stale(p + SIG_SUFFIX);
        remove_stale(p);
    }
    sync_dir_or_refuse(location);
    if (!has_scripts) sync_directory(scripts_dir.c_str());  // absent when never published

    const std::string other_db = (o.location == 'A' ? o.base : o.base + LOCATION_A) + ".rules.v2";
    struct stat st {};
    if (!has_db && stat(other_db.c_str(), &st) == 0)
        std::printf("[0443] %s stays in place: a pattern database that loads is used before any storage\n",
                    other_db.c_str());

    wr.l_type = F_UNLCK;
    (void)fcntl(lock_fd, F_SETLK, &wr);
    close(lock_fd);
    close(base_fd);
    remove_leftovers();
    return 0;
}
