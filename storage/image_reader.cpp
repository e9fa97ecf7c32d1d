// Mmap dump image reader: maps an image privately at its recorded address,
// after checking its header against the file, and unmaps it.
#include "image_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "area_check.h"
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

image_status close_with(int fd, image_status s) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return s;
}

}  // namespace

image_status brp_map_image(const char *dumpfile, void **area) {
    *area = nullptr;
    int fd = open(dumpfile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return image_status::not_opened;

    mmap_dump_header h;
    if (!read_header(fd, &h, sizeof h)) return close_with(fd, image_status::short_header);
    if (h.magic != MMAP_DUMP_MAGIC) return close_with(fd, image_status::not_ours);
    if (h.mmap_ptr == 0 || h.data_offset != MMAP_DUMP_DATA_OFFSET || h.data_size < BRP_CONTROL_SIZE)
        return close_with(fd, image_status::bad_header);
    // Pages past the end of a shorter file would fault when touched.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < MMAP_DUMP_DATA_OFFSET ||
        h.data_size > static_cast<uint64_t>(st.st_size) - MMAP_DUMP_DATA_OFFSET)
        return close_with(fd, image_status::truncated);
    size_t len = static_cast<size_t>(h.data_offset + h.data_size);

    // The address is a hint, not MAP_FIXED: a fixed mapping would silently
    // replace whatever this process already has in that range (heap, a
    // library, another image). When the range is taken the system places the
    // mapping elsewhere, the pointers would be wrong there, so we refuse.
    // Private, so changes made in the area stay in this process.
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.mmap_ptr));
    void *m = mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) return close_with(fd, image_status::map_failed);
    close(fd);
    if (m != want) {
        munmap(m, len);
        return image_status::moved;
    }
    unsigned char *mem = static_cast<unsigned char *>(m) + MMAP_DUMP_DATA_OFFSET;
    if (!brp_area_header_sane(mem, h.data_size)) {
        munmap(m, len);
        return image_status::bad_area;
    }
    *area = mem;
    return image_status::ok;
}

int brp_unmap_image(void *area) {
    if (area == nullptr) return 0;
    unsigned char *m = static_cast<unsigned char *>(area) - MMAP_DUMP_DATA_OFFSET;
    uint64_t off = brp_load_u64(m + offsetof(mmap_dump_header, data_offset));
    uint64_t size = brp_load_u64(m + offsetof(mmap_dump_header, data_size));
    return munmap(m, static_cast<size_t>(off + size));
}
