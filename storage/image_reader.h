// Mmap dump image reader: reads an image into private anonymous memory at
// the address it was made for, and releases it again. Prints nothing; the
// compiler's commands that report a failed system call with its label are
// in shared-storage/mmap_image.h.
#pragma once

#include <cstdint>

#include "installed_file.h"

// Why an image was refused.
enum class image_status {
    ok,
    not_opened,   // the file could not be opened
    short_header, // fewer than 32 bytes
    not_ours,     // wrong magic
    bad_header,   // mmap_ptr 0, data_offset not 32, or an area too small to be one
    truncated,    // the file is shorter than 32 + data_size (also when it shrank while being read)
    map_failed,   // the system refused the memory (errno tells why)
    moved,        // the memory was placed elsewhere than mmap_ptr
    bad_area,     // the bytes read are not an area of data_size bytes
    bad_signature, // a trusted key is installed and the bytes read are not what it signed
};

// Reads `dumpfile` into private anonymous memory placed at its recorded
// address; on ok *area is the area (the memory + 32). No page is backed by
// the file: truncating or rewriting the file afterwards changes nothing in
// the process. On map_failed errno is the mapping's error. The file is
// opened as installed_open does; not_opened also for a file that is not a
// regular one.
image_status brp_map_image(const char *dumpfile, void **area, installed_name name = installed_name::given);

// Unmaps the whole image whose area is at `area`, header included: 0, or -1
// with errno set when the system refused. Nothing for a null area (0).
int brp_unmap_image(void *area);
