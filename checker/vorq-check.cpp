// vorq-check: the rule authors' tool. "test" plays a package's test cases
// through both engines and reports every verdict that differs from the
// expected one; "explain" shows, rule by rule, why the chain judged a call
// as it did; "replay" judges recorded calls again with a new package, and
// "profile" ranks its rules by the time they took on those calls. It uses
// the run-time library through include/vorq.h only.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cases.h"
#include "engines.h"
#include "replay.h"
#include "vorq.h"

namespace {

using namespace check;

// Gives back the exit status 2 so that a command can end with `return usage()`. The same status
// stands for a package that could not be read or built, which leaves 1 to mean failed test cases.
int usage() {
    std::fprintf(stderr,
                 "usage: vorq-check test PACKAGE_DIR\n"
                 "       vorq-check explain PACKAGE_DIR CASE_NAME\n"
                 "       vorq-check explain PACKAGE_DIR --function NAME [--param TEXT]... [--script PATH]\n"
                 "                          [--min-level N] [--group N]\n"
                 "       vorq-check replay PACKAGE_DIR LOGFILE...\n"
                 "       vorq-check profile PACKAGE_DIR LOGFILE...\n");
    return 2;
}

// The result is handed to build_and_load by every command. The /proc link is tried first; argv0 is
// the fallback, and it may be a bare or relative name.
std::string self_path(const char *argv0) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the length must come from its return value. Both an
    // error (-1) and an empty answer (0) fall through to argv0.
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return argv0;
}

// A text for the output: printable bytes as they are, others escaped, long
// ones shortened in the middle.
std::string show(const std::string &s, size_t max = 160) {
    // The cut is made before escaping, so `max` counts input bytes and the output can be longer.
    // With max 160, a text of 200 bytes keeps its first 80 and last 80 around the dots.
    std::string t = s.size() > max ? s.substr(0, max / 2) + "..." + s.substr(s.size() - max / 2) : s;
    std::string out;
    // The loop variable must be unsigned: as a signed char a byte such as 0xe9 would be negative,
    // fail the range tests as a wrong value and print as ffffffe9 instead of e9.
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return "\"" + out + "\"";
}

// Gives the call as `name("a", "b")`, each parameter held to 60 bytes before escaping. The text
// labels both the difference lines of "test" and the headings of "explain".
std::string call_text(const call_case &k) {
    std::string s = k.function + "(";
    for (size_t i = 0; i < k.params.size(); ++i) s += (i ? ", " : "") + show(k.params[i], 60);
    return s + ")";
}

// ------------------------------------------------------------------------
// test
// ------------------------------------------------------------------------

// Compares one verdict; adds a difference line when it differs.
void compare(const std::string &where, const char *engine_name, const verdict &want, const vorq_check_result &got,
             std::vector<std::string> &diffs) {
    const verdict v = verdict_of(got);
    // Two "none" verdicts are equal whatever their other fields hold. Otherwise the rule and the
    // action must both agree: the right rule with another action is still a difference.
    if (v.none == want.none && (v.none || (v.rule_id == want.rule_id && v.action == want.action))) return;
    diffs.push_back(where + ", " + engine_name + ": expected " + want.text() + ", got " + v.text());
}

// A verdict of none carries no rule to look up, so it is ruled out before its rule_id is searched
// for.
bool in_left_out(const built_package &b, const verdict &v) { return !v.none && b.left_out.count(v.rule_id) != 0; }

