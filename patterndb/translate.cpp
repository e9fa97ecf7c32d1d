// Rule by rule, the storage's rule walk restated as masks: a rule's detection
// and each of its secondary tests become one bit set by a Hyperscan match
// (confirmed by PCRE where the test is a regular expression), its prechecks
// become the fixed bits of word 0, and the rule becomes one detection entry
// per watched function that its function list admits, in group-walk order.
// Only what gives the same verdict on every call is translated.
#include "translate.h"

#include <hs.h>
#include <pcre.h>

#include <cctype>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>

#include "brp_map.h"
#include "rev_ordered_set.h"
#include "rule_index.h"
#include "vorq.h"

namespace pdt {
namespace {

constexpr uint32_t TARGET_SCRIPT_NEGATIVE = 1;
constexpr uint32_t TARGET_NEGATIVE = 2;
constexpr uint32_t TARGET_NEGATIVE_ONLY = 4;
constexpr uint32_t TARGET_BEFORE_EXECUTION = 8;

// Bit numbers of the fixed word-0 bits a translation uses.
constexpr unsigned BIT_SCRIPT_RULES = 1;  // 0x2
constexpr unsigned BIT_MAIL = 11;         // 0x800
constexpr unsigned BIT_READ_MODE = 12;    // 0x1000, cleared by a read-mode open
constexpr unsigned BIT_INCLUSION = 13;    // 0x2000
constexpr unsigned BIT_EXCLUDE = 14;      // 0x4000: inclusion or exclude list

// The texts a call is scanned over, with the entry flag that scans each.
enum scan { BUFFER, PARAMS, SCRIPT, PARAM0, PARAM1, SCAN_COUNT };
constexpr uint64_t SCAN_FLAG[SCAN_COUNT] = {PD_SCAN_BUFFER, PD_SCAN_PARAMS, PD_SCAN_SCRIPT, PD_SCAN_PARAM0,
                                            PD_SCAN_PARAM1};

std::string hex_literal(const char *text, size_t len) {
    std::string out;
    char b[5];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += b;
    }
    return out;
}

// A literal that a text must end with (Hyperscan's "\z": the end of the text).
std::string suffix_literal(const char *text, size_t len) { return hex_literal(text, len) + "\\z"; }

// A compiled PCRE pattern for build-time questions, released on scope exit.
struct compiled {
    pcre *code = nullptr;
    explicit compiled(const std::string &p) {
        const char *err = nullptr;
        int off = 0;
        code = pcre_compile(p.c_str(), 0, &err, &off, nullptr);
    }
    ~compiled() {
        if (code != nullptr) pcre_free(code);
    }
    int captures() const {
        int n = -1;
        pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &n);
        return n;
    }
};

bool matches_empty(const std::string &p) {
    compiled c(p);
    int ov[30];
    return c.code != nullptr && pcre_exec(c.code, nullptr, "", 0, 0, PCRE_NO_START_OPTIMIZE, ov, 30) >= 0;
}

// The anchored form of a search anywhere: "(?s:.*?)(?:p)" run anchored from
// offset 0 matches exactly when p matches at some start offset, with the
// same look-behind context and group numbers. Refused (empty result) where
// the wrapper could change the pattern's meaning: a quoted run (\Q) or an
// extended-mode comment could swallow the closing parenthesis, and leading
// verbs such as (*UTF8) only count at the very start.
std::string search_anywhere(const std::string &p) {
    if (p.find("\\Q") != std::string::npos || p.find("(*") != std::string::npos) return {};
    for (size_t i = p.find("(?"); i != std::string::npos; i = p.find("(?", i + 2)) {
        size_t j = i + 2;
        while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-')) {
            if (p[j] == 'x') return {};
            ++j;
        }
    }
    const std::string wrapped = "(?s:.*?)(?:" + p + ")";
    compiled a(p), b(wrapped);
    if (a.code == nullptr || b.code == nullptr || a.captures() != b.captures()) return {};
    return wrapped;
}

// Whether `expr` keeps to the syntax on which Hyperscan and PCRE agree
// about whether a text matches, and on which PCRE's recursion limit cannot
// be reached by a long text: literal bytes, escaped punctuation, \d, ".",
// "^", "$", alternation, plain and "(?:" groups, bracket classes without
// POSIX names or letter escapes, and quantifiers (also lazy ones) on
// anything but a group, since a repeated group recurses once per
// repetition in PCRE. Such an expression needs no PCRE confirmation.
bool hyperscan_exact(const std::string &expr) {
    enum { start, atom, group_end, quantifier } prev = start;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        if (c == '\\') {
            if (++i >= expr.size()) return false;
            const unsigned char e = static_cast<unsigned char>(expr[i]);
            if (std::isalnum(e) && e != 'd') return false;
            prev = atom;
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^') ++j;
            if (j < expr.size() && expr[j] == ']') ++j;
            for (; j < expr.size() && expr[j] != ']'; ++j) {
                if (expr[j] == '[') return false;
                if (expr[j] == '\\') {
                    if (++j >= expr.size()) return false;
                    const unsigned char e = static_cast<unsigned char>(expr[j]);
                    if (std::isalnum(e) && e != 'd') return false;
                }
            }
            if (j >= expr.size()) return false;
            i = j;
            prev = atom;
        } else if (c == '(') {
            if (i + 1 < expr.size() && expr[i + 1] == '?') {
                if (i + 2 >= expr.size() || expr[i + 2] != ':') return false;
                i += 2;
            }
            prev = start;
        } else if (c == ')') {
            prev = group_end;
        } else if (c == '*' || c == '+' || c == '?') {
            if (prev == group_end || prev == start) return false;
            if (prev == quantifier && c != '?') return false;  // possessive "++" and the like
            prev = quantifier;
        } else if (c == '{') {
            if (prev == group_end || prev == start) return false;
            size_t j = i + 1, digits = 0;
            while (j < expr.size() && std::isdigit(static_cast<unsigned char>(expr[j]))) ++j, ++digits;
            if (digits == 0) return false;
            if (j < expr.size() && expr[j] == ',') {
                ++j;
                while (j < expr.size() && std::isdigit(static_cast<unsigned char>(expr[j]))) ++j;
            }
            if (j >= expr.size() || expr[j] != '}') return false;
            i = j;
            prev = quantifier;
        } else if (c == '|') {
            prev = start;
        } else {
            prev = atom;
        }
    }
    return true;
}

