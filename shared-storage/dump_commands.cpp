// The commands that handle mmap dump images (mkdump, qtest, test): one
// progress line on standard output, the result as the exit status.
#include "dump_commands.h"

#include <cstdio>
#include <cstring>

#include "mmap_image.h"
#include "publish.h"
#include "storage_kinds.h"
#include "verify.h"

namespace {

// The temporary name is built in a buffer of this size: the dump name, ".tmp"
// and the terminating zero must fit, so the name is at most 4091 bytes.
constexpr size_t TMP_NAME_SIZE = 4096;
constexpr char TMP_SUFFIX[] = ".tmp";
constexpr size_t MAX_DUMP_NAME = TMP_NAME_SIZE - sizeof(TMP_SUFFIX);

// The image under its temporary name, synced, renamed into place, and the
// rename synced: 0, or 1 after the failure was reported.
int make_and_publish(const char *binfile, const char *tmpfile, const char *dumpfile, const char *dir) {
    // An image has no checksum: a storage whose relocation list was damaged
    // is refused here rather than published for every process to map.
    const int made = brp_create_checked_mmap_dump(binfile, tmpfile, [](void *area, const char *bin) {
        return storage_pointers_sound(area, storage_kind_of(bin));
    });
    if (made == -2) {
        printf("fail\n");
        fflush(stdout);
        fprintf(stderr, "[0324] %s has pointers outside its area (a damaged relocation list)\n", binfile);
        return 1;
    }
    if (made < 0) {
        printf("fail\n");
        return 1;
    }
    if (sync_file(tmpfile) != 0) {
        perror("fsync(tmpfile)");
        return 1;
    }
    if (rename(tmpfile, dumpfile) != 0) {
        fflush(stdout);
        perror("rename(tmpfile, dumpfile)");
        return 1;
    }
    if (sync_directory(dir) != 0) {
        perror("fsync(dumpdir)");
        return 1;
    }
    return 0;
}

}  // namespace

int mk_mmap_dumpfile(const char *binfile, const char *dumpfile) {
    size_t len = strlen(dumpfile);
    if (len > MAX_DUMP_NAME) {
        fprintf(stderr, "[0320] Dump file name is too long: %zu bytes, at most %zu\n", len, MAX_DUMP_NAME);
        return 1;
    }
    char tmpfile[TMP_NAME_SIZE];
    snprintf(tmpfile, sizeof tmpfile, "%s%s", dumpfile, TMP_SUFFIX);

    char dir[TMP_NAME_SIZE];
    directory_of(dumpfile, dir, sizeof dir);

    printf("Create %s [%s] file... ", dumpfile, tmpfile);
    // The image operations report failed calls on standard error; they must
    // come after this line, not before it.
    fflush(stdout);
    // One build at a time writes into the directory.
    const int lock = lock_directory(dir);
    if (lock < 0) {
        perror("flock(dumpdir)");
        return 1;
    }
    const int rc = make_and_publish(binfile, tmpfile, dumpfile, dir);
    unlock_directory(lock);
    if (rc != 0) return 1;
    printf("done\n");
    return 0;
}

int test_mmap_dumpfile(const char *dumpfile, int quick) {
    printf("%s test mmap %s file... ", quick == 1 ? "quick" : "integrity", dumpfile);
    fflush(stdout);
    area_free_cb storage_free_cb = nullptr;
    void *area = brp_restore_mmap_dump(dumpfile, &storage_free_cb);
    if (area == nullptr) {
        printf("fail\n");
        return 1;
    }
    if (!storage_pointers_sound(area, storage_kind_of(dumpfile))) {
        printf("fail\n");
        fflush(stdout);
        fprintf(stderr, "[0325] %s has pointers outside its area\n", dumpfile);
        storage_free_cb(area);
        return 1;
    }
    // Ends the process with status 255 on the first disagreement.
    if (quick == 0) test_restore_data(area, nullptr);
    printf("success\n");
    storage_free_cb(area);
    return 0;
}
