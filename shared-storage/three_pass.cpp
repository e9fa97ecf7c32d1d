// The forked three-pass build of mkbin and mksbins: the passes and the dump
// in the child, waiting, the restore and the rename in the parent.
#include "three_pass.h"

#include <sys/mman.h>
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

// The size pass of mkbin and mksbins builds here: prepared once per process
// and never released, so the sizes measured by later builds of the same
// process include what was built there before.
size_area calc_area{};

// What a growing size pass that reaches the limit ends with: the build's own
// "too big" message, as after a size pass that asked for too much.
struct calc_context {
    const char *raw;
    const pass_messages *messages;
};

[[noreturn]] void calc_too_big(brp_area *area, void *context) {
    const calc_context *c = static_cast<const calc_context *>(context);
    fatal(c->messages->too_big, c->raw, static_cast<unsigned long long>(brp_summary_allocation_size(area)),
          static_cast<unsigned long long>(BRP_MAX_GROWN_AREA));
}

[[noreturn]] void calc_no_memory(brp_area *, void *context) {
    fatal("%s", static_cast<const calc_context *>(context)->messages->no_memory);
}

// A zero-filled heap block of n bytes for a final or copy pass, or null.
void *pass_block(uint64_t n) { return n > 0 ? calloc(1, static_cast<size_t>(n)) : nullptr; }

}  // namespace

size_area size_area_open() {
    // The reservation is address space only: a page costs memory once the
    // pass writes it, so a small package uses what it always did. A process
    // whose address space is limited (ulimit -v) gets a smaller reservation
    // rather than none: small packages still build there.
    for (uint64_t n = SIZE_AREA_RESERVED; n >= SIZE_AREA_INITIAL; n /= 2) {
        void *p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) continue;
        if (mprotect(p, SIZE_AREA_INITIAL, PROT_READ | PROT_WRITE) == 0) return {p, n};
        munmap(p, n);
        break;
    }
    return {};
}

void size_area_close(const size_area &a) {
    if (a.area != nullptr) munmap(a.area, a.reserved);
}

namespace {

struct grow_context {
    uint64_t reserved;
    size_area_full_fn too_big;
    size_area_full_fn no_memory;
    void *context;
};

uint64_t grow_size_area(brp_area *area, uint64_t size, uint64_t at_least, void *context) {
    const grow_context *g = static_cast<const grow_context *>(context);
    // Past the full reservation the measured size is past what a storage
    // holds; past a smaller one the system gave no more address space.
    if (at_least > g->reserved) {
        if (g->reserved == SIZE_AREA_RESERVED) g->too_big(area, g->context);
        else g->no_memory(area, g->context);
        return 0;
    }
    // Doubling keeps the number of growths, each a walk of the chunk chain,
    // to a handful; the new pages are zero, as a fresh area is.
    uint64_t n = size > g->reserved / 2 ? g->reserved : 2 * size;
    if (n < at_least) n = at_least;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    n = (n + page - 1) / page * page;
    if (n > g->reserved) n = g->reserved;
    const uint64_t from = size / page * page;
    if (mprotect(static_cast<unsigned char *>(area) + from, n - from, PROT_READ | PROT_WRITE) != 0) {
        g->no_memory(area, g->context);
        return 0;
    }
    return n;
}

}  // namespace

void size_area_fill(const size_area &a, void (*fill)(brp_area *, void *), void *fill_context,
                    size_area_full_fn too_big, size_area_full_fn no_memory, void *context) {
    grow_context g{a.reserved, too_big, no_memory, context};
    brp_set_grow_hook(a.area, grow_size_area, &g);
    fill(a.area, fill_context);
    brp_set_grow_hook(a.area, nullptr, nullptr);
}

namespace {

struct pass0 {
    fill_pass_fn fill;
    void *context;
};

void fill_pass0(brp_area *area, void *context) {
    const pass0 *p = static_cast<const pass0 *>(context);
    p->fill(area, 0, p->context);
}

}  // namespace

void build_in_three_passes(const char *raw, const pass_messages &messages, fill_pass_fn fill, void *context) {
    if (calc_area.area == nullptr) calc_area = size_area_open();
    if (calc_area.area == nullptr || brp_malloc_init2(calc_area.area, SIZE_AREA_INITIAL) != 0)
        fatal("%s", messages.init_failed[0]);
    calc_context calc{raw, &messages};
    pass0 p0{fill, context};
    size_area_fill(calc_area, fill_pass0, &p0, calc_too_big, calc_no_memory, &calc);

    // The measured size plus a tenth, in 64 bits: never narrowed. The real
    // passes never grow: their areas keep this size.
    const uint64_t measured = brp_summary_allocation_size(calc_area.area);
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