// Whether Hyperscan compiles `expr` alone with `flags`.
bool hs_accepts(const std::string &expr, unsigned flags) {
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(expr.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        return false;
    }
    hs_free_database(db);
    return true;
}

// A conjunction of tests: the scan and the bit of each.
using clause = std::vector<std::pair<scan, unsigned>>;

const char *const SCAN_NAME[SCAN_COUNT] = {"queue", "a parameter", "script name", "parameter 0", "parameter 1"};

// A Hyperscan expression with its printable \xHH bytes written as the bytes.
std::string readable(const std::string &expr) {
    std::string out;
    for (size_t i = 0; i < expr.size(); ++i) {
        unsigned v = 0;
        if (expr[i] == '\\' && i + 3 < expr.size() && expr[i + 1] == 'x' &&
            std::sscanf(expr.c_str() + i + 2, "%2x", &v) == 1 && v >= 0x21 && v < 0x7f) {
            out += static_cast<char>(v);
            i += 3;
        } else {
            out += expr[i];
        }
    }
    return out;
}

struct builder {
    explicit builder(translation &t) : out(t) {}
    translation &out;
    std::vector<pdw::hs_pattern> patterns[SCAN_COUNT];
    std::map<std::string, unsigned> bits[SCAN_COUNT];  // one bit per distinct test of a scan
    std::map<std::string, int> kind_cache;  // expression -> 2 exact, 1 prefilter, 0 neither
    unsigned next_bit = FIRST_MATCH_BIT;

    // A literal test: the Hyperscan expressions alone decide; any of them
    // sets the bit (they share its id).
    unsigned literal_any(scan s, const std::vector<std::string> &exprs) {
        std::string key = "L";
        for (const std::string &e : exprs) key += e + "\n";  // escaped expressions hold no newline
        auto [it, fresh] = bits[s].try_emplace(key, next_bit);
        if (fresh) {
            std::string name = SCAN_NAME[s] + std::string(": ");
            for (const std::string &e : exprs) {
                patterns[s].push_back({e, next_bit, HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY});
                name += (&e == &exprs.front() ? "" : " or ") + readable(e);
            }
            out.bit_names.emplace_back(next_bit, name);
            ++next_bit;
        }
        return it->second;
    }
    unsigned literal(scan s, const std::string &expr) { return literal_any(s, {expr}); }

    // A negated test: a bit set in the initial state and cleared by a
    // clearing entry for each clause (a conjunction of test bits) that holds.
    // Equal clause sets share the bit.
    unsigned negation(std::vector<clause> clauses) {
        for (clause &c : clauses) std::sort(c.begin(), c.end());
        std::sort(clauses.begin(), clauses.end());
        clauses.erase(std::unique(clauses.begin(), clauses.end()), clauses.end());
        std::string key;
        for (const clause &c : clauses) {
            for (const auto &[s, bit] : c) key += std::to_string(s) + ":" + std::to_string(bit) + ",";
            key += ";";
        }
        auto [it, fresh] = negation_keys.try_emplace(key, next_bit);
        if (fresh) {
            std::string name = "not (";
            for (const clause &c : clauses) {
                if (&c != &clauses.front()) name += " or ";
                for (const auto &[sc, bit] : c) name += (&bit == &c.front().second ? "bit " : " and bit ") + std::to_string(bit);
            }
            out.bit_names.emplace_back(next_bit, name + ")");
            negations[next_bit++] = std::move(clauses);
        }
        return it->second;
    }
    std::map<std::string, unsigned> negation_keys;
    std::map<unsigned, std::vector<clause>> negations;  // negated bit -> clauses that clear it

