// The forked three-pass build of mkbin and mksbins: the passes and the dump
// in the child, waiting, the restore and the rename in the parent.
#include "three_pass.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dumper.h"
#include "messages.h"
#include "records.h"

namespace {

// The size-calculation passes build here; it is part of the process image
// and is never released.
constexpr uint64_t CALC_AREA_SIZE = 20u * 1024 * 1024;
unsigned char calc_area[CALC_AREA_SIZE];

// A zero-filled heap block of n bytes for a final or copy pass, or null.
void *pass_block(uint64_t n) { return n > 0 ? calloc(1, static_cast<size_t>(n)) : nullptr; }

}  // namespace

void build_in_three_passes(const char *raw, const pass_messages &messages, fill_pass_fn fill, void *context) {
    if (brp_malloc_init2(calc_area, CALC_AREA_SIZE) != 0) fatal("%s", messages.init_failed[0]);
    fill(calc_area, 0, context);

    // The measured size plus a tenth, in 64 bits: never narrowed.
    const uint64_t measured = brp_summary_allocation_size(calc_area);
    const uint64_t n = brp_grown_area_size(measured);
    if (n == 0)
        fatal(messages.too_big, raw, static_cast<unsigned long long>(measured),
              static_cast<unsigned long long>(BRP_MAX_GROWN_AREA));
    void *final_area = pass_block(n);
    void *copy_area = pass_block(n);
    if (final_area == nullptr || copy_area == nullptr) fatal("%s", messages.no_memory);

    if (brp_malloc_init2(final_area, n) != 0) fatal("%s", messages.init_failed[1]);
    fill(final_area, 1, context);
    if (brp_malloc_init2(copy_area, n) != 0) fatal("%s", messages.init_failed[2]);
    fill(copy_area, 2, context);

    if (brp_dump_area(final_area, copy_area, raw, dump_key) != 0) fatal("%s", messages.dump_failed);
    free(final_area);
    free(copy_area);
}

pid_t fork_build() {
    fflush(stdout);
    fflush(stderr);
    return fork();
}

child_end wait_for_child(pid_t child, int *value) {
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
        *value = WEXITSTATUS(st);
        return child_end::exited;
    }
    if (WIFSIGNALED(st)) {
        *value = WTERMSIG(st);
        return child_end::signaled;
    }
    return child_end::ok;
}

int publish_raw(const char *raw, const char *final_name) {
    if (rename(raw, final_name) != 0) return -1;
    chmod(final_name, 0644);
    return 0;
}
