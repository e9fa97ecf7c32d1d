// False-positive rule lists: the global list of the "fp_rules" section built
// into the area, the process-wide raw list that the rule walk reads, and the
// check of a restored list against the section and its samples.
#pragma once

#include <cstdint>

#include "brp_alloc.h"
#include "records.h"

#pragma pack(push, 1)
// One "fp_rule" record as read (32 bytes, process heap).
struct fp_raw {
    char *filename;    // heap copy, or null
    int32_t fp_id;     // atoi of "fp_id", 0 when absent
    uint32_t gap;
    char *detection;   // heap copy, or null
    fp_raw *next;
};
static_assert(sizeof(fp_raw) == 32);
#pragma pack(pop)

// The raw list: every walk of make_fp_list appends one entry per record.
extern fp_raw *fp_raw_head;
extern fp_raw *fp_raw_tail;

// Mode 0 builds `list` in `area` and extends the raw list; mode 1 checks the
// restored `list` (and its samples) and extends the raw list. Returns 0;
// every disagreement ends the process with its message.
int make_fp_list(const char *path, fp_rule_list *list, brp_area *area, int mode);
void make_fp_list_prepare_keys(const char *path, fp_rule_list *list, brp_area *area);
int make_fp_list_count(const char *path);
