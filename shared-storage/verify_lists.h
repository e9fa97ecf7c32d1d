// Checks of the restored list tables against the list files of the current
// directory: the exclude list set, the black URL map, the params flags of
// func_dict and the RCE pattern chain.
#pragma once

#include <cstddef>

#include "records.h"

// Each check returns only when its file agrees with the table (or the file
// does not exist or cannot be opened); the first disagreement prints its
// numbered message to standard error and ends the process with status 255.
// Besides the `found` word of the maps they look up, they change nothing.

// Every entry of the file-name list `path`, cleaned and reduced as the reader
// does, must be in `set`, and its negative probe "<entry>1______1" must not.
// Leaves the suspicious-file list empty.
void check_file_rev_ordered_set(const char *path, const rev_ordered_set *set);

// Every line of the black URL list, trimmed of all white space, must be a key
// of `map` and its negative probe must not.
void check_file(const char *path, typed_map *map);

// Every line of the params list with check_param.
void check_file_param(const char *path, typed_map *func_dict);

// A line with a function name and a list mask other than 0: the function must
// be in `func_dict`, and its descriptor's params flag must be '0' + mask.
// Other lines pass.
void check_param(const char *line, size_t len, typed_map *func_dict);

// Every non-blank line of the RCE list must hold two bars, and some record of
// the chain from `first` must have its pattern and its log mode.
void check_file_rce(const char *path, const rce_pattern *first);
