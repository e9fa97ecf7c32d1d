// Region allocator: next-fit allocation with split and deferred forward
// coalescing inside a caller-provided area, a pointer table of numbered root
// slots, and the request counters from which the build sizes its final areas.
//
// Area layout: brp_control (56 bytes) at offset 0, then chunks tiling the rest:
// an 11-byte brp_chunk header followed by its data, no padding. The first
// allocation may leave a 1..11-byte tail that belongs to no chunk.
#include "brp_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Empty hooks: the area is used by one thread at a time.
void lock() {}
void unlock() {}

struct unlock_on_exit {
    unlock_on_exit() { lock(); }
    ~unlock_on_exit() { unlock(); }
};

inline unsigned char *base(brp_area *area) { return static_cast<unsigned char *>(area); }

inline brp_control *brp_get_storage_ptr(brp_area *area) { return static_cast<brp_control *>(area); }

inline brp_chunk *chunk_at(unsigned char *h) { return reinterpret_cast<brp_chunk *>(h); }

inline unsigned char *first_header(brp_area *area) { return base(area) + BRP_CONTROL_SIZE; }

inline uint64_t area_end_offset(brp_area *area) { return brp_get_storage_ptr(area)->area_size; }

void brp_set_sign(unsigned char *h) {
    brp_chunk *c = chunk_at(h);
    c->sign[0] = 'B';
    c->sign[1] = 'R';
}

// True when a whole chunk header fits at h and carries the sign.
bool brp_set_is_sign(brp_area *area, const unsigned char *h) {
    const unsigned char *start = first_header(area);
    const unsigned char *end = base(area) + area_end_offset(area);
    if (h < start || h > end || static_cast<uint64_t>(end - h) < BRP_CHUNK_SIZE) return false;
    return h[0] == 'B' && h[1] == 'R';
}

void brp_set_used(unsigned char *h) { chunk_at(h)->status = BRP_USED; }
void brp_set_free(unsigned char *h) { chunk_at(h)->status = BRP_FREE; }

// Offset of the position after chunk h, or UINT64_MAX when it overflows.
uint64_t successor_offset(brp_area *area, unsigned char *h) {
    uint64_t off = static_cast<uint64_t>(h - base(area));
    uint64_t size = chunk_at(h)->size;
    uint64_t total = area_end_offset(area);
    if (size > total) return UINT64_MAX;
    return off + BRP_CHUNK_SIZE + size;
}

// True when chunk h ends inside the area. Only a damaged header (a restored
// area whose sizes were altered behind its checksum) breaks this; such a
// chunk is never split, joined, copied or cleared.
bool chunk_inside(brp_area *area, unsigned char *h) {
    return successor_offset(area, h) <= area_end_offset(area);
}

// Last-chunk test: the successor would lie at or beyond the end, leave fewer
// than 12 bytes, or not carry the sign.
bool brp_is_end_chank(brp_area *area, unsigned char *h) {
    uint64_t next = successor_offset(area, h);
    uint64_t total = area_end_offset(area);
    if (next == UINT64_MAX || next >= total || next < BRP_CONTROL_SIZE) return true;
    if (total - next < BRP_CHUNK_SIZE + 1) return true;
    unsigned char *s = base(area) + next;
    return !(s[0] == 'B' && s[1] == 'R');
}

// Successor of chunk h, wrapping to the first chunk after the last.
unsigned char *brp_find_next_elem(brp_area *area, unsigned char *h) {
    if (brp_is_end_chank(area, h)) return first_header(area);
    return base(area) + successor_offset(area, h);
}

// Absorbs the free successors of the free chunk h; true when anything was absorbed.
bool brp_try_concat_next(brp_area *area, unsigned char *h) {
    bool absorbed = false;
    while (!brp_is_end_chank(area, h)) {
        unsigned char *s = base(area) + successor_offset(area, h);
        // A successor whose size runs past the end would make h do so too.
        if (chunk_at(s)->status != BRP_FREE || !chunk_inside(area, s)) break;
        chunk_at(h)->size = chunk_at(h)->size + BRP_CHUNK_SIZE + chunk_at(s)->size;
        absorbed = true;
    }
    return absorbed;
}

// Fill and copy go 8 bytes at a time, then byte by byte.
void brp_zero_mem(void *p, uint64_t n) {
    unsigned char *d = static_cast<unsigned char *>(p);
    const uint64_t zero = 0;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(d + i, &zero, 8);
    for (; i < n; ++i) d[i] = 0;
}