// One case's plays by both engines; prints its line and returns whether it passed.
bool report_case(const test_case &c, const built_package &b, const played &s, const played &d) {
    // Only `diffs` decides whether the case passes; `notes` are printed but never fail it.
    std::vector<std::string> diffs, notes;
    if (c.request_expect.given) compare("request start", "storage", c.request_expect.storage, s.request, diffs);
    // All calls are compared even after one differs, so a single run shows every wrong verdict of
    // the storage. Entry i of s.calls has to be the result of call i.
    for (size_t i = 0; i < c.calls.size(); ++i)
        compare("call " + std::to_string(i + 1) + " " + call_text(c.calls[i]), "storage", c.calls[i].expect.storage,
                s.calls[i], diffs);
    // Without a loaded database, `d` is an empty play with no entry per call, so nothing of it may
    // be read outside this block.
    if (b.have_database) {
        // A rule the database does not hold is checked with the storage
        // only; from its verdict on the two queues may differ (its letter
        // mark), so the rest of the request is the storage's alone.
        bool storage_only = false;
        if (c.request_expect.given) {
            if (in_left_out(b, c.request_expect.database) || in_left_out(b, c.request_expect.storage)) {
                notes.push_back("rule " + std::to_string(c.request_expect.storage.rule_id) +
                                " is not in the pattern database: the request start is checked with the storage only");
            } else {
                compare("request start", "database", c.request_expect.database, d.request, diffs);
            }
        }
        // Ends at the first call whose expected rule is left out. With three calls where the
        // second expects such a rule, call 1 is compared, the note speaks of call 2 and the calls
        // after it, and call 3 is never compared with the database.
        for (size_t i = 0; i < c.calls.size() && !storage_only; ++i) {
            const expectation &x = c.calls[i].expect;
            // One side naming a left-out rule is enough, since the case may expect different
            // verdicts from the two engines. The note below names the storage's rule when both
            // qualify.
            if (in_left_out(b, x.storage) || in_left_out(b, x.database)) {
                notes.push_back("rule " + std::to_string(in_left_out(b, x.storage) ? x.storage.rule_id : x.database.rule_id) +
                                " is not in the pattern database: call " + std::to_string(i + 1) +
                                (i + 1 < c.calls.size() ? " and the calls after it are" : " is") +
                                " checked with the storage only");
                storage_only = true;
                continue;
            }
            compare("call " + std::to_string(i + 1) + " " + call_text(c.calls[i]), "database", x.database, d.calls[i],
                    diffs);
        }
    }
    std::printf("%s %s (%s)\n", diffs.empty() ? "ok  " : "FAIL", c.name.c_str(), c.file.c_str());
    for (const std::string &d : diffs) std::printf("    %s\n", d.c_str());
    for (const std::string &n : notes) std::printf("    note: %s\n", n.c_str());
    return diffs.empty();
}

// Reads the cases before building, so a bad case file ends the run without a build. Returns 2 when
// cases or package cannot be had, 1 when at least one case failed, and 0 when all passed.
int cmd_test(const std::string &dir, const std::string &self) {
    std::vector<test_case> cases;
    std::string error;
    if (!read_package_cases(dir, cases, error)) {
        std::fprintf(stderr, "vorq-check: %s\n", error.c_str());
        return 2;
    }
    built_package b;
    if (!build_and_load(dir, self, b, error)) {
        std::fprintf(stderr, "vorq-check: %s\n", error.c_str());
        // release also runs after a failed build, here and in the other commands, so it has to
        // cope with a package that was only partly set up.
        release(b);
        return 2;
    }
    // by_database has its full size from the start, so the report loop can pass element i even
    // when no database was loaded. by_storage grows in the order of `cases`, which keeps the
    // indexes of all three in step.
    std::vector<played> by_storage, by_database(cases.size());
    for (const test_case &c : cases) by_storage.push_back(play(c, storage_engine));
    // The database is loaded only after every case has been played by the storage engine;
    // explain_case keeps the same order.
    if (load_database(b))
        for (size_t i = 0; i < cases.size(); ++i) by_database[i] = play(cases[i], database_engine);
    if (!b.have_database) std::printf("note: %s\n", b.database_note.c_str());
    for (long long id : b.left_out)
        std::printf("note: make-patterndb leaves rule %lld out: its cases are checked with the storage only\n", id);
    int failed = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        if (!report_case(cases[i], b, by_storage[i], by_database[i])) ++failed;
    // `failed` grows at most once per case, so the unsigned subtraction cannot wrap: 5 cases with
    // 2 failures print 3 ok.
    std::printf("%zu cases: %zu ok, %d failed\n", cases.size(), cases.size() - failed, failed);
    release(b);
    return failed ? 1 : 0;
}

// ------------------------------------------------------------------------
// explain
// ------------------------------------------------------------------------

