// Running the patterns of a loaded storage. Each of them is compiled again
// from its text (a damaged compiled block would make PCRE read anywhere),
// never from the stored block; one that does not compile never matches.
//
// A loaded pattern (vorq_pattern) is one per distinct text and use in a
// load, compiled with its use's anchoring in the compiled form on its first
// use and run on PCRE's JIT (see vorq_run_pattern). Each pattern field of
// the storage points at a vorq_pattern_ref made at load, which finds the
// load's pattern of its text on its own first use. A load used to compile
// thousands of long texts that most workers never run (a fifth of a load
// at 10,000 rules), then to read every text whole to find the equal ones
// (a sixth): both now wait for a pattern's first use, once per pattern. The raw helpers below run a bare
// compiled block on the interpreter (the pattern database's confirmations).
//
// A pattern run over a call's parameters (vorq_param_pattern_hits in
// params.cpp) also keeps a byte filter made from PCRE's knowledge of it,
// which passes over a text no match can be found in, and its answers for
// the current parameters, which serve every later rule of the walk that
// tests them with the same text; the load's memo (vorq_param_memo below)
// keeps its answers by parameter text for the later calls.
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

// One pattern of a loaded storage for one use, shared by every field of
// that load that holds the same text for the same use; made on the first
// use of one of them. Owned by the storage's pattern_owner.
struct vorq_pattern {
    pcre *re;          // null until compiled, and when the text does not compile;
                       // for the JIT: compiled with PCRE_ANCHORED for matches from the first byte
    pcre_extra *jit;   // pcre_study's block with the JIT code and the limits, or null (interpreted)
    const char *text;  // the checked text in the storage's area, which outlives the pattern
    uint32_t len;      // its bytes before the NUL
    int exec_options;  // what the interpreter's pcre_exec is given (PCRE_NO_START_OPTIMIZE, ...)
    bool anchored;     // matched from the first byte
    bool for_jit;      // compiled for the JIT (the setting of the load that made it)
    bool compiled;     // the compile was tried (at load, or at the first use)
    bool studied;      // the JIT compile was tried (at load, or at the first use)
    bool has_first_bytes;      // first_bytes is known (the rule index sets it once per pattern)
    bool hit_last;             // as a confirmation: its last run was a hit (vorq_run_confirmation)
    uint64_t first_bytes[4];   // as a detection: the bytes a match can begin with (rule_index.h)
    // As a parameter test: what every match must have, from PCRE's own
    // knowledge of the compiled pattern (vorq_pattern_filter_init), so that
    // a text no match can be found in is passed over without running PCRE.
    uint8_t filter;              // VORQ_FILTER_*
    bool filter_has_first;       // filter_first holds the bytes a match can begin with
    bool filter_has_required;    // a match holds filter_required[0] or [1]
    bool filter_uses_bytes;      // a test needs the set of bytes present in the text
    unsigned char filter_required[2];  // the required character in both cases
    uint32_t filter_min_len;     // no match is shorter
    uint64_t filter_first[4];    // one bit per byte
    // Its answers over the current call's parameters, for the later rules
    // that test them with the same pattern: bit i of answers_known says
    // parameter i was tried, the same bit of answers_hit that it matched.
    // They hold while the parameter table stays in the state answers_of
    // (params.cpp: any parameter added or cleared changes it; 0, a fresh
    // pattern's, is no state).
    uint64_t answers_of;
    uint16_t answers_known;
    uint16_t answers_hit;
    // Its answer as a detection over the queue buffer of the walk under way
    // (check_chain.cpp): valid while detection_round is that walk's round.
    uint64_t detection_round;
    bool detection_hit;
    // As a parameter test: its number among the load's parameter tests
    // (VORQ_NO_NUMBER until the first parameter-test field that uses it is
    // first used), its bit in the memo's sets.
    uint32_t number;
};

constexpr uint32_t VORQ_NO_NUMBER = ~uint32_t{0};

// The hash by which both engines' memos of parameter texts pick a set,
// from `h` (the caller's seed): eight bytes a step, each mixed in by a
// multiply and a shift. Only a set is picked by it; a text is always found
// by comparing it whole, so a text of an attacker's making can at most
// evict another from its set.
inline uint64_t vorq_memo_hash(uint64_t h, const char *text, uint32_t len) {
    constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, text + i, 8);
        h = (h ^ w) * K;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    if (len > i) __builtin_memcpy(&tail, text + i, len - i);
    h = (h ^ tail) * K;
    return h ^ (h >> 32);
}
constexpr uint64_t VORQ_MEMO_SEED = 0x9E3779B97F4A7C15ull;

