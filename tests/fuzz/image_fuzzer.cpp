// libFuzzer target for the mmap image reader: any file must be refused or
// map as an area whose numbered pointer can be read, and then unmap cleanly.
#include <cstdint>

#include "brp_alloc.h"
#include "fuzz_support.h"
#include "mmap_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = fuzz_write_input(data, size, "input.dump");
    area_free_cb release = nullptr;
    void *area = brp_restore_mmap_dump(path.c_str(), &release);
    if (area == nullptr) return 0;
    volatile void *root = brp_get_pointer_with_number(area, 0);
    (void)root;
    release(area);
    return 0;
}
