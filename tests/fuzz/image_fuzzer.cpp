// libFuzzer target for mmap images: any file must be refused by the
// compiler's image reader or map as an area whose numbered pointer can be
// read and unmap cleanly; and, installed as "<base>/.rulesdump", be refused
// by vorq_make_global_copy or load and then survive the check chains, the
// request-init chain, the function report and the release.
//
// The storage file beside the image is a single byte that no reader takes,
// so a refused image loads nothing and every chain that runs, runs on what
// the image held. An input may carry edit operations after its area (see
// fuzz_load.h): they store in-area pointers at the recorded address and
// flip or store bytes, so the fuzzer reaches the checks of the pointers the
// chains follow rather than stopping at the first damaged one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "fuzz_load.h"
#include "fuzz_support.h"
#include "mmap_image.h"

namespace {

using namespace fuzz_load;

// The scratch installation, made once per process: base directory, lock
// file and a one-byte ".rules" whose modification time is long past, so
// that every image written later is not older than it and is the one the
// search maps.
struct installation {
    std::string base;
    bool ok = false;
    installation() {
        char tmpl[] = "/tmp/vorq-image-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        base = tmpl;
        const std::string rules = base + "/.rules";
        if (!write_file(base + "/.vorq-lock", {}) || !write_file(rules, {0})) return;
        const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
        if (utimensat(AT_FDCWD, rules.c_str(), old, 0) != 0) return;
        ok = vorq_set_base_dir(base.c_str()) == 0;
    }
};

const installation &scratch() {
    static const installation inst;
    if (!inst.ok) {
        std::fprintf(stderr, "image_fuzzer: cannot set up the scratch installation\n");
        std::abort();
    }
    return inst;
}

// The compiler's reader (mkdump's checks and the tools that read images).
void map_with_compiler_reader(const std::vector<uint8_t> &file) {
    const std::string &path = fuzz_memory_input(file.data(), file.size(), "input.rulesdump");
    area_free_cb release = nullptr;
    void *area = brp_restore_mmap_dump(path.c_str(), &release);
    if (area == nullptr) return;
    volatile void *root = brp_get_pointer_with_number(area, 0);
    (void)root;
    release(area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const installation &inst = scratch();
    std::vector<uint8_t> file(data, data + size);
    edit_image(file);
    map_with_compiler_reader(file);
    const std::string image = inst.base + "/.rulesdump";
    if (!write_file(image, file)) return 0;
    if (vorq_make_global_copy(nullptr) == VORQ_LOADED) run_chains();
    vorq_free_global_copy();
    unlink(image.c_str());
    return 0;
}