const char *check_name(uint32_t check) {
    // The words in brackets describe the failed state, because step_line uses these names only
    // after "precheck failed" or "secondary test failed". Reusing them for a passed check would
    // reverse their sense.
    switch (check) {
    case VORQ_CHECK_SCRIPT_EXT: return "script_ext (the current script's name)";
    case VORQ_CHECK_PARAMS_EXT: return "check_ext (no parameter ends with it)";
    case VORQ_CHECK_FUNCTION_NAME: return "funcname (the function is not one of the rule's)";
    case VORQ_CHECK_DANGER_FILES: return "danger_files (no parameter is in the list)";
    case VORQ_CHECK_TARGET: return "target (the exclude-file targets)";
    case VORQ_CHECK_INCLUSION: return "check_block (no parameter is a marked file)";
    case VORQ_CHECK_EXCLUDE_LIST: return "the exclude list";
    case VORQ_CHECK_MAIL: return "check_mail (the call sends no mail)";
    case VORQ_CHECK_BUF: return "check_buf (no parameter matches)";
    case VORQ_CHECK_FILE_OP_NAME: return "file_op_name (the first parameter does not match)";
    case VORQ_CHECK_FILE_OP_CONTENT: return "file_op_content (the second parameter does not match)";
    default: return "an unnamed check";
    }
}

std::string step_line(const vorq_trace_step *s) {
    char head[160];
    // A group rule begins like "rule 7 (group 3, level 5): ". The buffer holds only this short
    // head; the texts of unbounded length go into `why`, a string that is never cut by snprintf.
    std::snprintf(head, sizeof head, "rule %lld (%s %u, level %d): ", static_cast<long long>(s->rule_id),
                  s->origin == VORQ_TRACE_FROM_SCRIPT ? "per-script," : "group", s->group_id, s->level);
    std::string why;
    // The length comes from text_len, so zero bytes inside the queue are kept and shown escaped. A
    // null text becomes an empty one, as a string must not be built from a null pointer.
    const std::string text = show(std::string(s->text ? s->text : "", s->text ? static_cast<size_t>(s->text_len) : 0));
    switch (s->outcome) {
    case VORQ_TRACE_GROUP_DISABLED: why = "group disabled for this call"; break;
    case VORQ_TRACE_LEVEL_BELOW: why = "level below the minimum " + std::to_string(s->min_level); break;
    case VORQ_TRACE_REQUEST_INIT: why = "request-init rule, not tried at call time"; break;
    case VORQ_TRACE_INDEX_SKIPPED: why = "skipped by the index: its detection cannot begin with the queue's first byte (queue " + text + ")"; break;
    case VORQ_TRACE_DETECTION_UNUSABLE: why = "detection did not compile: it never fires"; break;
    case VORQ_TRACE_WHITELISTED: why = "whitelisted for this script"; break;
    case VORQ_TRACE_NO_MATCH: why = "detection did not match the queue " + text; break;
    case VORQ_TRACE_PRECHECK_FAILED: why = std::string("precheck failed: ") + check_name(s->check); break;
    case VORQ_TRACE_SECONDARY_FAILED: why = std::string("secondary test failed: ") + check_name(s->check); break;
    case VORQ_TRACE_FALSE_POSITIVE:
        // Any list number other than 1 is reported as the global list. The detection is added only
        // when the step carries one.
        why = std::string("false-positive entry matched: ") + (s->fp_list == 1 ? "the rule's own list" : "the global list") +
              ", entry " + std::to_string(s->fp_index) +
              (s->fp_detection ? " (detection " + show(s->fp_detection) + ")" : "");
        break;
    case VORQ_TRACE_FIRED: why = "FIRED on the queue " + text; break;
    default: why = "outcome " + std::to_string(s->outcome); break;
    }
    // These two additions are independent of the outcome, so they can follow any of the texts
    // chosen above.
    if (s->origin == VORQ_TRACE_FROM_SCRIPT && s->script) why += " [rule file of " + show(s->script) + "]";
    if (s->upper_cased) why += " (turned the queue's first letter to upper case)";
    return std::string(head) + why;
}