// The memo of parameter tests of one load, by parameter text: a worker sees
// the same texts again and again (include paths, preg_replace's patterns and
// replacements), and each of them is tested by the same hundreds of patterns
// at each call. A slot holds one text whole (the hash of the text only picks
// the set, a text is found by full comparison, so a text never gets another
// text's answers) and, per pattern number, whether that pattern was tried
// on it and whether it matched. The answer of a pattern is decided by the
// pattern and the text alone (vorq_run_ready: the same limits at every run),
// so a remembered answer is the answer a run would give. Longer texts and
// patterns numbered VORQ_MEMO_PATTERNS and beyond are not remembered: they
// run. Made with the load's patterns (one allocation, zeroed: a zero slot is
// the empty text with nothing tried) and released with them, so a reload
// never answers from the old load's patterns. Read and filled by params.cpp.
constexpr uint32_t VORQ_MEMO_TEXT = 184;        // the longest text a slot holds
constexpr uint32_t VORQ_MEMO_PATTERNS = 1280;   // pattern numbers a slot holds answers for
constexpr uint32_t VORQ_MEMO_WORDS = VORQ_MEMO_PATTERNS / 64;
constexpr uint32_t VORQ_MEMO_SETS = 1024;       // of two slots: two common texts that meet in a set both stay

struct vorq_param_memo_slot {
    uint64_t tried[VORQ_MEMO_WORDS];    // bit n: pattern n was run on the text
    uint64_t matched[VORQ_MEMO_WORDS];  // bit n: and matched it
    uint32_t len;                       // the text's bytes
    uint32_t used;                      // the memo's clock when the text was last looked up
    char text[VORQ_MEMO_TEXT];
};
static_assert(sizeof(vorq_param_memo_slot) == 512, "a slot is eight cache lines");

struct vorq_param_memo {
    uint64_t id;     // unique in the process: what params.cpp found in one memo is never taken for another's
    uint32_t clock;  // counts lookups; the slot of a set looked up longer ago is given up first
    vorq_param_memo_slot slots[2 * VORQ_MEMO_SETS];
};

// vorq_pattern::filter
constexpr uint8_t VORQ_FILTER_UNKNOWN = 0;  // not worked out yet: the pattern was not run as a parameter test
constexpr uint8_t VORQ_FILTER_NONE = 1;     // always run PCRE
constexpr uint8_t VORQ_FILTER_ON = 2;       // the filter fields hold

// The patterns of one load by text and use: open addressing over a fixed
// power-of-two table made at load with room for twice the load's pattern
// fields, so that it never fills and a lookup never allocates.
struct vorq_pattern_index {
    vorq_pattern **slots;  // null: free; the patterns are owned here
    size_t mask;           // slots - 1
    uint32_t numbered;     // parameter-test patterns numbered so far (the next number)
    uint32_t number_limit; // the load's parameter-test fields: no more patterns can be numbered
    vorq_param_memo *memo; // the load's memo of parameter tests, or null; owned here
};

// One pattern field of a loaded storage: the field's code slot points at it
// (its size slot holds 0: there is no stored block). Made at load, with the
// storage's pattern_owner.
struct vorq_pattern_ref {
    const char *text;           // the checked text in the storage's area
    uint32_t len;               // its bytes before the NUL
    // Its pattern's number (vorq_pattern::number) once the pattern is
    // found, so that a test the memo answers reads the refs, which lie in
    // walk order, and not the pattern.
    uint32_t number;
    bool anchored;              // matched from the first byte
    bool for_jit;               // the setting of the load that made it
    bool param_test;            // the field is a test of the call's parameters (numbered for the memo)
    vorq_pattern *pattern;      // the load's pattern of that text and use; null until the first use
    vorq_pattern_index *index;  // where it is found or entered
};

// The pattern of `ref` found in its index, or made and entered there: its
// first use. Sets ref->pattern; null without memory (tried again next
// time). Defined in storage_check.cpp.
vorq_pattern *vorq_pattern_find(vorq_pattern_ref *ref);

// The pattern of a loaded storage's code slot value `code`, null without
// memory.
inline vorq_pattern *vorq_pattern_of(const unsigned char *code) {
    auto *ref = reinterpret_cast<vorq_pattern_ref *>(const_cast<unsigned char *>(code));
    return ref->pattern != nullptr ? ref->pattern : vorq_pattern_find(ref);
}