    // A regular-expression test. Where Hyperscan decides it exactly
    // (hyperscan_exact), `hs_expr` sets the bit itself. Otherwise `hs_expr`
    // in prefilter mode (or, when Hyperscan cannot prefilter it, a pattern
    // that matches every text) selects the texts on which PCRE runs
    // `pcre_text` anchored, and only its match sets the bit.
    unsigned confirmed(scan s, const std::string &hs_expr, const std::string &pcre_text) {
        auto [it, fresh] = bits[s].try_emplace("P" + pcre_text, next_bit);
        if (!fresh) return it->second;
        out.bit_names.emplace_back(next_bit, SCAN_NAME[s] + std::string(": r:") + pcre_text);
        auto [k, unknown] = kind_cache.try_emplace(hs_expr, 0);
        if (unknown) {
            if (hyperscan_exact(hs_expr) && hs_accepts(hs_expr, HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH))
                k->second = 2;
            else if (hs_accepts(hs_expr, HS_FLAG_PREFILTER | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH))
                k->second = 1;
        }
        if (k->second == 2) {
            patterns[s].push_back({hs_expr, next_bit, HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH});
            return next_bit++;
        }
        const unsigned id = FIRST_PCRE_ID + static_cast<unsigned>(out.db.pcre.size());
        out.db.pcre.push_back({next_bit, pcre_text});
        if (k->second == 1)
            patterns[s].push_back({hs_expr, id, HS_FLAG_PREFILTER | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH});
        else
            patterns[s].push_back({"^", id, HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH});
        return next_bit++;
    }
};

// What one rule needs of a call, before it is placed in function entries.
struct plan {
    std::vector<std::pair<scan, unsigned>> tests;  // scan and bit of each test
    std::vector<unsigned> fixed;                   // fixed word-0 bits of the mask
    std::vector<unsigned> negated;                 // bits that clearing entries clear
    uint64_t flags = 0;                            // prechecks the entry must run
    bool every_function = false;                   // the function list is not consulted
    bool read_mode = false;                        // fails on a read-mode open of an "fopen..." function
};

enum class verdict { ok, never_fires, refused };

struct rule_view {
    const rule *r;
    bool per_script;  // tried by the per-script walk: no level, group or target-8 filter
    std::string field, reason;
    verdict refuse(const char *f, const std::string &why) {
        field = f;
        reason = why;
        return verdict::refused;
    }
};

// The key at `i` of a reverse-ordered set, turned the right way round.
std::string set_key(const rev_ordered_set &s, uint32_t i) {
    const char *stored = static_cast<const char *>(brp_load_ptr(s.items + 8ull * i));
    std::string key = stored != nullptr ? stored : "";
    return {key.rbegin(), key.rend()};
}

// Whether the partial lookup of `s` (a binary search) finds an entry
// exactly when that entry's key is an ending of the query: true when no key
// is an ending of another (then every comparison on the search path for a
// query ending with key k answers as it would for k itself). Keys are
// stored reversed and sorted, so a key that is an ending of another is a
// prefix of the stored entry right after it; the set's own comparisons say so.
bool endings_exact(const rev_ordered_set &s) {
    for (uint32_t i = 1; i < s.count; ++i) {
        const char *before = static_cast<const char *>(brp_load_ptr(s.items + 8ull * (i - 1)));
        const std::string key = set_key(s, i);
        // An empty key sorts first, so one at i is out of order.
        if (before == nullptr || key.empty()) return false;
        const char *end = key.data() + key.size() - 1;
        const auto len = static_cast<uint32_t>(key.size());
        // The key before is an ending of this one, or the two are out of
        // order (then the search could go astray).
        if (vorq_partial_rev_compare_keys(before, end, len) == 0 || vorq_default_rev_compare_keys(before, end, len) >= 0)
            return false;
    }
    return true;
}

// Hyperscan expressions that match a text of more than `shorter` bytes
// ending with a key of `s`: the parameter lookups skip texts of at most
// 4 bytes.
std::vector<std::string> ending_patterns(const rev_ordered_set &s, size_t shorter) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < s.count; ++i) {
        const std::string key = set_key(s, i);
        std::string e = suffix_literal(key.data(), key.size());
        if (key.size() <= shorter) e = "^(?s:.){" + std::to_string(shorter + 1 - key.size()) + ",}" + e;
        out.push_back(e);
    }
    return out;
}

// Whether an anchored match of `d` can begin with the byte `c`; errs
// towards yes. The library's first-byte sets take both cases of a fixed
// first character (PCRE does not say whether it is caseless); a text with
// no option setting at all fixes the case.
bool can_begin_with(const std::string &d, unsigned char c) {
    compiled code(d);
    if (code.code == nullptr) return true;
    if (!vorq_detection_first_bytes(d.c_str(), code.code).has(c)) return false;
    const std::string rest = d.compare(0, 1, "^") == 0 ? d.substr(1) : d;
    compiled plain(rest);
    unsigned long options = 0;
    int flags = 0;
    uint32_t fixed = 0;
    if (rest.find("(?") == std::string::npos && plain.code != nullptr &&
        pcre_fullinfo(plain.code, nullptr, PCRE_INFO_OPTIONS, &options) == 0 && (options & PCRE_CASELESS) == 0 &&
        pcre_fullinfo(plain.code, nullptr, PCRE_INFO_FIRSTCHARACTERFLAGS, &flags) == 0 && flags == 1 &&
        pcre_fullinfo(plain.code, nullptr, PCRE_INFO_FIRSTCHARACTER, &fixed) == 0)
        return fixed == c;
    return true;
}