// `user` is the vector for one call that explain_case passed to play. The step becomes text at
// once, so nothing kept here points into the library's data after the callback returns.
void collect_step(const vorq_trace_step *s, void *user) {
    static_cast<std::vector<std::string> *>(user)->push_back(step_line(s));
}

// The pattern database's steps of one call, copied out of its callback.
struct pd_step {
    // `kind` tells which fields matter: print_pd_steps reads scan and param for a scan step, and
    // the outcome, clearing, level and rule fields for an entry step.
    uint32_t kind, scan, outcome, clearing;
    int32_t param, cleared_bit, level, group_id;
    int64_t rule_id;
    // Bit numbers in ascending order. `state` is copied for every step; the other five lists stay
    // empty unless the step is an entry.
    std::vector<unsigned> state, mask, missing, pending, confirmed, refused;
};

// Turns a bit set of 64-bit words into bit numbers: the words 0x5 and 0x2 give 0, 2 and 65. Each
// round takes the lowest set bit and then clears it with x & (x - 1); the test for zero also
// matters because __builtin_ctzll is undefined for 0.
std::vector<unsigned> bit_list(const uint64_t *words, uint32_t n) {
    std::vector<unsigned> out;
    if (words == nullptr) return out;
    for (uint32_t w = 0; w < n; ++w)
        for (uint64_t x = words[w]; x != 0; x &= x - 1) out.push_back(64 * w + static_cast<unsigned>(__builtin_ctzll(x)));
    return out;
}

void collect_pd_step(const vorq_pd_trace_step *s, void *user) {
    // The values are matched to the fields of pd_step by position. Swapping two fields of the same
    // type there would still compile and would mix up the values, so both orders must change
    // together.
    pd_step t{s->kind, s->scan, s->outcome, s->clearing, s->param, s->cleared_bit, s->level, s->group_id, s->rule_id,
              bit_list(s->state, s->words), {}, {}, {}, {}, {}};
    if (s->kind == VORQ_PD_STEP_ENTRY) {
        t.mask = bit_list(s->mask, s->words);
        t.missing = bit_list(s->missing, s->words);
        t.pending = bit_list(s->pending, s->words);
        t.confirmed = bit_list(s->confirmed, s->words);
        t.refused = bit_list(s->refused, s->words);
    }
    static_cast<std::vector<pd_step> *>(user)->push_back(std::move(t));
}

// What make-patterndb said each bit of the package's database tests (the
// database itself does not keep it); the fixed bits of word 0 have no name.
const std::map<unsigned, std::string> *bit_names = nullptr;

// "65 67", or "none"; with `named`, each bit that has a name is followed by
// it: "65 [queue: ^e]".
std::string bits_text(const std::vector<unsigned> &b, bool named = false) {
    if (b.empty()) return "none";
    std::string out;
    for (unsigned x : b) {
        if (!out.empty()) out += ' ';
        out += std::to_string(x);
        // Names appear only when asked for and once explain_case has set the map; a bit without a
        // name is printed as its bare number.
        if (!named || bit_names == nullptr) continue;
        const auto it = bit_names->find(x);
        if (it != bit_names->end()) out += " [" + it->second + "]";
    }
    return out;
}

// The bits of `b` that `a` lacks.
std::vector<unsigned> bits_minus(const std::vector<unsigned> &a, const std::vector<unsigned> &b) {
    // Keeps the members of `a` that are not in `b`, in the order of `a`: {1, 2, 5} with {2} gives
    // {1, 5}. Callers depend on the argument order to tell set bits from cleared ones.
    std::vector<unsigned> out;
    for (unsigned x : a)
        if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
    return out;
}