void brp_mem_cpy(void *dst, const void *src, uint64_t n) {
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(d + i, s + i, 8);
    for (; i < n; ++i) d[i] = s[i];
}

void write_chunk(unsigned char *h, uint64_t size, char status) {
    brp_set_sign(h);
    chunk_at(h)->size = size;
    chunk_at(h)->status = status;
}

// Checks a pointer given to free or realloc; prints the fault and answers
// null when it does not name a used chunk of this area. The upper bound is
// checked as well as the lower one so that a stray pointer is never read.
unsigned char *checked_header(brp_area *area, void *p) {
    unsigned char *h = static_cast<unsigned char *>(p) - BRP_CHUNK_SIZE;
    unsigned char *end = base(area) + area_end_offset(area);
    if (static_cast<unsigned char *>(p) < base(area) + BRP_FIRST_DATA || h > end ||
        static_cast<uint64_t>(end - h) < BRP_CHUNK_SIZE) {
        fprintf(stderr, "%p corrupted, out of storage\n", p);
        return nullptr;
    }
    if (!(h[0] == 'B' && h[1] == 'R')) {
        fprintf(stderr, "%p is garbage\n", p);
        return nullptr;
    }
    // A chunk whose size runs past the end (a damaged header) is not inside
    // the area either: releasing or copying it would reach beyond it.
    if (!chunk_inside(area, h)) {
        fprintf(stderr, "%p corrupted, out of storage\n", p);
        return nullptr;
    }
    if (chunk_at(h)->status == BRP_FREE) {
        fprintf(stderr, "%p is freed earlier\n", p);
        return nullptr;
    }
    return h;
}

// A full next-fit round that finds no room leaves every free chunk smaller
// than the request and coalesced with its free successors. Until the area
// changes (a free, or any allocation that succeeds), a round for a request at
// least that large would walk every chunk, change nothing and fail too.
// Remembering the failure lets such requests fail at once, which keeps an
// exhausted area (a rule set larger than the size pass) from costing a walk
// of the whole area per request. The area's bytes stay exactly those of the
// full walk; the hint lives outside the area and is never stored. It is
// bound to the area's counters and next position, so it cannot outlive the
// state it describes (another area at the same address, a restored copy).
struct exhausted_hint {
    const void *area = nullptr;
    uint64_t area_size = 0;
    const unsigned char *next_elem = nullptr;
    uint64_t request_count = 0;    // counters after the last failed request
    uint64_t requested_total = 0;
    uint64_t fail_size = 0;        // smallest request known to fail
};
exhausted_hint hint;

void forget_exhaustion(brp_area *area) {
    if (hint.area == area) hint.area = nullptr;
}

// Called after the request of n bytes has been counted.
bool known_to_fail(brp_area *area, uint64_t n) {
    const brp_control *ctl = static_cast<const brp_control *>(area);
    if (hint.area != area || n < hint.fail_size || ctl->area_size != hint.area_size ||
        ctl->next_elem != hint.next_elem || ctl->request_count != hint.request_count + 1 ||
        ctl->requested_total != hint.requested_total + n)
        return false;
    hint.request_count = ctl->request_count;
    hint.requested_total = ctl->requested_total;
    return true;
}

void remember_failure(brp_area *area, uint64_t n) {
    const brp_control *ctl = static_cast<const brp_control *>(area);
    hint.area = area;
    hint.area_size = ctl->area_size;
    hint.next_elem = ctl->next_elem;
    hint.request_count = ctl->request_count;
    hint.requested_total = ctl->requested_total;
    hint.fail_size = n;
}

bool initialised(brp_area *area, const char *name) {
    if (brp_get_alloc_alg(area) == 0) return true;
    fprintf(stderr, "%s was used without init of array\n", name);
    return false;
}

}  // namespace