// The clauses under which the false-positive list `l` reports a false
// positive for a call (flag 0: the "***" list is not consulted): the
// current script ends with a key of the list, and one of that key's rules
// matches the queue (anchored), or, for a rule whose text begins with "A",
// the queue is empty.
//
// `first` (0 to 255) is the queue's first byte where the walk knows it: then
// rules that cannot begin a match with it and the empty-queue rules give no
// clause.
verdict fp_clauses(builder &b, rule_view &v, const fp_rule_list &l, const char *field, int first,
                   std::vector<clause> &out) {
    if (l.files.count == 0 || l.rules == nullptr) return verdict::ok;
    if (!endings_exact(l.files))
        return v.refuse(field, "a script of the false-positive list ends with another one, where the lookup can miss it");
    for (uint32_t i = 0; i < l.files.count && static_cast<int32_t>(i) < l.count; ++i) {
        const std::string key = set_key(l.files, i);
        clause base;
        // An empty key is an ending of every script, an unset one too.
        if (!key.empty()) base.push_back({SCRIPT, b.literal(SCRIPT, suffix_literal(key.data(), key.size()))});
        for (const rule *f = static_cast<const rule *>(brp_load_ptr(reinterpret_cast<const unsigned char *>(l.rules) + 8ull * i));
             f != nullptr; f = f->next) {
            clause c = base;
            if (f->detection != nullptr && f->detection[0] == 'A') {
                if (first >= 0) continue;
                c.push_back({BUFFER, b.literal(BUFFER, "^\\z")});
            } else if (f->detection_rc > 0 && f->detection != nullptr) {
                const std::string d(f->detection);
                if (first >= 0 && !can_begin_with(d, static_cast<unsigned char>(first))) continue;
                c.push_back({BUFFER, b.confirmed(BUFFER, "^(?:" + d + ")", d)});
            } else {
                continue;
            }
            out.push_back(std::move(c));
        }
    }
    return verdict::ok;
}

// A secondary test of a parameter (check_buf, file_op_name,
// file_op_content): kind 1 a literal prefix, kind 2 an expression searched
// anywhere; any other kind passes.
verdict param_test(builder &b, rule_view &v, plan &p, const rule_re &re, scan s, const char *field) {
    if (re.kind == 1) {
        // An empty text passes for every scanned parameter: "^" matches them all.
        p.tests.push_back({s, b.literal(s, "^" + hex_literal(re.text, re.text != nullptr ? re.len : 0))});
    } else if (re.kind == 2) {
        if (re.rc <= 0) return verdict::never_fires;
        const std::string text(re.text, re.len);
        const std::string wrapped = search_anywhere(text);
        if (wrapped.empty())
            return v.refuse(field, "the expression uses \\Q, (* or extended mode, which a search wrapper could change");
        p.tests.push_back({s, b.confirmed(s, text, wrapped)});
    }
    return verdict::ok;
}

// The suspicious-file precheck: some parameter longer than 4 bytes ends
// with a key of the rule's danger_files. An empty set fails every call.
verdict danger_test(builder &b, rule_view &v, plan &p) {
    const rev_ordered_set set = v.r->danger_files;
    if (set.count == 0) return verdict::never_fires;
    if (!endings_exact(set))
        return v.refuse("danger_files", "a name of the list ends with another one, where the lookup can miss it");
    p.tests.push_back({PARAMS, b.literal_any(PARAMS, ending_patterns(set, 4))});
    return verdict::ok;
}

