// Running the patterns of a loaded storage. The loader compiled each of them
// again from its text (a damaged compiled block would make PCRE read
// anywhere); one that did not compile is marked as not compiled and never
// reaches these helpers.
//
// Matching runs without study data: the stored study blocks carry none (their
// data pointer was an address of the building process), and start-up
// optimisations are off anyway. The match and recursion limits keep a
// pathological pattern from holding a PHP process (or its stack) for long; a
// match that hits them counts as no match.
#pragma once

#include <pcre.h>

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

// Match from the first character (detections, RCE and false-positive
// patterns): > 0 on a hit.
inline int vorq_run_anchored(const unsigned char *code, const char *subject, int len) {
    int ovector[VORQ_OVECTOR];
    return pcre_exec(reinterpret_cast<const pcre *>(code), vorq_match_limits(), subject, len, 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, VORQ_OVECTOR);
}

// Match anywhere (secondary tests of a rule): > 0 on a hit.
inline int vorq_run_unanchored(const unsigned char *code, const char *subject, int len) {
    int ovector[VORQ_OVECTOR];
    return pcre_exec(reinterpret_cast<const pcre *>(code), vorq_match_limits(), subject, len, 0,
                     PCRE_NO_START_OPTIMIZE, ovector, VORQ_OVECTOR);
}