extern "C" {

int brp_malloc_init_1(brp_area *area, uint64_t size, uint32_t alg) {
    unlock_on_exit guard;
    if (area == nullptr || size < BRP_MIN_AREA) return -1;
    brp_control *ctl = brp_get_storage_ptr(area);
    if (ctl->magic == BRP_MAGIC) return 0;
    brp_zero_mem(area, size);
    ctl->area_size = size;
    ctl->next_elem = nullptr;
    ctl->alloc_alg = alg;
    ctl->magic = BRP_MAGIC;
    ctl->pointers_table = nullptr;
    ctl->pointers_count = 0;
    ctl->requested_total = 0;
    ctl->request_count = 0;
    return 0;
}

int brp_malloc_init2(brp_area *area, uint64_t size) { return brp_malloc_init_1(area, size, 0); }

int brp_malloc_init3(brp_area *area, uint64_t size, const char *alg_name) {
    // "SBRK", "sbrk" and every other name (null included) select algorithm 0,
    // the only one there is.
    (void)alg_name;
    return brp_malloc_init_1(area, size, 0);
}

int brp_get_alloc_alg(brp_area *area) {
    if (area == nullptr) return -1;
    const brp_control *ctl = brp_get_storage_ptr(area);
    if (ctl->magic != BRP_MAGIC) return -1;
    return static_cast<int>(ctl->alloc_alg);
}

uint64_t brp_summary_allocation_size(brp_area *area) {
    const brp_control *ctl = brp_get_storage_ptr(area);
    return ctl->requested_total + BRP_CHUNK_SIZE * ctl->request_count + BRP_FIRST_DATA;
}

namespace {

// The grow hook of one area at a time (the size pass being built); like the
// exhaustion hint it lives outside the area and is never stored.
struct grow_hook {
    const void *area = nullptr;
    brp_grow_fn fn = nullptr;
    void *context = nullptr;
};
grow_hook growth;

// The chunk that ends the chain of a healthy area.
unsigned char *last_chunk(brp_area *area) {
    unsigned char *h = first_header(area);
    while (!brp_is_end_chank(area, h)) h = base(area) + successor_offset(area, h);
    return h;
}

// Asks the area's grow hook for room for a request of n bytes and joins the
// new bytes to the area's end as one free chunk (the last chunk's own when it
// is free, with the tail that belongs to no chunk). True when the area grew;
// a request that still fails is counted once, as without the hook.
bool grow_for(brp_area *area, uint64_t n) {
    if (growth.area != area || growth.fn == nullptr) return false;
    brp_control *ctl = brp_get_storage_ptr(area);
    const uint64_t old_size = ctl->area_size;
    // Room for the request, a header for it and one for a free remainder.
    if (n > UINT64_MAX / 2 - old_size) return false;
    const uint64_t at_least = old_size + n + 2 * BRP_CHUNK_SIZE;
    const uint64_t new_size = growth.fn(area, old_size, at_least, growth.context);
    if (new_size < at_least) return false;
    forget_exhaustion(area);
    if (ctl->next_elem == nullptr) {  // nothing allocated yet: the first request carves the new size
        ctl->area_size = new_size;
        return true;
    }
    unsigned char *last = last_chunk(area);
    const uint64_t last_off = static_cast<uint64_t>(last - base(area));
    ctl->area_size = new_size;
    if (chunk_at(last)->status == BRP_FREE) {
        chunk_at(last)->size = new_size - last_off - BRP_CHUNK_SIZE;
        ctl->next_elem = last;
    } else {
        const uint64_t next = last_off + BRP_CHUNK_SIZE + chunk_at(last)->size;
        write_chunk(base(area) + next, new_size - next - BRP_CHUNK_SIZE, BRP_FREE);
        ctl->next_elem = base(area) + next;
    }
    return true;
}

void *place(brp_area *area, uint64_t n);

}  // namespace

void brp_set_grow_hook(brp_area *area, brp_grow_fn fn, void *context) {
    growth.area = fn != nullptr ? area : nullptr;
    growth.fn = fn;
    growth.context = context;
}

void *brp_malloc_1(brp_area *area, uint64_t n) {
    unlock_on_exit guard;
    brp_control *ctl = brp_get_storage_ptr(area);
    ctl->requested_total = ctl->requested_total + n;
    ctl->request_count = ctl->request_count + 1;
    void *p = place(area, n);
    while (p == nullptr && grow_for(area, n)) p = place(area, n);
    return p;
}

}  // extern "C"