verdict plan_rule(builder &b, const global_data *g, rule_view &v, plan &p) {
    const rule *r = v.r;
    const uint32_t target = r->target;
    if (!v.per_script && (target & TARGET_BEFORE_EXECUTION))
        return v.refuse("target", "before_execution_negative: the request-init chain ignores the whitelist, which "
                                  "every detection entry consults");

    switch (r->detection_kind) {
    case 0: {
        if (r->detection_rc <= 0 || r->detection == nullptr) return verdict::never_fires;
        // Run anchored, every alternative starts at offset 0 ("^a|b" does not
        // find b further on), so Hyperscan gets the whole expression anchored.
        const std::string d(r->detection);
        p.tests.push_back({BUFFER, b.confirmed(BUFFER, "^(?:" + d + ")", d)});
        break;
    }
    case 1:
        if (r->detection_string == nullptr || r->detection_string_len == 0) return verdict::never_fires;
        p.tests.push_back({BUFFER, b.literal(BUFFER, "^" + hex_literal(r->detection_string, r->detection_string_len))});
        break;
    case 2:
        p.tests.push_back({BUFFER, b.literal(BUFFER, "^" + hex_literal(&r->detection_char, 1))});
        break;
    default:
        return verdict::never_fires;
    }
    if (r->description == nullptr)
        return v.refuse("description", "a rule without a description reports none, a detection entry an empty text");

    if (r->check_block == 1 || r->check_block == 2) {
        if (r->has_danger_files) {
            const verdict d = danger_test(b, v, p);
            if (d != verdict::ok) return d;
        }
        if (r->check_block == 2) {
            p.fixed.push_back(BIT_EXCLUDE);
            p.flags |= PD_EXCLUDE_CHECK;
        } else {
            p.fixed.push_back(BIT_INCLUSION);
            p.flags |= PD_INCLUSION;
        }
        return verdict::ok;
    }
    if (r->check_mail == 1) {
        // Decided by the mail heuristic alone: no other test, whatever the function.
        p.fixed.push_back(BIT_MAIL);
        p.flags |= PD_MAIL;
        p.every_function = true;
        return verdict::ok;
    }

    if (r->script_ext_kind == 1) {
        if (r->script_ext == nullptr || r->script_ext_len == 0) return verdict::never_fires;
        p.tests.push_back({SCRIPT, b.literal(SCRIPT, suffix_literal(r->script_ext, r->script_ext_len))});
    } else if (r->script_ext_kind == 2) {
        if (r->script_ext_rc <= 0) return verdict::never_fires;
        const std::string text(r->script_ext, r->script_ext_len);
        if (matches_empty(text))
            return v.refuse("script_ext", "the expression matches an empty script name, which the database never scans");
        const std::string wrapped = search_anywhere(text);
        if (wrapped.empty())
            return v.refuse("script_ext", "the expression uses \\Q, (* or extended mode, which a search wrapper could change");
        p.tests.push_back({SCRIPT, b.confirmed(SCRIPT, text, wrapped)});
    }
    if (r->check_ext != nullptr && r->check_ext_len > 0)
        p.tests.push_back({PARAMS, b.literal(PARAMS, suffix_literal(r->check_ext, r->check_ext_len))});
    const rule_re check_buf = r->check_buf, name = r->file_op_name, content = r->file_op_content;
    // With target bits, only the first parameter is tested.
    verdict t = param_test(b, v, p, check_buf, target > 0 ? PARAM0 : PARAMS, "check_buf");
    if (t == verdict::ok) t = param_test(b, v, p, name, PARAM0, "file_op_name");
    if (t == verdict::ok) t = param_test(b, v, p, content, PARAM1, "file_op_content");
    if (t == verdict::ok && r->has_danger_files) t = danger_test(b, v, p);
    if (t != verdict::ok) return t;
    if (target > 0) {
        // Bit 2 passes when no parameter is excluded; else bit 1 and bit 4
        // also fail on a read-mode open; bit 8 alone fails.
        const bool negative = (target & TARGET_NEGATIVE) != 0;
        const bool script_negative = !negative && (target & TARGET_SCRIPT_NEGATIVE) != 0;
        const bool negative_only = !negative && !script_negative && (target & TARGET_NEGATIVE_ONLY) != 0;
        if (!negative && !script_negative && !negative_only) return verdict::never_fires;
        p.read_mode = script_negative || negative_only;
        const rev_ordered_set excluded = g->exclude_files;
        if (excluded.count > 0) {
            if (script_negative)
                return v.refuse("target", "fpa_notblock_postitive_script_negative looks the script up in "
                                          "exclude_files_list by its real path, which the file system decides");
            if (!endings_exact(excluded))
                return v.refuse("target", "a path of exclude_files_list ends with another one, where the lookup can miss it");
            p.negated.push_back(b.negation({{{PARAMS, b.literal_any(PARAMS, ending_patterns(excluded, 4))}}}));
        }
    }
    if (r->no_fp_check != 1) {
        const fp_rule_list own = r->fp;
        const bool has_own = own.count > 0;
        const char *field = has_own ? "check_fp_list" : "check_fp";
        // With danger files the walk upper-cases the queue's first byte
        // before the false-positive test, which then runs on the changed
        // queue. Where the detection fixes that byte, only the list's rules
        // that can begin with its upper case count; if one can, or the byte
        // is unknown, a stopped rule leaves a changed queue to the rules
        // after it, which the database does not model.
        int first = -1;
        if (r->has_danger_files) {
            if (r->detection_kind == 2) first = static_cast<unsigned char>(r->detection_char);
            if (r->detection_kind == 1) first = static_cast<unsigned char>(r->detection_string[0]);
            if (first >= 0) first = std::toupper(first);
        }
        std::vector<clause> clauses;
        const verdict f = fp_clauses(b, v, has_own ? own : g->fp_list, field, first, clauses);
        if (f != verdict::ok) return f;
        if (!clauses.empty() && r->has_danger_files)
            return v.refuse(field, "with danger files the walk upper-cases the queue before the false-positive test, "
                                   "and a false positive then leaves the changed queue to the rules after it");
        if (!clauses.empty()) p.negated.push_back(b.negation(std::move(clauses)));
    }
    return verdict::ok;
}

bool begins_fopen(const std::string &name) { return name.compare(0, 5, "fopen") == 0; }

// Whether the rule walk tries `r` for the function `name`: always for a
// rule whose branch ignores the function list, or one without a list.
bool admits(const rule *r, bool every_function, const std::string &name) {
    if (every_function || r->has_functions == 0) return true;
    typed_map fm{};
    if (r->function_map != nullptr) fm = *r->function_map;
    return map_get_(tmap(&fm), name.c_str()) != nullptr;
}

constexpr size_t RCE_CHUNK = 500;  // RCE lines per Hyperscan database

