// Mmap dump image: made by restoring a storage file into a shared mapping of
// the image file, read back by mapping it privately at its recorded address.
#include "mmap_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "records.h"

namespace {

// Reads exactly n bytes from the start of fd; false on a short read or error.
bool read_header(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The mapped bytes must be an initialised area of exactly data_size bytes,
// with its own pointers inside it, before anyone reads a record through them.
bool area_sane(const unsigned char *mem, uint64_t size) {
    const brp_control *ctl = reinterpret_cast<const brp_control *>(mem);
    if (ctl->magic != BRP_MAGIC || ctl->area_size != size) return false;
    uintptr_t lo = reinterpret_cast<uintptr_t>(mem);
    uintptr_t table = reinterpret_cast<uintptr_t>(ctl->pointers_table);
    if (table == 0) return true;
    if (table < lo || table - lo > size) return false;
    return ctl->pointers_count <= (size - (table - lo)) / 8;
}

}  // namespace

image_status brp_map_image(const char *dumpfile, void **area) {
    *area = nullptr;
    int fd = open(dumpfile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return image_status::not_opened;

    mmap_dump_header h;
    if (!read_header(fd, &h, sizeof h)) {
        close(fd);
        return image_status::short_header;
    }
    if (h.magic != MMAP_DUMP_MAGIC) {
        close(fd);
        return image_status::not_ours;
    }
    if (h.mmap_ptr == 0 || h.data_offset != MMAP_DUMP_DATA_OFFSET || h.data_size < BRP_CONTROL_SIZE) {
        close(fd);
        return image_status::bad_header;
    }
    // Pages past the end of a shorter file would fault when touched.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < MMAP_DUMP_DATA_OFFSET ||
        h.data_size > static_cast<uint64_t>(st.st_size) - MMAP_DUMP_DATA_OFFSET) {
        close(fd);
        return image_status::truncated;
    }
    size_t len = static_cast<size_t>(h.data_offset + h.data_size);

    // The address is a hint, not MAP_FIXED: a fixed mapping would silently
    // replace whatever this process already has in that range (heap, a
    // library, another image). When the range is taken the system places the
    // mapping elsewhere, the pointers would be wrong there, so we refuse.
    // Private, so changes made in the area stay in this process.
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.mmap_ptr));
    void *m = mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
        perror("mmap()");
        close(fd);
        return image_status::map_failed;
    }
    close(fd);
    if (m != want) {
        munmap(m, len);
        return image_status::moved;
    }
    unsigned char *mem = static_cast<unsigned char *>(m) + MMAP_DUMP_DATA_OFFSET;
    if (!area_sane(mem, h.data_size)) {
        munmap(m, len);
        return image_status::bad_area;
    }
    *area = mem;
    return image_status::ok;
}

extern "C" {

void *mmapdumpfile_calloc(uint64_t size, void *arg) {
    const char *path = static_cast<const char *>(arg);
    int fd = open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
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
    if (area == nullptr) return;
    unsigned char *m = static_cast<unsigned char *>(area) - MMAP_DUMP_DATA_OFFSET;
    uint64_t off = brp_load_u64(m + offsetof(mmap_dump_header, data_offset));
    uint64_t size = brp_load_u64(m + offsetof(mmap_dump_header, data_size));
    if (munmap(m, static_cast<size_t>(off + size)) != 0) perror("munmap()");
}

int brp_create_mmap_dump(const char *binfile, const char *dumpfile) {
    void *area = brp_restore_dump_ex(binfile, dump_key, mmapdumpfile_calloc, const_cast<char *>(dumpfile),
                                     mmapdumpfile_free);
    if (area == nullptr) return -1;
    // Unmapping a shared mapping keeps what was written in the file.
    mmapdumpfile_free(area);
    return 0;
}

void *brp_restore_mmap_dump(const char *dumpfile, area_free_cb *release) {
    void *area = nullptr;
    if (brp_map_image(dumpfile, &area) != image_status::ok) return nullptr;
    if (release != nullptr) *release = mmapdumpfile_free;
    return area;
}

}  // extern "C"