namespace {

// Places a request that has been counted: its data, or null when the area
// has no room for it.
void *place(brp_area *area, uint64_t n) {
    brp_control *ctl = brp_get_storage_ptr(area);
    uint64_t total = ctl->area_size;

    if (ctl->next_elem == nullptr) {
        if (n > total - BRP_FIRST_DATA) return nullptr;
        unsigned char *h = first_header(area);
        write_chunk(h, n, BRP_USED);
        uint64_t rest = total - BRP_FIRST_DATA - n;
        if (rest > BRP_CHUNK_SIZE) {
            unsigned char *f = base(area) + BRP_FIRST_DATA + n;
            write_chunk(f, rest - BRP_CHUNK_SIZE, BRP_FREE);
            ctl->next_elem = f;
        } else {
            ctl->next_elem = h;
        }
        return h + BRP_CHUNK_SIZE;
    }

    if (known_to_fail(area, n)) return nullptr;

    unsigned char *start;
    if (brp_set_is_sign(area, ctl->next_elem)) {
        start = ctl->next_elem;
    } else if (brp_set_is_sign(area, first_header(area))) {
        start = first_header(area);
    } else {
        return nullptr;
    }

    unsigned char *cur = start;
    bool wrapped = false;
    for (;;) {
        brp_chunk *c = chunk_at(cur);
        if (c->status == BRP_FREE && chunk_inside(area, cur)) {
            uint64_t size = c->size;
            if (size >= n) {
                if (size - n > BRP_CHUNK_SIZE) {
                    write_chunk(cur + BRP_CHUNK_SIZE + n, size - n - BRP_CHUNK_SIZE, BRP_FREE);
                    c->size = n;
                }
                brp_set_used(cur);
                ctl->next_elem = brp_find_next_elem(area, cur);
                return cur + BRP_CHUNK_SIZE;
            }
            if (brp_try_concat_next(area, cur)) {
                start = cur;
                wrapped = false;
                if (chunk_at(cur)->size >= n) continue;
            }
        }
        unsigned char *next = brp_find_next_elem(area, cur);
        const bool wraps = next <= cur;
        cur = next;
        if (cur == start) {
            remember_failure(area, n);
            return nullptr;
        }
        // A damaged chain could skip over start, or start could lie off the
        // chain (a sign inside a restored block); never go round twice.
        if (wraps && wrapped) return nullptr;
        wrapped = wrapped || wraps;
        if (wrapped && cur > start) return nullptr;
    }
}

}  // namespace

extern "C" {

void *brp_calloc_1(brp_area *area, int32_t count, int32_t size) {
    int64_t bytes = static_cast<int64_t>(count) * size;
    if (bytes < 0 || bytes > INT32_MAX) return nullptr;  // the caller keeps the product in 32 bits
    void *p = brp_malloc_1(area, static_cast<uint64_t>(bytes));
    if (p != nullptr) brp_zero_mem(p, static_cast<uint64_t>(bytes));
    return p;
}

void brp_free_1(brp_area *area, void *p) {
    unlock_on_exit guard;
    if (p == nullptr) return;
    unsigned char *h = checked_header(area, p);
    if (h != nullptr) {
        forget_exhaustion(area);
        brp_set_free(h);
    }
}

void brp_free_null_1(brp_area *area, void *p) {
    unlock_on_exit guard;
    if (p == nullptr) return;
    unsigned char *h = checked_header(area, p);
    if (h == nullptr) abort();
    brp_zero_mem(p, chunk_at(h)->size);
    forget_exhaustion(area);
    brp_set_free(h);
}

void *brp_realloc_1(brp_area *area, void *p, uint64_t n) {
    if (p == nullptr) return brp_malloc_1(area, n);
    unsigned char *h = checked_header(area, p);
    if (h == nullptr) return nullptr;
    void *q = brp_malloc_1(area, n);
    if (q == nullptr) return nullptr;
    uint64_t old = chunk_at(h)->size;
    brp_mem_cpy(q, p, n < old ? n : old);
    brp_free_1(area, p);
    return q;
}

void *brp_realloc_null_1(brp_area *area, void *p, uint64_t n) {
    if (n > INT32_MAX) return nullptr;
    if (p == nullptr) return brp_calloc_1(area, 1, static_cast<int32_t>(n));
    unsigned char *h = checked_header(area, p);
    if (h == nullptr) return nullptr;
    void *q = brp_calloc_1(area, 1, static_cast<int32_t>(n));
    if (q == nullptr) return nullptr;
    uint64_t old = chunk_at(h)->size;
    brp_mem_cpy(q, p, n < old ? n : old);
    brp_free_null_1(area, p);
    return q;
}

void *brp_get_next_region_info_1(brp_area *area, void *p, void **out_header) {
    unsigned char *first = first_header(area);
    if (p == nullptr) {
        if (brp_set_is_sign(area, first)) {
            *out_header = first;
            return first + BRP_CHUNK_SIZE;
        }
        *out_header = reinterpret_cast<void *>(1);
        return nullptr;
    }
    unsigned char *h = static_cast<unsigned char *>(p) - BRP_CHUNK_SIZE;
    if (static_cast<unsigned char *>(p) < base(area) + BRP_FIRST_DATA || !brp_set_is_sign(area, h)) {
        *out_header = reinterpret_cast<void *>(1);
        return nullptr;
    }
    unsigned char *next = brp_find_next_elem(area, h);
    *out_header = next;
    return next + BRP_CHUNK_SIZE;
}

void brp_return_allocation_picture_1(brp_area *area, char *buf, uint64_t len) {
    if (buf == nullptr || len < 2) return;
    void *hdr = nullptr;
    void *p = brp_get_next_region_info_1(area, nullptr, &hdr);
    if (p == nullptr) {
        printf("Incorrect data\n");
        return;
    }
    unsigned char *first = static_cast<unsigned char *>(hdr);
    uint64_t count = 0;
    for (;;) {
        buf[count++] = chunk_at(static_cast<unsigned char *>(hdr))->status;
        if (count >= len - 2) break;
        p = brp_get_next_region_info_1(area, p, &hdr);
        if (p == nullptr || hdr == first) break;
    }
    buf[count] = '\0';
}

void brp_return_allocation_stdout_1(brp_area *area) {
    void *hdr = nullptr;
    void *p = brp_get_next_region_info_1(area, nullptr, &hdr);
    if (p == nullptr) {
        printf("Incorrect data\n");
        return;
    }
    unsigned char *first = static_cast<unsigned char *>(hdr);
    uint64_t sum = 0, dirty = BRP_CONTROL_SIZE;
    int number = 1;
    for (;;) {
        brp_chunk *c = chunk_at(static_cast<unsigned char *>(hdr));
        uint64_t size = c->size;
        printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number++, c->status,
               static_cast<unsigned long>(size), static_cast<unsigned long>(BRP_CONTROL_SIZE),
               static_cast<unsigned long>(BRP_CHUNK_SIZE));
        sum += size;
        dirty += size + BRP_CHUNK_SIZE;
        p = brp_get_next_region_info_1(area, p, &hdr);
        if (p == nullptr || hdr == first) break;
    }
    printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(sum), static_cast<unsigned long>(dirty));
}