// The index of the first pattern that Hyperscan refuses when `ps` is
// compiled as one database: -1 when all compile, -2 when it fails for no
// single pattern.
int refused_index(const std::vector<pdw::hs_pattern> &ps) {
    if (ps.empty()) return -1;
    std::vector<const char *> exprs;
    std::vector<unsigned> flags, ids;
    for (const pdw::hs_pattern &p : ps) {
        exprs.push_back(p.expression.c_str());
        flags.push_back(p.flags);
        ids.push_back(p.id);
    }
    hs_database_t *built = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(ps.size()), HS_MODE_BLOCK,
                         nullptr, &built, &err) == HS_SUCCESS) {
        hs_free_database(built);
        return -1;
    }
    const int at = err != nullptr && err->expression >= 0 && static_cast<size_t>(err->expression) < ps.size()
                       ? err->expression
                       : -2;
    hs_free_compile_error(err);
    return at;
}

// What the host's sequence asks of the lists before a call is checked, as
// the database answers it. The parameter tests that mark a call's letter, as the database runs them
// (vorq_pd_mark_letter): the RCE databases, one PCRE-confirmed id per line of
// the RCE list that compiled, in list order (the lowest id that confirms is
// the first line the storage's test finds; its PCRE entry's bit says "log"
// or not), Hyperscan selecting the lines worth running as it selects a
// detection's; and the domain-blacklist database, every black-listed host
// as an exact literal of the extracted domain. The storage's lookup never
// finds a host longer than the 255 bytes an extracted domain has, so such
// a host is left out.
void mark_lists(const global_data *g, const std::vector<pdw::function> &fns, pdw::database &db) {
    db.marks = PD_MARKS_AS_WALK;
    bool rce = false, domain = false;
    for (const pdw::function &f : fns) {
        rce = rce || (f.flags & PD_LIST_RCE) != 0;
        domain = domain || (f.flags & PD_LIST_DOMAIN) != 0;
    }
    // Chunks of lines, each one Hyperscan database: a compile grows faster
    // than its pattern count (20,000 lines in one database took minutes).
    // Every line is PCRE-confirmed, so Hyperscan needs only to prefilter it;
    // a line it refuses even so becomes "^" (PCRE runs it on every text).
    std::vector<pdw::hs_pattern> chunk;
    auto flush = [&]() {
        for (int k = refused_index(chunk); k != -1; k = refused_index(chunk)) {
            if (k < 0) {  // a failure not tied to one expression: ask each alone
                for (pdw::hs_pattern &l : chunk)
                    if (!hs_accepts(l.expression, l.flags)) l = {"^", l.id, HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH};
                break;
            }
            chunk[static_cast<size_t>(k)] = {"^", chunk[static_cast<size_t>(k)].id, HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH};
        }
        if (!chunk.empty()) db.rce_dbs.push_back(db.add_db(std::move(chunk)));
        chunk.clear();
    };
    for (const rce_pattern *p = rce ? g->rce_patterns : nullptr; p != nullptr; p = p->next) {
        if (p->rc <= 0 || p->pattern == nullptr) continue;
        const std::string text(p->pattern);
        const unsigned id = FIRST_PCRE_ID + static_cast<unsigned>(db.pcre.size());
        db.pcre.push_back({p->log == 1 ? PD_RCE_LOG_BIT : PD_RCE_BIT, text});
        chunk.push_back({"^(?:" + text + ")", id, HS_FLAG_PREFILTER | HS_FLAG_ALLOWEMPTY | HS_FLAG_SINGLEMATCH});
        if (chunk.size() == RCE_CHUNK) flush();
    }
    flush();
    std::vector<pdw::hs_pattern> hosts;
    typed_map urls = g->black_urls;
    map_cursor cur = map_iter_();
    for (const char *host = domain ? map_next_(tmap(&urls), &cur) : nullptr; host != nullptr;
         host = map_next_(tmap(&urls), &cur)) {
        const size_t len = std::strlen(host);
        if (len == 0 || len > 255) continue;
        hosts.push_back({"^" + hex_literal(host, len) + "\\z", 0, HS_FLAG_SINGLEMATCH});
    }
    if (!hosts.empty()) db.domain_db = db.add_db(std::move(hosts));
    // The scripts never checked (the exclude-files set, which the host asks
    // about before the check): each entry an exact ending in the
    // exclude-list database, which vorq_script_excluded scans over the
    // resolved name and its directory as the storage looks the set up. A set
    // in which an entry ends with another (the plain-list reader never makes
    // one) could miss in the storage's search: then none is written, and the
    // database checks every script.
    const rev_ordered_set excluded = g->exclude_files;
    if (excluded.count > 0 && endings_exact(excluded)) {
        std::vector<pdw::hs_pattern> endings;
        for (uint32_t i = 0; i < excluded.count; ++i) {
            const std::string key = set_key(excluded, i);
            endings.push_back({suffix_literal(key.data(), key.size()), 0, HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY});
        }
        db.exclude_db = db.add_db(std::move(endings));
    }
}

}  // namespace

