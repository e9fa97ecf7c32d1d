// Mmap dump image reader: checks an image's header against the file, reads
// its bytes into private anonymous memory at the recorded address, and
// unmaps it again.
#include "image_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "area_check.h"
#include "installed_trust.h"
#include "records.h"

namespace {

// Reads exactly n bytes from offset 0 of fd; false on a short read (the
// file is shorter, or shrank meanwhile) or an error.
bool read_exactly(int fd, void *buf, size_t n) {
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

image_status brp_map_image(const char *dumpfile, void **area, installed_name name) {
    *area = nullptr;
    int fd = installed_open(dumpfile, name);
    if (fd < 0) return image_status::not_opened;

    mmap_dump_header h;
    if (!read_exactly(fd, &h, sizeof h)) return close_with(fd, image_status::short_header);
    if (h.magic != MMAP_DUMP_MAGIC) return close_with(fd, image_status::not_ours);
    if (h.mmap_ptr == 0 || h.data_offset != MMAP_DUMP_DATA_OFFSET || h.data_size < BRP_CONTROL_SIZE)
        return close_with(fd, image_status::bad_header);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < MMAP_DUMP_DATA_OFFSET ||
        h.data_size > static_cast<uint64_t>(st.st_size) - MMAP_DUMP_DATA_OFFSET)
        return close_with(fd, image_status::truncated);
    size_t len = static_cast<size_t>(h.data_offset + h.data_size);

    // The address is a hint, not MAP_FIXED: a fixed mapping would silently
    // replace whatever this process already has in that range (heap, a
    // library, another image). When the range is taken the system places the
    // memory elsewhere, the pointers would be wrong there, so we refuse.
    // Anonymous and private: the file's bytes are copied in, so a writer who
    // truncates or rewrites the installed file in place can neither fault
    // the process (SIGBUS) nor change its rules; changes made in the area
    // stay in this process.
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.mmap_ptr));
    void *m = mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return close_with(fd, image_status::map_failed);
    if (m != want) {
        munmap(m, len);
        return close_with(fd, image_status::moved);
    }
    // Every page is written by the read below, and making 4 KiB pages one
    // by one (a fault, an allocation and a clear each) was a third of an
    // image's load at 25 MiB: huge pages where the system allows them on
    // request, all made at once where the kernel can. Only now that the
    // address is known to be right; either advice refused changes nothing.
    (void)madvise(m, len, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)madvise(m, len, MADV_POPULATE_WRITE);
#endif
    // The whole file as checked above: a file cut meanwhile reads short.
    if (!read_exactly(fd, m, len)) {
        munmap(m, len);
        return close_with(fd, image_status::truncated);
    }
    close(fd);
    // With a trusted key the bytes just read must be the signed file, whole
    // (a file longer than its header says fails too: its signature covers
    // bytes that were not read).
    if (installed_verify(dumpfile, name, static_cast<const unsigned char *>(m), len) != signature_status::ok) {
        munmap(m, len);
        return image_status::bad_signature;
    }
    // The header again, as read with the rest: a file rewritten between the
    // two reads must still describe this memory (brp_unmap_image reads its
    // size from there).
    mmap_dump_header again;
    std::memcpy(&again, m, sizeof again);
    const bool same = again.magic == h.magic && again.mmap_ptr == h.mmap_ptr && again.data_offset == h.data_offset &&
                      again.data_size == h.data_size;
    unsigned char *mem = static_cast<unsigned char *>(m) + MMAP_DUMP_DATA_OFFSET;
    if (!same || !brp_area_header_sane(mem, h.data_size)) {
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
