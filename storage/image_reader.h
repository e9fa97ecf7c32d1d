// Mmap dump image reader: maps an image at the address it was made for and
// unmaps it again. Prints nothing; the compiler's commands that report a
// failed system call with its label are in shared-storage/mmap_image.h.
#pragma once

#include <cstdint>

// Why an image was refused.
enum class image_status {
    ok,
    not_opened,   // the file could not be opened
    short_header, // fewer than 32 bytes
    not_ours,     // wrong magic
    bad_header,   // mmap_ptr 0, data_offset not 32, or an area too small to be one
    truncated,    // the file is shorter than 32 + data_size
    map_failed,   // the system refused the mapping (errno tells why)
    moved,        // the mapping was placed elsewhere than mmap_ptr
    bad_area,     // the mapped bytes are not an area of data_size bytes
};

// Maps `dumpfile` privately at its recorded address; on ok *area is the
// area (the mapping + 32). On map_failed errno is the mapping's error.
image_status brp_map_image(const char *dumpfile, void **area);

// Unmaps the whole image whose area is at `area`, header included: 0, or -1
// with errno set when the system refused. Nothing for a null area (0).
int brp_unmap_image(void *area);