std::string scan_name(const pd_step &s) {
    switch (s.scan) {
    case VORQ_PD_SCAN_INITIAL: return "initial state";
    case VORQ_PD_SCAN_QUEUE: return "queue";
    case VORQ_PD_SCAN_PARAMS: return "parameter " + std::to_string(s.param);
    case VORQ_PD_SCAN_SCRIPT: return "script name";
    case VORQ_PD_SCAN_PARAM0: return "parameter 0 (its own database)";
    case VORQ_PD_SCAN_PARAM1: return "parameter 1 (its own database)";
    case VORQ_PD_SCAN_EXCLUDE: return "exclude list";
    case VORQ_PD_SCAN_DOMAIN: return "domain blacklist";
    case VORQ_PD_SCAN_MARKS: return "prechecks (mail, read mode, marked files, exclude check)";
    default: return "scan " + std::to_string(s.scan);
    }
}

std::string entry_head(const pd_step &s) {
    // A clearing entry is identified by the bit it clears; rule, group and level are shown for
    // detection entries only.
    if (s.clearing) return "clearing entry of bit " + std::to_string(s.cleared_bit);
    return "rule " + std::to_string(s.rule_id) + " (group " + std::to_string(s.group_id) + ", level " +
           std::to_string(s.level) + ")";
}

// What the PCRE confirmations of an entry's bits answered.
std::string pcre_text(const pd_step &s) {
    // Each part starts with "; " because entry_line appends the result right after the mask bits,
    // inside the same brackets. Empty lists add nothing.
    std::string out;
    if (!s.confirmed.empty()) out += "; PCRE confirmed bits " + bits_text(s.confirmed);
    if (!s.refused.empty()) out += "; PCRE refused bits " + bits_text(s.refused);
    if (!s.pending.empty()) out += "; bits " + bits_text(s.pending) + " await a PCRE confirmation that did not run";
    return out;
}

std::string entry_line(const pd_step &s) {
    std::string why;
    switch (s.outcome) {
    case VORQ_PD_ENTRY_FIRED: why = "FIRED"; break;
    case VORQ_PD_ENTRY_CLEARED: why = "mask set: cleared its bit"; break;
    case VORQ_PD_ENTRY_GROUP_DISABLED: why = "group disabled for this call"; break;
    case VORQ_PD_ENTRY_LEVEL_BELOW: why = "level below the minimum"; break;
    case VORQ_PD_ENTRY_WHITELISTED: why = "mask set, whitelisted for this script"; break;
    // An untested entry and one that was tested and lacked bits both list what is missing, but the
    // wording keeps them apart.
    case VORQ_PD_ENTRY_UNTESTED: why = "not tested, missing bits " + bits_text(s.missing, true); break;
    default: why = "missing bits " + bits_text(s.missing, true); break;
    }
    return entry_head(s) + ": " + why + " (mask bits " + bits_text(s.mask) + pcre_text(s) + ")";
}

