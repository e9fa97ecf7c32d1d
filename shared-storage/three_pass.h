// The forked build shared by mkbin and mksbins: a child builds each file in
// three passes (size calculation, final, copy) and dumps it under its
// temporary name; the parent waits for it, restores and checks each file,
// and puts it in place by one rename.
#pragma once

#include <sys/types.h>

#include "brp_alloc.h"

// The messages of one three-pass build, each ending the process with status
// 255. The codes differ per command and per file, so they come as data.
struct pass_messages {
    const char *init_failed[3];  // the area of pass 0 (size), 1 (final) or 2 (copy) could not be prepared
    const char *no_memory;       // the final and copy areas could not be obtained
    const char *dump_failed;     // the temporary file could not be written
    // The real passes would need more than a storage can hold; a format
    // taking the temporary name, the measured bytes and the limit.
    const char *too_big;
};

// Fills the prepared area of one pass (0 size calculation, 1 final, 2 copy)
// with the same allocations in every pass; ends the process on a failure.
using fill_pass_fn = void (*)(brp_area *area, int pass, void *context);

// The size pass's area: it starts at SIZE_AREA_INITIAL bytes and grows in
// place, inside address space reserved once for the largest storage, when a
// request finds no room; so the pass that measures a package never runs out
// below that limit. A little more than BRP_MAX_GROWN_AREA is reserved: a
// pass that needs all of it has asked for more than a storage holds.
constexpr uint64_t SIZE_AREA_INITIAL = 20u * 1024 * 1024;
constexpr uint64_t SIZE_AREA_RESERVED = BRP_MAX_GROWN_AREA + 1 + 16u * 1024 * 1024;

// A size area: `reserved` bytes of address space from `area` on, all of
// SIZE_AREA_RESERVED unless the process's address space is limited.
struct size_area {
    brp_area *area = nullptr;
    uint64_t reserved = 0;
};

// A fresh size area (zero, SIZE_AREA_INITIAL bytes writable, not yet
// initialised), the largest reservation that could be had, halving from
// SIZE_AREA_RESERVED; area null when not even SIZE_AREA_INITIAL could.
size_area size_area_open();
void size_area_close(const size_area &a);

// Ends the process when a growing size area cannot grow: past the full
// reservation (too big: more than a storage holds), or past a smaller one or
// refused memory (no memory).
using size_area_full_fn = void (*)(brp_area *area, void *context);

// Runs fill(a.area, fill_context) on an initialised size area with growth
// switched on, and switches it off again.
void size_area_fill(const size_area &a, void (*fill)(brp_area *, void *), void *fill_context,
                    size_area_full_fn too_big, size_area_full_fn no_memory, void *context);

// Builds `raw`: the size pass in the process's growing size area, then the
// final and the copy pass in zero-filled heap areas of the measured size plus
// one tenth, and the dump of the final area (relocated by comparison with the
// copy). The size area is prepared once and never released, so the sizes
// measured by later builds of the same process include what was built there
// before. A size pass that outgrows the largest storage ends with
// messages.too_big, one whose memory is refused with messages.no_memory.
void build_in_three_passes(const char *raw, const pass_messages &messages, fill_pass_fn fill, void *context);

// Flushes standard output and error (buffered text must not be written twice,
// once by each process) and forks: fork's result.
pid_t fork_build();

// How the build's child ended.
enum class child_end { ok, exited, signaled };

// Waits for the child: ok when it exited with status 0; else exited (*value
// is its exit status) or signaled (*value is the signal).
child_end wait_for_child(pid_t child, int *value);

// Renames `raw` to `final_name` in one step and gives it mode 0644: rename's
// result (errno set on failure). The old file is replaced, never removed
// first, so a reader always finds the old or the new file.
int publish_raw(const char *raw, const char *final_name);
