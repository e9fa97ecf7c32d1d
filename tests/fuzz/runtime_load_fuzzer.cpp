// libFuzzer target for loading rules into the run-time library: any storage
// file or mmap image must be refused by vorq_make_global_copy, or load and
// then survive the chains, the function report and the release.
//
// An input that starts like an image (magic 28 in its first four bytes) is
// installed as "<base>/.rulesdump" beside a valid, older ".rules" and found
// by the search; anything else is written to a file and loaded by path. A
// well-formed input may carry edit operations after its area (bytes that
// both readers ignore): they move relocation slots and targets, write
// in-area pointers and flip or store bytes of the area, and the storage file
// is then sealed again with its true checksum. So the fuzzer gets past the
// checksum to the checks of the pointers the chains will follow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_load.h"
#include "vorq.h"

namespace {

using namespace fuzz_load;

// The scratch installation, made once per process: base directory with the
// lock file and a valid storage whose modification time is long past, so
// that every image written later is not older than it.
struct installation {
    std::string base;
    bool ok = false;
    installation() {
        char tmpl[] = "/tmp/vorq-load-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        base = tmpl;
        const std::string rules = base + "/.rules";
        if (!write_file(base + "/.vorq-lock", {}) || !copy_file(FUZZ_FIXTURES_DIR "/runtime/seeds/small.rules", rules))
            return;
        const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
        if (utimensat(AT_FDCWD, rules.c_str(), old, 0) != 0) return;
        ok = vorq_set_base_dir(base.c_str()) == 0;
    }
};

const installation &scratch() {
    static const installation inst;
    if (!inst.ok) {
        std::fprintf(stderr, "runtime_load_fuzzer: cannot set up the scratch installation\n");
        std::abort();
    }
    return inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const installation &inst = scratch();
    std::vector<uint8_t> file(data, data + size);
    int rc;
    if (size >= sizeof(mmap_dump_header) && load_u32(data) == MMAP_DUMP_MAGIC) {
        edit_image(file);
        // Written now, so not older than the installed storage: the search maps it.
        if (!write_file(inst.base + "/.rulesdump", file)) return 0;
        rc = vorq_make_global_copy(nullptr);
        unlink((inst.base + "/.rulesdump").c_str());
    } else {
        edit_storage_file(file);
        const std::string path = inst.base + "/input.rules";
        if (!write_file(path, file)) return 0;
        const vorq_copy_options opts{path.c_str(), nullptr};
        rc = vorq_make_global_copy(&opts);
    }
    if (rc == VORQ_LOADED) run_chains();
    vorq_free_global_copy();
    return 0;
}
