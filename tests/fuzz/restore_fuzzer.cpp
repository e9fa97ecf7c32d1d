// libFuzzer target for the storage-file reader: any byte string handed to the
// restore must be refused or give an area whose root and chunks can be read.
// Each input is tried twice: as it is, and as a file with a plain area image
// that the harness scrambles and seals with its true checksum, so that the
// checks behind the checksum (area header, relocation entries) are explored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brp_alloc.h"
#include "dumper.h"

namespace {

void seal_plain_image(std::vector<uint8_t> &f) {
    if (f.size() < sizeof(storage_file_header)) return;
    uint64_t size, count;
    std::memcpy(&size, f.data() + 1, 8);
    std::memcpy(&count, f.data() + 13, 8);
    uint64_t room = f.size() - sizeof(storage_file_header);
    if (count > room / 16) return;
    uint64_t image = sizeof(storage_file_header) + 16 * count;
    if (size == 0 || size > f.size() - image || size > INT32_MAX) return;
    uint32_t crc = vorq_crc32(f.data() + image, static_cast<int32_t>(size), 0);
    std::memcpy(f.data() + 9, &crc, 4);
    brp_scramble(f.data() + image, size, dump_key);
}

void restore_and_use(std::vector<uint8_t> &file) {
    FILE *f = fmemopen(file.data(), file.size(), "rb");
    if (f == nullptr) return;
    void *area = nullptr;
    restore_status s = brp_restore_stream(f, file.size(), dump_key, stateless_calloc, nullptr, free, &area);
    fclose(f);
    if (s != restore_status::ok) return;
    // A restored area must be safe to use as the readers do.
    volatile void *root = brp_get_pointer_with_number(area, 0);
    (void)root;
    void *hdr = nullptr;
    void *p = brp_get_next_region_info(area, nullptr, &hdr);
    void *first = hdr;
    for (int steps = 0; p != nullptr && steps < 100000; ++steps) {
        p = brp_get_next_region_info(area, p, &hdr);
        if (hdr == first) break;
    }
    brp_get_free(area);
    brp_get_inuse(area);
    free(area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> file(data, data + size);
    restore_and_use(file);
    file.assign(data, data + size);
    seal_plain_image(file);
    restore_and_use(file);
    return 0;
}
