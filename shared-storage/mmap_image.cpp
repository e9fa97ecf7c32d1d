// Mmap dump image, the compiler's side: made by restoring a storage file into
// a shared mapping of the image file; mapping one back reports a refused
// system call with its label (the silent reader is storage/image_reader.cpp).
#include "mmap_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "records.h"

extern "C" {

void *mmapdumpfile_calloc(uint64_t size, void *arg) {
    const char *path = static_cast<const char *>(arg);
    // A fresh file, as every temporary output: a stale name is removed and a
    // planted symbolic link is refused, never written through.
    if (unlink(path) != 0 && errno != ENOENT) {
        perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return nullptr;
    }
    int fd = open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return nullptr;
    }
    // The length is set exactly, so a longer file left from before shrinks.
    if (size > static_cast<uint64_t>(INT64_MAX) - MMAP_DUMP_DATA_OFFSET) {
        errno = EFBIG;
        perror("ftruncate()");
        close(fd);
        return nullptr;
    }
    uint64_t len = size + MMAP_DUMP_DATA_OFFSET;
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) {
        perror("ftruncate()");
        close(fd);
        return nullptr;
    }
    void *m = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        perror("mmap()");
        close(fd);
        return nullptr;
    }
    close(fd);

    unsigned char *p = static_cast<unsigned char *>(m);
    // reserved0 is not written: zero in a new file, ignored by readers.
    const uint32_t magic = MMAP_DUMP_MAGIC;
    std::memcpy(p + offsetof(mmap_dump_header, magic), &magic, sizeof magic);
    brp_store_u64(p + offsetof(mmap_dump_header, mmap_ptr), reinterpret_cast<uintptr_t>(m));
    brp_store_u64(p + offsetof(mmap_dump_header, data_offset), MMAP_DUMP_DATA_OFFSET);
    brp_store_u64(p + offsetof(mmap_dump_header, data_size), size);
    std::memset(p + MMAP_DUMP_DATA_OFFSET, 0, static_cast<size_t>(size));
    return p + MMAP_DUMP_DATA_OFFSET;
}

void mmapdumpfile_free(void *area) {
    if (brp_unmap_image(area) != 0) perror("munmap()");
}

int brp_create_mmap_dump(const char *binfile, const char *dumpfile) {
    return brp_create_checked_mmap_dump(binfile, dumpfile, nullptr);
}

int brp_create_checked_mmap_dump(const char *binfile, const char *dumpfile,
                                 bool (*sound)(void *area, const char *binfile)) {
    void *area = brp_restore_dump_ex(binfile, dump_key, mmapdumpfile_calloc, const_cast<char *>(dumpfile),
                                     mmapdumpfile_free);
    if (area == nullptr) return -1;
    if (sound != nullptr && !sound(area, binfile)) {
        mmapdumpfile_free(area);
        return -2;
    }
    // Unmapping a shared mapping keeps what was written in the file.
    mmapdumpfile_free(area);
    return 0;
}

void *brp_restore_mmap_dump(const char *dumpfile, area_free_cb *release) {
    void *area = nullptr;
    const image_status s = brp_map_image(dumpfile, &area);
    if (s == image_status::map_failed) perror("mmap()");
    if (s != image_status::ok) return nullptr;
    if (release != nullptr) *release = mmapdumpfile_free;
    return area;
}

}  // extern "C"
