// Running the patterns of a loaded storage. The loader compiled each of them
// again from its text (a damaged compiled block would make PCRE read
// anywhere); one that did not compile is marked as not compiled and never
// reaches these helpers.
//
// A loaded pattern (vorq_pattern) is compiled once per distinct text and use
// in a load, with its use's anchoring in the compiled form, and runs on
// PCRE's JIT (see vorq_run_pattern). The raw helpers below run a bare
// compiled block on the interpreter (the pattern database's confirmations).
//
// The match and recursion limits keep a pathological pattern from holding a
// PHP process (or its stack) for long; a match that hits them counts as no
// match.
#pragma once

#include <pcre.h>

#include <cstdint>

constexpr unsigned long VORQ_MATCH_LIMIT = 1000000;
constexpr unsigned long VORQ_MATCH_LIMIT_RECURSION = 4000;
constexpr int VORQ_OVECTOR = 30;

inline const pcre_extra *vorq_match_limits() {
    static const pcre_extra limits = {PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION,
                                      nullptr,
                                      VORQ_MATCH_LIMIT,
                                      nullptr,
                                      nullptr,
                                      VORQ_MATCH_LIMIT_RECURSION,
                                      nullptr,
                                      nullptr};
    return &limits;
}

// A bare compiled block matched from the first character: > 0 on a hit.
inline int vorq_run_anchored(const unsigned char *code, const char *subject, int len) {
    int ovector[VORQ_OVECTOR];
    return pcre_exec(reinterpret_cast<const pcre *>(code), vorq_match_limits(), subject, len, 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, VORQ_OVECTOR);
}

// A bare compiled block matched anywhere: > 0 on a hit.
inline int vorq_run_unanchored(const unsigned char *code, const char *subject, int len) {
    int ovector[VORQ_OVECTOR];
    return pcre_exec(reinterpret_cast<const pcre *>(code), vorq_match_limits(), subject, len, 0,
                     PCRE_NO_START_OPTIMIZE, ovector, VORQ_OVECTOR);
}

// One pattern of a loaded storage for one use, shared by every record of
// that load that holds the same text for the same use; the record's code
// field points at it. Owned by the storage's pattern_owner.
struct vorq_pattern {
    pcre *re;          // for the JIT: compiled with PCRE_ANCHORED for matches from the first byte
    pcre_extra *jit;   // pcre_study's block with the JIT code and the limits, or null (interpreted)
    int exec_options;  // what the interpreter's pcre_exec is given (PCRE_NO_START_OPTIMIZE, ...)
    bool studied;      // the JIT compile was tried (at load, or at the first use)
    bool has_first_bytes;      // first_bytes is known (the rule index sets it once per pattern)
    bool hit_last;             // as a confirmation: its last run was a hit (vorq_run_confirmation)
    uint64_t first_bytes[4];   // as a detection: the bytes a match can begin with (rule_index.h)
};

// The JIT compile of `p` (the first use of a pattern loaded for a lazy JIT
// compile; the load itself otherwise): allocates; a pattern the JIT refuses
// stays interpreted. Defined in storage_check.cpp.
void vorq_pattern_study(vorq_pattern *p);

// A loaded pattern against `len` bytes of `subject`, anchored or not as it
// was compiled: > 0 on a hit. The JIT decides every miss; anything else (a
// hit, or the JIT giving up at its match limit or the end of its stack) is
// decided by the interpreter as earlier releases ran it: its match and
// recursion limits, no start-up optimisations. So a match that the
// interpreter gives up on stays a miss, though the JIT (whose limits are not
// the interpreter's) would find it, and the verdicts are those of the
// interpreter alone; on benign input nearly every run is a miss.
inline int vorq_run_pattern(const unsigned char *code, const char *subject, int len) {
    auto *p = reinterpret_cast<vorq_pattern *>(const_cast<unsigned char *>(code));
    if (!p->studied) vorq_pattern_study(p);
    int ovector[VORQ_OVECTOR];
    if (p->jit != nullptr && pcre_exec(p->re, p->jit, subject, len, 0, 0, ovector, VORQ_OVECTOR) == PCRE_ERROR_NOMATCH)
        return PCRE_ERROR_NOMATCH;
    return pcre_exec(p->re, vorq_match_limits(), subject, len, 0, p->exec_options, ovector, VORQ_OVECTOR);
}

// A loaded pattern as a pattern database's confirmation, which runs only
// where Hyperscan's prefilter matched and so mostly hits: decided as
// vorq_run_pattern decides (the JIT only ever decides a miss, the
// interpreter every hit), but after a hit the next run goes straight to the
// interpreter, which would decide a hit anyway, instead of running the JIT
// first for nothing; after the interpreter's miss the JIT comes first
// again. The verdict does not depend on which way a run takes.
inline int vorq_run_confirmation(vorq_pattern *p, const char *subject, int len) {
    if (!p->studied) vorq_pattern_study(p);
    int ovector[VORQ_OVECTOR];
    if (p->jit != nullptr && !p->hit_last &&
        pcre_exec(p->re, p->jit, subject, len, 0, 0, ovector, VORQ_OVECTOR) == PCRE_ERROR_NOMATCH)
        return PCRE_ERROR_NOMATCH;
    const int rc = pcre_exec(p->re, vorq_match_limits(), subject, len, 0, p->exec_options, ovector, VORQ_OVECTOR);
    p->hit_last = rc > 0;
    return rc;
}