void translate(const global_data *g, const std::vector<script_rules> &per_script, translation &out) {
    builder b(out);
    pdw::database &db = out.db;
    db.first_pcre_id = FIRST_PCRE_ID;
    db.signature = static_cast<int32_t>(g->signs);

    // Function entries: every watched function (queue letter from its
    // descriptor), then the write-logged functions that are not watched.
    std::vector<pdw::function> fns;
    typed_map dict = g->func_dict, loggers = g->writeloggers;
    map_cursor cur = map_iter_();
    for (const char *name = map_next_(tmap(&dict), &cur); name != nullptr; name = map_next_(tmap(&dict), &cur)) {
        const char *desc = static_cast<const char *>(map_value_(&cur));
        pdw::function f{name, desc != nullptr ? desc[0] : '\0', 0};
        // The list flags (descriptor byte 2): the parameter tests that mark
        // the function's letter, which the database then runs itself.
        const int list_flags = desc != nullptr ? vorq_get_params_flags(desc) : 0;
        if (list_flags & 4) f.flags |= PD_LIST_RCE;
        if (list_flags & 2) f.flags |= PD_LIST_DOMAIN;
        if (map_get_(tmap(&loggers), name) != nullptr) f.flags |= PD_WRITE_LOG;
        fns.push_back(f);
    }
    cur = map_iter_();
    for (const char *name = map_next_(tmap(&loggers), &cur); name != nullptr; name = map_next_(tmap(&loggers), &cur))
        if (map_get_(tmap(&dict), name) == nullptr) fns.push_back({name, '\0', PD_WRITE_LOG});
    // The one entry whose parameter 1 is tested for a read mode: the first "fopen..." function.
    int mode = -1;
    for (size_t i = 0; i < fns.size() && mode < 0; ++i)
        if (begins_fopen(fns[i].name)) mode = static_cast<int>(i);

    // The rules in the order the walk tries them: group by group, then the
    // per-script rules (below).
    struct item {
        const rule *r;
        pdw::group grp;
        int32_t level;
        bool per_script;
        std::string script;  // per-script rules: the script, "*" for every script
        verdict x = verdict::ok;
        plan p;
    };
    std::vector<item> items;
    std::map<const rule *, size_t> planned;  // a rule in several groups is planned once
    for (const rule *r = g->detectors; r != nullptr; r = r->next) ++out.rules;
    auto decide = [&](item &it) {
        rule_view v{it.r, it.per_script, {}, {}};
        it.x = plan_rule(b, g, v, it.p);
        // The walk compares a requested group with the 32-bit unsigned id
        // widened to 64 bits, the database with a signed 32-bit id.
        if (it.x == verdict::ok && !it.per_script && static_cast<uint32_t>(it.grp.id) > static_cast<uint32_t>(INT32_MAX))
            it.x = v.refuse("group_id", "a group id above 2147483647 is requested differently");
        if (it.x == verdict::ok && it.p.read_mode && !it.p.every_function) {
            // Only the mode-checked entry can test the read mode.
            for (size_t i = 0; i < fns.size(); ++i) {
                if (static_cast<int>(i) == mode || !begins_fopen(fns[i].name)) continue;
                if (admits(it.r, false, fns[i].name)) {
                    it.x = v.refuse("target", "a second \"fopen...\" function needs the read-mode test: " + fns[i].name);
                    break;
                }
            }
        }
        if (it.x == verdict::refused) out.refused.push_back({static_cast<int32_t>(it.r->id), v.field, v.reason});
    };
    for (const rules_group *grp = g->group_detectors; grp != nullptr; grp = grp->next)
        for (const struct group_member *m = grp->members; m != nullptr; m = m->next) {
            const rule *r = m->rule;  // a copy: stored records need not be aligned
            if (r == nullptr) continue;
            item it{r, {static_cast<int32_t>(grp->group_id), grp->app_name_id, static_cast<uint32_t>(grp->enabled)},
                    r->level, false, {}, verdict::ok, {}};
            auto [at, fresh] = planned.try_emplace(r, items.size());
            if (fresh) {
                decide(it);
                if (it.x == verdict::never_fires) ++out.never_fire;
                if (it.x == verdict::ok) ++out.translated;
            } else {
                it.x = items[at->second].x;
                it.p = items[at->second].p;
            }
            items.push_back(std::move(it));
        }
    // Rules of no group are never tried by the rule walk.

    // A clearing entry that fires also switches off the per-script rules,
    // which the walk tries after its rules whatever a false positive or an
    // excluded file did. So when there are clearing entries, the package's
    // per-script rules become detection entries after all others (for
    // their script, then those of every script), tried at every level and
    // in every group as the per-script walk tries them; the library's own
    // per-script walk then finds nothing they did not.
    if (!b.negations.empty()) {
        for (int star = 0; star < 2; ++star)
            for (const script_rules &sr : per_script) {
                if ((sr.script == "*") != (star == 1)) continue;
                for (const rule *r : sr.rules) {
                    item it{r, {0, 0, 1}, INT32_MAX, true, sr.script, verdict::ok, {}};
                    decide(it);
                    // "*" rules too need a current script: any name, which
                    // the database scans only when it is not empty.
                    if (it.x == verdict::ok)
                        it.p.tests.push_back(
                            {SCRIPT, b.literal(SCRIPT, sr.script == "*" ? std::string("^(?s:.)")
                                                                        : "^" + suffix_literal(sr.script.data(),
                                                                                               sr.script.size()))});
                    items.push_back(std::move(it));
                }
            }
    }

    for (size_t i = 0; i < fns.size(); ++i) {
        pdw::function &f = fns[i];
        std::set<unsigned> cleared;  // negated bits whose clearing entries f has
        for (const item &it : items) {
            if (it.x != verdict::ok || !admits(it.r, it.p.every_function, f.name)) continue;
            const plan &p = it.p;
            pdw::detection d{static_cast<int32_t>(it.r->id), {}, it.r->action, it.level, it.grp, it.r->description};
            // The walk upper-cases the queue's first byte for a rule of
            // neither the check_block nor the mail branch that has danger
            // files or no false-positive test, once its tests passed: when
            // it fires (a danger-files rule that a false positive could stop
            // is refused above).
            const rule *r = it.r;
            const bool third_branch = r->check_block != 1 && r->check_block != 2 && r->check_mail != 1;
            if (third_branch && (r->has_danger_files != 0 || r->no_fp_check != 0)) d.marks = PD_FIRE_MARKS;
            for (const auto &[s, bit] : p.tests) {
                d.mask.push_back(bit);
                f.flags |= SCAN_FLAG[s];
            }
            for (unsigned bit : p.fixed) d.mask.push_back(bit);
            for (unsigned bit : p.negated) {
                d.mask.push_back(bit);
                if (!cleared.insert(bit).second) continue;
                for (const clause &c : b.negations.at(bit)) {
                    pdw::clearing ce{static_cast<int32_t>(bit), {}};
                    for (const auto &[s, cb] : c) {
                        ce.mask.push_back(cb);
                        f.flags |= SCAN_FLAG[s];
                    }
                    f.clearings.push_back(std::move(ce));
                }
            }
            f.flags |= p.flags;
            if (p.read_mode && static_cast<int>(i) == mode) {
                d.mask.push_back(BIT_READ_MODE);
                f.flags |= PD_READ_MODE;
            }
            f.detections.push_back(std::move(d));
            ++out.detections;
        }
    }

    mark_lists(g, fns, db);

    int dbs[SCAN_COUNT];
    for (int s = 0; s < SCAN_COUNT; ++s)
        dbs[s] = b.patterns[s].empty() ? pdw::NO_DB : db.add_db(b.patterns[s]);
    for (pdw::function &f : fns) {
        f.buffer_db = dbs[BUFFER];
        f.params_db = dbs[PARAMS];
        f.script_db = dbs[SCRIPT];
        f.param0_db = dbs[PARAM0];
        f.param1_db = dbs[PARAM1];
        // A scan flag without its database would stop the parameter loop at once.
        for (int s = 0; s < SCAN_COUNT; ++s)
            if (dbs[s] == pdw::NO_DB) f.flags &= ~SCAN_FLAG[s];
    }
    db.words = (b.next_bit + 63) / 64;
    if (db.words == 0) db.words = 1;
    db.initial = {BIT_SCRIPT_RULES, BIT_READ_MODE};
    for (const auto &[bit, clauses] : b.negations) db.initial.push_back(bit);
    for (size_t i = 0; i < fns.size(); ++i) {
        if (static_cast<int>(i) == mode)
            db.mode = fns[i];
        else
            db.functions.push_back(std::move(fns[i]));
    }
}