void *brp_get_next_elem_1(brp_area *area) { return brp_get_storage_ptr(area)->next_elem; }

namespace {
uint64_t sum_status(brp_area *area, char status) {
    unsigned char *h = first_header(area);
    uint64_t sum = 0;
    for (;;) {
        if (chunk_at(h)->status == status) sum += chunk_at(h)->size;
        if (brp_is_end_chank(area, h)) break;
        h = base(area) + successor_offset(area, h);
    }
    return sum;
}
}  // namespace

uint64_t brp_get_free_1(brp_area *area) { return sum_status(area, BRP_FREE); }
uint64_t brp_get_inuse_1(brp_area *area) { return sum_status(area, BRP_USED); }

int brp_make_pointers_table_1(brp_area *area, uint64_t n) {
    brp_control *ctl = brp_get_storage_ptr(area);
    if (ctl->pointers_table != nullptr) return 0;
    if (n > INT32_MAX / 8) return 1;
    void *table = brp_calloc_1(area, static_cast<int32_t>(n), 8);
    if (table == nullptr) return 1;
    ctl->pointers_table = static_cast<unsigned char *>(table);
    ctl->pointers_count = n;
    return 0;
}

namespace {
// The slot's address, or null when there is no table, i is out of range, or
// the table does not lie inside the area (a damaged or foreign area).
unsigned char *slot_address(brp_area *area, uint64_t i) {
    const brp_control *ctl = brp_get_storage_ptr(area);
    unsigned char *table = ctl->pointers_table;
    if (table == nullptr || i >= ctl->pointers_count) return nullptr;
    uint64_t total = ctl->area_size;
    if (table < base(area) || table > base(area) + total) return nullptr;
    uint64_t off = static_cast<uint64_t>(table - base(area));
    uint64_t room = total - off;
    if (i >= room / 8) return nullptr;
    return table + 8 * i;
}
}  // namespace

void brp_set_pointer_to_number_1(brp_area *area, uint64_t i, void *p) {
    unsigned char *slot = slot_address(area, i);
    if (slot != nullptr) brp_store_ptr(slot, p);
}

void *brp_get_pointer_with_number_1(brp_area *area, uint64_t i) {
    unsigned char *slot = slot_address(area, i);
    return slot ? brp_load_ptr(slot) : nullptr;
}