// The database's side of one call: each scan's bits, the clearing entries
// and the entries that had their whole mask, then the entry that fired or,
// when none did, the detection entries with the fewest missing bits.
void print_pd_steps(const std::vector<pd_step> &steps, int32_t min_level) {
    // `before` and `fired` point into `steps`, which stays unchanged here. The loop must go on
    // taking its elements by reference, or these pointers would refer to a dead copy.
    const std::vector<unsigned> *before = nullptr;
    const pd_step *fired = nullptr;
    // SIZE_MAX means that no detection entry lacking bits has been seen, which is tested after the
    // loop.
    size_t fewest = SIZE_MAX;
    for (const pd_step &s : steps) {
        if (s.kind == VORQ_PD_STEP_SCAN) {
            if (before == nullptr)
                std::printf("  database: %s: bits %s\n", scan_name(s).c_str(), bits_text(s.state).c_str());
            else {
                // Each scan is shown as its change from the previous one: going from bits 0 65 to
                // bits 0 67 prints "set 67" and "cleared 65".
                const std::vector<unsigned> set = bits_minus(s.state, *before), cleared = bits_minus(*before, s.state);
                std::printf("  database: scan %s: set %s%s\n", scan_name(s).c_str(), bits_text(set, true).c_str(),
                            cleared.empty() ? "" : (", cleared " + bits_text(cleared)).c_str());
            }
            before = &s.state;
            continue;
        }
        // The fired entry is only remembered here and printed after the loop, so it comes last,
        // below all the scans.
        if (s.outcome == VORQ_PD_ENTRY_FIRED) fired = &s;
        if (s.outcome == VORQ_PD_ENTRY_CLEARED || s.outcome == VORQ_PD_ENTRY_GROUP_DISABLED ||
            s.outcome == VORQ_PD_ENTRY_LEVEL_BELOW || s.outcome == VORQ_PD_ENTRY_WHITELISTED)
            std::printf("  database: %s\n", entry_line(s).c_str());
        // Clearing entries are left out of the minimum: they name no rule that could have fired,
        // and a near one would hide the detection entries worth showing.
        if (!s.clearing && (s.outcome == VORQ_PD_ENTRY_MISSING || s.outcome == VORQ_PD_ENTRY_UNTESTED))
            fewest = std::min(fewest, s.missing.size());
    }
    // Has to come before the test of `fewest`, which is still SIZE_MAX for an empty list too and
    // would give the wrong reason.
    if (steps.empty()) {
        std::printf("  database: not judged by the database (not watched, or an excluded script)\n");
        return;
    }
    if (fired != nullptr) {
        std::printf("  database: %s\n", entry_line(*fired).c_str());
        return;
    }
    if (fewest == SIZE_MAX) {
        std::printf("  database: no detection entry for this function\n");
        return;
    }
    std::printf("  database: no entry fired; nearest, %zu bit%s missing:\n", fewest, fewest == 1 ? "" : "s");
    // A second pass is needed because the minimum is known only once all entries were seen. At
    // most five are printed: with eight equally near, the last line says "and 3 more as near".
    int shown = 0, more = 0;
    for (const pd_step &s : steps)
        if (s.kind == VORQ_PD_STEP_ENTRY && !s.clearing && s.missing.size() == fewest &&
            (s.outcome == VORQ_PD_ENTRY_MISSING || s.outcome == VORQ_PD_ENTRY_UNTESTED)) {
            if (shown < 5) {
                // An entry that lacks bits is not tested for its level: say
                // so when the level alone would stop it too.
                std::printf("  database:   %s%s\n", entry_line(s).c_str(),
                            s.level < min_level ? ", and its level is below the minimum" : "");
                ++shown;
            } else {
                ++more;
            }
        }
    if (more > 0) std::printf("  database:   and %d more as near\n", more);
}

int explain_case(const test_case &c, built_package &b) {
    std::printf("case %s: script %s\n", c.name.c_str(), c.script.empty() ? "(none)" : show(c.script).c_str());
    // Sized once and never grown, so the address of each element stays valid while it is handed to
    // play as the callback's `user`.
    std::vector<std::vector<std::string>> steps(c.calls.size());
    // One traced play per call, so that each call's steps are its own; the
    // plays are the same request, so any of them gives the verdicts.
    played s = play(c, storage_engine);
    for (size_t i = 0; i < c.calls.size(); ++i) play(c, storage_engine, collect_step, &steps[i], static_cast<int>(i));
    // Shown when the request start gave a result, or when the case expects something of it, so
    // that an expected but absent verdict is visible as well.
    if (s.request.has_result || c.request_expect.given)
        std::printf("request start: storage verdict %s (the request-init chain is not traced)\n",
                    verdict_of(s.request).text().c_str());
    std::vector<std::vector<pd_step>> pd_steps(c.calls.size());
    const bool have_database = load_database(b);
    // Stays empty when no database was loaded; its calls are read below only under
    // b.have_database.
    const played d = have_database ? play(c, database_engine) : played{};
    // Must be set before print_pd_steps runs, or the bits appear without names. The map belongs to
    // `b`, which cmd_explain releases only after this function has returned.
    bit_names = &b.bit_names;
    if (have_database)
        for (size_t i = 0; i < c.calls.size(); ++i)
            play(c, database_engine, nullptr, nullptr, static_cast<int>(i), collect_pd_step, &pd_steps[i]);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        std::printf("call %zu: %s\n", i + 1, call_text(c.calls[i]).c_str());
        std::printf("  queue %s\n", show(s.queues[i]).c_str());
        if (steps[i].empty()) std::printf("  storage: no rule was tried (not watched, or an excluded script)\n");
        for (const std::string &l : steps[i]) std::printf("  storage: %s\n", l.c_str());
        // The verdict comes from the untraced play `s`, while the lines above it come from the
        // traced play of this call.
        std::printf("  storage verdict: %s\n", verdict_of(s.calls[i]).text().c_str());
        if (b.have_database) {
            print_pd_steps(pd_steps[i], c.min_level);
            std::printf("  database verdict: %s\n", verdict_of(d.calls[i]).text().c_str());
        } else
            std::printf("  database: %s\n", b.database_note.c_str());
    }
    return 0;
}