std::string unreachable(const pdw::database &db) {
    // Bits each database can set.
    std::vector<std::set<unsigned>> sets(db.hs_databases.size());
    for (size_t k = 0; k < db.hs_databases.size(); ++k)
        for (const pdw::hs_pattern &p : db.hs_databases[k]) {
            if (p.id < db.first_pcre_id)
                sets[k].insert(p.id);
            else if (p.id - db.first_pcre_id < db.pcre.size())
                sets[k].insert(db.pcre[p.id - db.first_pcre_id].bit);
        }
    auto check = [&](const pdw::function &f, bool is_mode) -> std::string {
        std::set<unsigned> can(db.initial.begin(), db.initial.end());
        for (unsigned bit = 2; bit <= 4; ++bit)
            if (f.flags & (1ull << bit)) can.insert(bit);  // copied from the flags
        if (f.flags & PD_MAIL) can.insert(BIT_MAIL);
        if (f.flags & (PD_INCLUSION | PD_EXCLUDE_CHECK)) can.insert(BIT_INCLUSION);
        if (f.flags & PD_EXCLUDE_CHECK) can.insert(BIT_EXCLUDE);
        const int refs[SCAN_COUNT] = {f.buffer_db, f.params_db, f.script_db, f.param0_db, f.param1_db};
        for (int s = 0; s < SCAN_COUNT; ++s)
            if ((f.flags & SCAN_FLAG[s]) && refs[s] != pdw::NO_DB) can.insert(sets[refs[s]].begin(), sets[refs[s]].end());
        // A clearing entry that can never fire would leave its negated bit set for good.
        for (const pdw::clearing &c : f.clearings)
            for (unsigned bit : c.mask)
                if (!can.count(bit) || bit == BIT_READ_MODE)
                    return "a clearing entry of bit " + std::to_string(c.bit) + " in " + f.name + " (bit " +
                           std::to_string(bit) + ")";
        for (const pdw::detection &d : f.detections)
            for (unsigned bit : d.mask) {
                if (bit == BIT_READ_MODE && !is_mode) return "rule " + std::to_string(d.id) + " in " + f.name;
                if (!can.count(bit))
                    return "rule " + std::to_string(d.id) + " in " + f.name + " (bit " + std::to_string(bit) + ")";
            }
        return {};
    };
    if (db.mode) {
        std::string why = check(*db.mode, true);
        if (!why.empty()) return why;
    }
    for (const pdw::function &f : db.functions) {
        std::string why = check(f, false);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace pdt
