// Makers of the name tables of "rules.yaml": "preffix" (function letters),
// "danger" (dangerous-function marks), "groups", "writeloggers" and "signs".
// Each fills its table in a build pass (mode 0) or checks a restored one (mode 1).
#pragma once

#include "brp_alloc.h"
#include "records.h"

// Every maker reads `path` from its first token to the stream end (see
// yaml_walk.h for the open order and the scanner-error message) and returns
// 0, or 1 when check mode meets the first source entry that the restored
// table does not hold as built. Failures print a numbered message and end
// the process with status 255.

// "preffix": each value listed under a key gets the descriptor "<key>s0"
// (the first listing wins). Check: a present function whose descriptor does
// not start with its key's first character is a difference; an absent one is not.
int make_transformators(const char *path, typed_map *func_dict, brp_area *area, int mode);

// "danger": sets the kind character (the 2nd of the descriptor) of every
// listed function already in `func_dict` to 'd'. Check: a present function
// without the mark is a difference. Names not in `func_dict` are ignored.
int make_danger(const char *path, typed_map *func_dict, brp_area *area, int mode);

// "groups": each value listed under a key maps to that key's text (the first
// listing wins). Check: a present name whose text starts with another
// character than its key is a difference.
int make_groups(const char *path, typed_map *groups_map, brp_area *area, int mode);

// "writeloggers": each value maps to the 32-bit value 1. Check: an absent
// name is a difference.
int make_writeloggers(const char *path, typed_map *writeloggers, brp_area *area, int mode);

// "signs": the first value is read with parse_long and stored in the packed
// signed 64-bit field at `signs_slot` (check: compared with it); the walk
// ends there. Without a "signs" key the field is left as it is.
int make_signs(const char *path, void *signs_slot, brp_area *area, int mode);