// The compile of `p` from its text, once (its first use, or the load when
// the load compiles everything): allocates; true when p->re is set. A text
// that does not compile leaves it null for good. Defined in storage_check.cpp.
bool vorq_pattern_compile(vorq_pattern *p);

// The JIT compile of `p` (the first use of a pattern loaded for a lazy JIT
// compile; the load itself otherwise): allocates; a pattern the JIT refuses
// stays interpreted. Defined in storage_check.cpp.
void vorq_pattern_study(vorq_pattern *p);

// True when `text` may hold a backtracking verb or a callout, whose
// patterns get neither start-up optimisations nor a byte filter. Defined in
// storage_check.cpp.
bool vorq_pattern_needs_no_start_optimize(const char *text);

// The filter of a compiled pattern (p->re set), worked out on its first run
// as a parameter test: the bytes a match can begin with (the study's table,
// or a fixed first character in both cases), the character every match
// holds (in both cases: PCRE reports one case of a caseless one) and the
// shortest match. A pattern with a backtracking verb or a callout gets no
// filter, as it gets no start-up optimisation. Allocates (a study) when the
// pattern has no JIT study of its own. Defined in pattern_filter.cpp.
void vorq_pattern_filter_init(vorq_pattern *p);

inline bool vorq_byte_in(const uint64_t *set, unsigned char c) { return (set[c >> 6] >> (c & 63)) & 1; }

// False only when no match of `p` can be found in `len` bytes of `s`:
// shorter than the shortest match, no byte a match can begin with (at the
// first byte, for a pattern matched from there), the required character
// missing. `present` is the set of bytes of the text, or null when there is
// none (then only what needs no set is tested); it is looked at only when
// p->filter_uses_bytes.
inline bool vorq_pattern_may_match(const vorq_pattern *p, const char *s, uint32_t len, const uint64_t *present) {
    if (p->filter != VORQ_FILTER_ON) return true;
    if (len < p->filter_min_len) return false;
    if (p->anchored && p->filter_has_first &&
        (len == 0 || !vorq_byte_in(p->filter_first, static_cast<unsigned char>(s[0]))))
        return false;
    if (present == nullptr) return true;
    if (p->filter_has_required && !vorq_byte_in(present, p->filter_required[0]) &&
        !vorq_byte_in(present, p->filter_required[1]))
        return false;
    if (!p->anchored && p->filter_has_first &&
        ((p->filter_first[0] & present[0]) | (p->filter_first[1] & present[1]) | (p->filter_first[2] & present[2]) |
         (p->filter_first[3] & present[3])) == 0)
        return false;
    return true;
}

// `p` compiled and studied for its use, or false when it does not compile
// (it never matches) or there is no memory for it (tried again next time).
inline bool vorq_pattern_ready(vorq_pattern *p) {
    if (p == nullptr || (p->re == nullptr && (p->compiled || !vorq_pattern_compile(p)))) return false;
    if (!p->studied) vorq_pattern_study(p);
    return true;
}

// A compiled loaded pattern (vorq_pattern_ready) against `len` bytes of
// `subject`, anchored or not as it was compiled: > 0 on a hit. The JIT
// decides every miss; anything else (a hit, or the JIT giving up at its
// match limit or the end of its stack) is decided by the interpreter as
// earlier releases ran it: its match and recursion limits, no start-up
// optimisations. So a match that the interpreter gives up on stays a miss,
// though the JIT (whose limits are not the interpreter's) would find it,
// and the verdicts are those of the interpreter alone; on benign input
// nearly every run is a miss.
inline int vorq_run_ready(const vorq_pattern *p, const char *subject, int len) {
    int ovector[VORQ_OVECTOR];
    if (p->jit != nullptr && pcre_exec(p->re, p->jit, subject, len, 0, 0, ovector, VORQ_OVECTOR) == PCRE_ERROR_NOMATCH)
        return PCRE_ERROR_NOMATCH;
    return pcre_exec(p->re, vorq_match_limits(), subject, len, 0, p->exec_options, ovector, VORQ_OVECTOR);
}

// A loaded pattern against `len` bytes of `subject` (vorq_run_ready).
inline int vorq_run_pattern(const unsigned char *code, const char *subject, int len) {
    vorq_pattern *p = vorq_pattern_of(code);
    if (!vorq_pattern_ready(p)) return PCRE_ERROR_NOMATCH;
    return vorq_run_ready(p, subject, len);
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
