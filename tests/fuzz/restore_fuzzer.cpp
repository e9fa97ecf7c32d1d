// libFuzzer target for the storage-file reader: any byte string handed to the
// restore must be refused or give an area whose root and chunks can be read.
// Each input is tried twice (each time through the stream and the in-memory
// form, which must agree): as it is, and as a file with a plain area image
// that the harness scrambles and seals with its true checksum, so that the
// checks behind the checksum (area header, relocation entries) are explored.
// A restored area is then also allocated from and released into.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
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

// Allocation and release inside a restored area, as a process that goes on
// building in it would do, driven by the input's bytes: every pointer handed
// back and every chunk found by the walk (restored chunks with damaged headers
// included) is freed or reallocated, and new blocks are taken. The area was
// allocated at its exact size, so any step past its end is caught.
void allocate_and_release(void *area, const uint8_t *ops, size_t n) {
    std::vector<void *> live;
    void *hdr = nullptr;
    for (void *p = brp_get_next_region_info(area, nullptr, &hdr); p != nullptr && live.size() < 64;) {
        live.push_back(p);
        void *first = hdr;
        p = brp_get_next_region_info(area, p, &hdr);
        if (hdr == first) break;
    }
    for (size_t i = 0; i + 1 < n && i < 512; i += 2) {
        const uint64_t amount = uint64_t{ops[i + 1]} << (ops[i] >> 5);  // up to 32 KiB
        const size_t pick = live.empty() ? 0 : ops[i + 1] % live.size();
        switch (ops[i] & 3) {
            case 0:
                if (void *p = brp_malloc(area, amount)) live.push_back(p);
                break;
            case 1:
                if (void *p = brp_calloc(area, 1, static_cast<int32_t>(amount))) live.push_back(p);
                break;
            case 2:
                if (!live.empty()) {
                    brp_free(area, live[pick]);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
                }
                break;
            case 3:
                if (!live.empty()) {
                    void *q = brp_realloc(area, live[pick], amount);
                    // A refused pointer stays as it was; a moved one is gone.
                    if (q != nullptr) live[pick] = q;
                }
                break;
        }
    }
    brp_get_free(area);
    brp_get_inuse(area);
}

void restore_and_use(std::vector<uint8_t> &file, const uint8_t *ops, size_t n) {
    // The form that reads a mapped file must judge every input as the
    // stream form does.
    void *in_memory = nullptr;
    const restore_status m =
        brp_restore_bytes(file.data(), file.size(), dump_key, stateless_calloc, nullptr, free, &in_memory);
    free(in_memory);
    FILE *f = fmemopen(file.data(), file.size(), "rb");
    if (f == nullptr) return;
    void *area = nullptr;
    restore_status s = brp_restore_stream(f, file.size(), dump_key, stateless_calloc, nullptr, free, &area);
    fclose(f);
    if (m != s) abort();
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
    allocate_and_release(area, ops, n);
    free(area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> file(data, data + size);
    restore_and_use(file, data, size);
    file.assign(data, data + size);
    seal_plain_image(file);
    restore_and_use(file, data, size);
    return 0;
}
