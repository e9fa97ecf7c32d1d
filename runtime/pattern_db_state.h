// The loaded pattern database as the matcher (pattern_db.cpp) sees it after
// the loader (pattern_db_load.cpp) checked every offset the matcher follows.
#pragma once

#include <hs_runtime.h>
#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "pattern_db_records.h"

// One instance per process; `base` null when nothing is loaded.
struct pd_state {
    const unsigned char *base = nullptr;  // read-only private mapping of the whole file
    size_t size = 0;
    int fd = -1;                          // kept open while mapped
    hs_scratch_t *scratch = nullptr;      // fits every database of the scratch list, or null
    uint32_t words = 0;                   // N
    uint32_t first_pcre_id = 0;
    int32_t signature = 0;
    // PCRE table, compiled at load from the entries' texts (heap; null
    // where a text did not compile, which then never confirms).
    pcre **pcre_codes = nullptr;
    uint32_t *pcre_bits = nullptr;
    uint32_t pcre_count = 0;
    // Offsets of the checked function entries, sorted: a pointer handed
    // back by the host is used only when it is one of them.
    uint64_t *entries = nullptr;
    uint32_t entry_count = 0;
    // The nonzero words of every detection entry's mask, made at load (a
    // mask of N words is mostly zero words; a call tests only these). For
    // entries[i], det_first[i] indexes det_masks for its first detection
    // entry, in list order; det_masks[k] covers mask_words[mask_first[k] ..
    // mask_first[k + 1]).
    uint32_t *det_first = nullptr;       // entry_count + 1 values
    uint32_t *mask_first = nullptr;      // detections + 1 values
    uint32_t *mask_word_index = nullptr;  // word of each nonzero mask word
    uint64_t *mask_word_bits = nullptr;   // its bits
};
extern pd_state pd;

// Features of this processor that Hyperscan databases may require.
enum : uint32_t { PD_FEATURE_AVX2 = 1, PD_FEATURE_AVX512 = 2, PD_FEATURE_AVX512VBMI = 4 };
uint32_t vorq_pd_host_features(void);
// True when the database described by `info` (hs_database_info's text) is a
// block-mode database whose required features are all in `host`.
bool vorq_pd_database_fits(const char *info, uint32_t host);

// The record at a checked offset.
inline const unsigned char *pd_at(uint64_t off) { return pd.base + off; }
inline uint64_t pd_u64(uint64_t off) {
    uint64_t v;
    __builtin_memcpy(&v, pd.base + off, 8);
    return v;
}

// Loader internals: map and check `path`, leaving pd loaded (1) or unloaded (0).
int vorq_pd_load_file(const char *path);
void vorq_pd_unload(void);