int cmd_explain(int argc, char **argv, const std::string &self) {
    const std::string dir = argv[2];
    test_case c;
    bool found = false;
    // A single argument starting with "--" is taken as an option, not as a case name; it then
    // lacks its value and leads to the usage text.
    if (argc == 4 && std::strncmp(argv[3], "--", 2) != 0) {
        std::vector<test_case> cases;
        std::string error;
        if (!read_package_cases(dir, cases, error)) {
            std::fprintf(stderr, "vorq-check: %s\n", error.c_str());
            return 2;
        }
        // When several cases share a name, the first one in reading order is explained.
        for (const test_case &t : cases)
            if (t.name == argv[3]) {
                c = t;
                found = true;
                break;
            }
        if (!found) {
            std::fprintf(stderr, "vorq-check: no case named \"%s\" in %s/tests\n", argv[3], dir.c_str());
            return 2;
        }
    } else {
        call_case k;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            // Every option takes a value, so this one test covers all the argv[++i] reads below: a
            // trailing "--function" ends in the usage text instead of reading past the arguments.
            if (i + 1 >= argc) return usage();
            if (a == "--function")
                k.function = argv[++i];
            else if (a == "--param")
                k.params.push_back(argv[++i]);
            else if (a == "--script")
                c.script = argv[++i];
            else if (a == "--min-level")
                c.min_level = std::atoi(argv[++i]);
            else if (a == "--group")
                c.group = std::atoi(argv[++i]);
            else
                return usage();
        }
        // A function name is required, and 10 parameters are the most accepted; an eleventh gives
        // the usage text before anything is built.
        if (k.function.empty() || k.params.size() > 10) return usage();
        c.name = "(command line)";
        // The options make a case of exactly one call, so explain_case can treat it like one read
        // from the package.
        c.calls.push_back(k);
    }
    built_package b;
    std::string error;
    if (!build_and_load(dir, self, b, error)) {
        std::fprintf(stderr, "vorq-check: %s\n", error.c_str());
        release(b);
        return 2;
    }
    // The status is held in a variable so that the package is released only after the explanation,
    // which still uses it, is complete.
    const int rc = explain_case(c, b);
    release(b);
    return rc;
}

// Serves both "replay" and "profile", which differ only in the flag passed on. A failed build
// gives 2; otherwise the status is that of replay_logs.
int cmd_replay(const std::string &dir, const std::vector<std::string> &logs, const std::string &self, bool profile) {
    built_package b;
    std::string error;
    if (!build_and_load(dir, self, b, error)) {
        std::fprintf(stderr, "vorq-check: %s\n", error.c_str());
        release(b);
        return 2;
    }
    const int rc = replay_logs(logs, b, profile);
    release(b);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // Every command needs a package directory, so argv[1] and argv[2] may be read freely after
    // this test.
    if (argc < 3) return usage();
    const std::string cmd = argv[1], self = self_path(argv[0]);
    if (cmd == "test" && argc == 3) return cmd_test(argv[2], self);
    // The lower bound of 4 is what lets cmd_explain read argv[3] without a check of its own.
    if (cmd == "explain" && argc >= 4) return cmd_explain(argc, argv, self);
    // Everything from argv[3] on is a log file, and the count of at least 4 ensures that the list
    // is not empty.
    if ((cmd == "replay" || cmd == "profile") && argc >= 4)
        return cmd_replay(argv[2], std::vector<std::string>(argv + 3, argv + argc), self, cmd == "profile");
    // Reached by an unknown command and also by a known one with the wrong number of arguments,
    // such as "test" with two directories.
    return usage();
}
