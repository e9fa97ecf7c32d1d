// The fill of the global data record: every maker of the rule sources, run
// in a fixed order into the area of one build pass.
#pragma once

#include "brp_alloc.h"
#include "records.h"

// Fills `record` (allocated zero-filled in `area`) from the sources. Every
// maker either completes or ends the process with its own message, so there
// is no failure result. The same sources give the same allocations in the
// same order in every pass.
void fill_params_list_full(const char *rce_file, const char *black_urls_file, const char *params_file,
                           const char *yaml_file, const char *exclude_file, brp_area *area, global_data *record);

// The source names of a rule package, relative to the current directory.
constexpr const char *RCE_PATTERNS_FILE = "rce_patterns_list";
constexpr const char *BLACK_URLS_FILE = "black_urls_list";
constexpr const char *PARAMS_PATTERN_FILE = "params_pattern_list";
constexpr const char *RULES_YAML_FILE = "rules.yaml";
constexpr const char *EXCLUDE_FILES_FILE = "exclude_files_list";

// Address of a slot of the record, for fields whose natural pointer type
// would be misaligned inside the packed record.
inline void *global_slot(global_data *g, size_t offset) { return reinterpret_cast<unsigned char *>(g) + offset; }
