// Region allocator: turns one caller-provided block into a private heap (an
// area) whose bytes are exactly what a storage file carries. Records inside an
// area refer to each other by absolute addresses into the same area.
#pragma once

#include <cstdint>

#include "records.h"

// An area is identified by the address of its first byte.
typedef void brp_area;

extern "C" {

// Initialisation: 0, or -1 when size <= 67. An area that already carries the
// mark keeps its content.
int brp_malloc_init2(brp_area *area, uint64_t size);
int brp_malloc_init3(brp_area *area, uint64_t size, const char *alg_name);
int brp_malloc_init_1(brp_area *area, uint64_t size, uint32_t alg);

// Guarded operations: each first checks that the area is initialised and
// otherwise writes "<name> was used without init of array\n" to standard error
// and returns its failure value.
void *brp_malloc(brp_area *area, uint64_t n);
void *brp_calloc(brp_area *area, int32_t count, int32_t size);
void *brp_realloc(brp_area *area, void *p, uint64_t n);
void brp_free(brp_area *area, void *p);
void brp_free_null(brp_area *area, void *p);
void *brp_realloc_null(brp_area *area, void *p, uint64_t n);
char *brp_strdup(brp_area *area, const char *s);
char *brp_strndup(brp_area *area, const char *s, uint64_t max);
void *brp_dup(brp_area *area, const void *src, uint64_t n);
int brp_make_pointers_table(brp_area *area, uint64_t n);
void brp_set_pointer_to_number(brp_area *area, uint64_t i, void *p);
void *brp_get_pointer_with_number(brp_area *area, uint64_t i);
uint64_t brp_get_region_size(brp_area *area);
uint64_t brp_get_free(brp_area *area);
uint64_t brp_get_inuse(brp_area *area);
void *brp_get_next_elem(brp_area *area);
void *brp_get_next_region_info(brp_area *area, void *p, void **out_header);
void brp_return_allocation_picture(brp_area *area, char *buf, uint64_t len);
void brp_return_allocation_stdout(brp_area *area);

// Growth: a request that finds no room asks fn(area, size, at_least,
// context) for a larger area at the same address; fn makes the bytes up to
// the size it returns writable and answers that size, at least `at_least`,
// or 0 to let the request fail. One area has a hook at a time; fn null
// removes it. Only a size pass grows: the placement of its chunks differs
// with its growth, the requests it counts (brp_summary_allocation_size) do
// not, and no real pass ever has a hook.
typedef uint64_t (*brp_grow_fn)(brp_area *area, uint64_t size, uint64_t at_least, void *context);
void brp_set_grow_hook(brp_area *area, brp_grow_fn fn, void *context);

// Not guarded.
uint64_t brp_summary_allocation_size(brp_area *area);
int brp_get_alloc_alg(brp_area *area);

// Unguarded twins (the caller has checked the area).
void *brp_malloc_1(brp_area *area, uint64_t n);
void *brp_calloc_1(brp_area *area, int32_t count, int32_t size);
void *brp_realloc_1(brp_area *area, void *p, uint64_t n);
void brp_free_1(brp_area *area, void *p);
void brp_free_null_1(brp_area *area, void *p);
void *brp_realloc_null_1(brp_area *area, void *p, uint64_t n);
void *brp_get_next_region_info_1(brp_area *area, void *p, void **out_header);
void brp_return_allocation_picture_1(brp_area *area, char *buf, uint64_t len);
void brp_return_allocation_stdout_1(brp_area *area);
void *brp_get_next_elem_1(brp_area *area);
uint64_t brp_get_free_1(brp_area *area);
uint64_t brp_get_inuse_1(brp_area *area);
int brp_make_pointers_table_1(brp_area *area, uint64_t n);
void *brp_get_pointer_with_number_1(brp_area *area, uint64_t i);
void brp_set_pointer_to_number_1(brp_area *area, uint64_t i, void *p);
uint64_t brp_get_region_size_1(brp_area *area);

}  // extern "C"

// Largest area that a build sizes from its size pass: the storage file's
// checksum and scramble take an area's size as a signed 32-bit count.
constexpr uint64_t BRP_MAX_GROWN_AREA = INT32_MAX;

// Size of the areas of the real passes for the requests a size pass counted
// (`measured`, from brp_summary_allocation_size): the measured size plus one
// tenth. 0 when that is more than BRP_MAX_GROWN_AREA.
uint64_t brp_grown_area_size(uint64_t measured);