uint64_t brp_get_region_size_1(brp_area *area) {
    if (area == nullptr) return 0;
    const brp_control *ctl = brp_get_storage_ptr(area);
    return ctl->magic == BRP_MAGIC ? ctl->area_size : 0;
}

// ---- guarded forms ----

void *brp_malloc(brp_area *area, uint64_t n) {
    return initialised(area, "malloc") ? brp_malloc_1(area, n) : nullptr;
}

void *brp_calloc(brp_area *area, int32_t count, int32_t size) {
    return initialised(area, "calloc") ? brp_calloc_1(area, count, size) : nullptr;
}

void *brp_realloc(brp_area *area, void *p, uint64_t n) {
    return initialised(area, "realloc") ? brp_realloc_1(area, p, n) : nullptr;
}

void brp_free(brp_area *area, void *p) {
    if (initialised(area, "free")) brp_free_1(area, p);
}

void brp_free_null(brp_area *area, void *p) {
    if (initialised(area, "free_null")) brp_free_null_1(area, p);
}

void *brp_realloc_null(brp_area *area, void *p, uint64_t n) {
    return initialised(area, "realloc_null") ? brp_realloc_null_1(area, p, n) : nullptr;
}

char *brp_strdup(brp_area *area, const char *s) {
    uint64_t len = strlen(s);
    if (len + 1 > INT32_MAX) return nullptr;
    char *d = static_cast<char *>(brp_calloc(area, 1, static_cast<int32_t>(len + 1)));
    if (d != nullptr) brp_mem_cpy(d, s, len + 1);
    return d;
}

char *brp_strndup(brp_area *area, const char *s, uint64_t max) {
    uint64_t len = strnlen(s, max);
    if (len + 1 > INT32_MAX) return nullptr;
    char *d = static_cast<char *>(brp_calloc(area, 1, static_cast<int32_t>(len + 1)));
    if (d != nullptr) brp_mem_cpy(d, s, len);
    return d;
}

void *brp_dup(brp_area *area, const void *src, uint64_t n) {
    if (n > INT32_MAX) return nullptr;
    void *d = brp_calloc(area, 1, static_cast<int32_t>(n));
    if (d != nullptr) brp_mem_cpy(d, src, n);
    return d;
}

int brp_make_pointers_table(brp_area *area, uint64_t n) {
    return initialised(area, "brp_make_pointers_table") ? brp_make_pointers_table_1(area, n) : 1;
}

void brp_set_pointer_to_number(brp_area *area, uint64_t i, void *p) {
    if (initialised(area, "brp_set_pointer_to_number")) brp_set_pointer_to_number_1(area, i, p);
}

void *brp_get_pointer_with_number(brp_area *area, uint64_t i) {
    return initialised(area, "brp_get_pointer_with_number") ? brp_get_pointer_with_number_1(area, i) : nullptr;
}

uint64_t brp_get_region_size(brp_area *area) {
    return initialised(area, "brp_get_region_size") ? brp_get_region_size_1(area) : 0;
}

uint64_t brp_get_free(brp_area *area) {
    return initialised(area, "brp_get_free") ? brp_get_free_1(area) : 0;
}

uint64_t brp_get_inuse(brp_area *area) {
    return initialised(area, "brp_get_inuse") ? brp_get_inuse_1(area) : 0;
}

void *brp_get_next_elem(brp_area *area) {
    return initialised(area, "brp_get_next_elem") ? brp_get_next_elem_1(area) : nullptr;
}

void *brp_get_next_region_info(brp_area *area, void *p, void **out_header) {
    return initialised(area, "brp_get_next_region_info") ? brp_get_next_region_info_1(area, p, out_header)
                                                         : nullptr;
}

void brp_return_allocation_picture(brp_area *area, char *buf, uint64_t len) {
    if (initialised(area, "brp_return_allocation_picture")) brp_return_allocation_picture_1(area, buf, len);
}

void brp_return_allocation_stdout(brp_area *area) {
    if (initialised(area, "brp_return_allocation_stdout")) brp_return_allocation_stdout_1(area);
}

}  // extern "C"

uint64_t brp_grown_area_size(uint64_t measured) {
    // Tested before the addition, so that no measured size can wrap it.
    if (measured > BRP_MAX_GROWN_AREA) return 0;
    const uint64_t n = measured + measured / 10;
    return n > BRP_MAX_GROWN_AREA ? 0 : n;
}
