// The check chain: for one watched call, the first rule of the loaded
// storage (enabled groups in list order, their members in order, then the
// per-script rules) whose detection matches the queue buffer and whose
// prechecks, whitelist and false-positive lists let it fire, told step by
// step to a trace callback when a tool asks; the verdict record built from
// it; the request-init chain; the report of the watched functions to the host.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "brp_map.h"
#include "check_result.h"
#include "rule_index.h"
#include "rules_whitelist.h"
#include "state.h"
#include "stored_regex.h"
#include "trace.h"

namespace {

constexpr uint32_t TARGET_BEFORE_EXECUTION = 8;

// The walk is written once, for two policies: `quiet` (every call that no
// tool traces) has empty steps that compile away, so the untraced walk is
// the plain walk; `tracing` reports every rule the walk reaches to the
// callback of vorq_trace_set. Which one runs is chosen once per walk.
struct quiet {
    static constexpr bool on = false;
    void at_group(uint32_t) {}
    void from_script(const char *) {}
    void upper_cased() {}
    void step(const rule *, uint32_t, const char *, int, uint32_t = VORQ_CHECK_NONE) {}
    void false_positive(const rule *, const char *, int, const rule *, int, uint32_t) {}
};

struct tracing {
    static constexpr bool on = true;
    vorq_trace_cb cb;
    void *user;
    int32_t min_level;
    uint32_t group_id = 0;
    uint32_t origin = VORQ_TRACE_FROM_GROUP;
    const char *script = nullptr;
    bool upper = false;  // the rule being tried upper-cased the text's first byte

    void at_group(uint32_t id) {
        group_id = id;
        origin = VORQ_TRACE_FROM_GROUP;
        script = nullptr;
    }
    void from_script(const char *name) {
        group_id = 0;
        origin = VORQ_TRACE_FROM_SCRIPT;
        script = name;
    }
    void upper_cased() { upper = true; }
    vorq_trace_step base(const rule *r, uint32_t outcome, const char *buf, int len) const {
        vorq_trace_step s;
        std::memset(&s, 0, sizeof s);
        s.size = sizeof s;
        s.outcome = outcome;
        s.rule_id = static_cast<int64_t>(r->id);
        s.group_id = group_id;
        s.origin = origin;
        s.level = r->level;
        s.min_level = min_level;
        s.text = buf;
        s.text_len = len;
        s.fp_index = -1;
        s.script = script;
        s.description = r->description;
        s.upper_cased = upper ? 1 : 0;
        return s;
    }
    void step(const rule *r, uint32_t outcome, const char *buf, int len, uint32_t check = VORQ_CHECK_NONE) {
        vorq_trace_step s = base(r, outcome, buf, len);
        s.check = check;
        upper = false;
        cb(&s, user);
    }
    void false_positive(const rule *r, const char *buf, int len, const rule *entry, int index, uint32_t list) {
        vorq_trace_step s = base(r, VORQ_TRACE_FALSE_POSITIVE, buf, len);
        s.fp_list = list;
        s.fp_index = index;
        s.fp_detection = entry->detection;
        upper = false;
        cb(&s, user);
    }
};

// The detections' answers within one walk. A package's rules share few
// detection texts (a few dozen for hundreds of regular-expression rules),
// every rule a call reaches runs its detection over the same queue buffer,
// and a hit (most reached detections hit) runs twice, on the JIT and then
// on the interpreter that decides it. So a pattern answers once per round:
// a round is one walk of the call-time chain, and a new one starts where a
// rule upper-cases the buffer's first byte, the only change the walk makes
// to the buffer. 0 is no walk (every other caller of rule_match runs its
// patterns), so a round number is never 0, and never one a pattern saw.
uint64_t walk_round = 0;
uint64_t last_round = 0;

struct walk_rounds {
    walk_rounds() { walk_round = ++last_round; }
    ~walk_rounds() { walk_round = 0; }
    walk_rounds(const walk_rounds &) = delete;
    walk_rounds &operator=(const walk_rounds &) = delete;
};

void upper_first(char *buf, int len) {
    if (buf != nullptr && len > 0) buf[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[0])));
    if (walk_round != 0) walk_round = ++last_round;
}

bool pattern_detection_hits(const unsigned char *code, const char *buf, int len) {
    if (walk_round == 0) return vorq_run_pattern(code, buf, len) > 0;
    vorq_pattern *p = vorq_pattern_of(code);
    if (p == nullptr) return false;
    if (p->detection_round == walk_round) return p->detection_hit;
    const bool hit = vorq_pattern_ready(p) && vorq_run_ready(p, buf, len) > 0;
    p->detection_round = walk_round;
    p->detection_hit = hit;
    return hit;
}

// The rule's own false-positive list when it has one, else the global list:
// 1 when the buffer is a known false positive (the entry is traced).
template <class T>
bool false_positive(const rule *r, const char *buf, int len, T &t) {
    const bool own = r->fp.count > 0;
    int index = 0;
    const rule *entry = vorq_fp_entry_inner(buf, len, 0, own ? &r->fp : fp_list_ptr, &index);
    if (entry == nullptr) return false;
    t.false_positive(r, buf, len, entry, index, own ? 1 : 2);
    return true;
}

bool detection_hits(const rule *r, const char *buf, int len) {
    switch (r->detection_kind) {
    case 0:
        return pattern_detection_hits(r->detection_code, buf, len);
    case 1: {
        const uint64_t n = r->detection_string_len;
        if (r->detection_string == nullptr || n == 0 || len < 0 || static_cast<uint64_t>(len) < n) return false;
        return std::memcmp(buf, r->detection_string, n) == 0;
    }
    case 2:
        return len > 0 && buf[0] == r->detection_char;
    default:
        return false;
    }
}

// Whether one rule fires on the call; each "no" says why to `t`.
template <class T>
bool rule_match(const rule *r, char *buf, int buf_len, const char *func_name, T &t) {
    if (r == nullptr || buf == nullptr || buf_len < 0) return false;
    if (r->detection_kind == 0 && r->detection_rc <= 0)
        return t.step(r, VORQ_TRACE_DETECTION_UNUSABLE, buf, buf_len), false;
    if (vorq_is_file_white_listed(static_cast<uint32_t>(r->id))) return t.step(r, VORQ_TRACE_WHITELISTED, buf, buf_len), false;
    if (!detection_hits(r, buf, buf_len)) return t.step(r, VORQ_TRACE_NO_MATCH, buf, buf_len), false;

    // `fail` reports a precheck that said no; `fired` the end of the walk.
    const auto fail = [&](uint32_t outcome, uint32_t check) {
        t.step(r, outcome, buf, buf_len, check);
        return false;
    };
    const auto fired = [&] {
        t.step(r, VORQ_TRACE_FIRED, buf, buf_len);
        return true;
    };
    constexpr uint32_t PRE = VORQ_TRACE_PRECHECK_FAILED, SECONDARY = VORQ_TRACE_SECONDARY_FAILED;
    if (r->check_block == 2 || r->check_block == 1) {
        if (!vorq_precheck_function_name(r, func_name)) return fail(PRE, VORQ_CHECK_FUNCTION_NAME);
        if (!vorq_precheck_params_for_inclusion()) {
            if (r->check_block == 1) return fail(PRE, VORQ_CHECK_INCLUSION);
            if (!vorq_check_exclude_list()) return fail(PRE, VORQ_CHECK_EXCLUDE_LIST);
        }
        if (!vorq_precheck_susp_file_list(r)) return fail(PRE, VORQ_CHECK_DANGER_FILES);
        return fired();
    }
    if (r->check_mail == 1) return vorq_check_mail_heuristic(func_name) ? fired() : fail(PRE, VORQ_CHECK_MAIL);
    if (!vorq_precheck_script_ext(r)) return fail(PRE, VORQ_CHECK_SCRIPT_EXT);
    if (!vorq_precheck_params_ext(r)) return fail(PRE, VORQ_CHECK_PARAMS_EXT);
    if (!vorq_precheck_params(static_cast<int64_t>(r->target), &r->check_buf)) return fail(SECONDARY, VORQ_CHECK_BUF);
    if (!vorq_precheck_param_fop(&r->file_op_name, 0)) return fail(SECONDARY, VORQ_CHECK_FILE_OP_NAME);
    if (!vorq_precheck_param_fop(&r->file_op_content, 1)) return fail(SECONDARY, VORQ_CHECK_FILE_OP_CONTENT);
    if (!vorq_precheck_function_name(r, func_name)) return fail(PRE, VORQ_CHECK_FUNCTION_NAME);
    if (!vorq_precheck_susp_file_list(r)) return fail(PRE, VORQ_CHECK_DANGER_FILES);
    if (!vorq_target_wp_core_protect(r, func_name)) return fail(PRE, VORQ_CHECK_TARGET);
    if (r->has_danger_files != 0 || r->no_fp_check != 0) {
        upper_first(buf, buf_len);
        t.upper_cased();
    }
    if (r->no_fp_check == 1) return fired();
    if (false_positive(r, buf, buf_len, t)) return false;
    return fired();
}

// Times one rule's match under its identifier.
template <class T>
bool timed_match(const rule *r, char *buf, int len, const char *func_name, T &t) {
    uint64_t start = 0;
    vorq_counter_saver_savetimer(&start);
    const bool hit = rule_match(r, buf, len, func_name, t);
    vorq_counter_saver_add_rule(static_cast<uint32_t>(r->id), start);
    return hit;
}

// One group member in the walk of the call-time chain: rules below the
// minimum level and request-init rules are not tried.
template <class T>
bool member_fires(const rule *r, const char *buf, int buf_len, const char *func_name, int32_t min_level, T &t) {
    if constexpr (T::on) {
        if (r->level < min_level) return t.step(r, VORQ_TRACE_LEVEL_BELOW, buf, buf_len), false;
        if ((r->target & TARGET_BEFORE_EXECUTION) != 0) return t.step(r, VORQ_TRACE_REQUEST_INIT, buf, buf_len), false;
    } else if (r->level < min_level || (r->target & TARGET_BEFORE_EXECUTION) != 0) {
        return false;
    }
    return timed_match(r, const_cast<char *>(buf), buf_len, func_name, t);
}

template <class T>
const rule *script_recognizer(const char *func_name, const char *buf, int buf_len, T &t) {
    uint32_t len = 0;
    const char *script = vorq_cur_script(&len);
    const char *host = vorq_cur_script_host_ptr();
    const char *names[2] = {script, "*"};
    const char *keys[2] = {host, "*"};
    for (int i = 0; i < 2; ++i) {
        script_rule_record *rec = vorq_script_rules_of(names[i], keys[i]);
        if (rec == nullptr) continue;
        t.from_script(names[i]);
        for (const rule *r = rec->first; r != nullptr; r = r->next)
            if (timed_match(r, const_cast<char *>(buf), buf_len, func_name, t)) return r;
    }
    return nullptr;
}

// Whether the untraced walk may pass over rule `r` without trying it: its
// parameter test fails on this call by the memo's answers, and a rule
// whose walk comes to that test says no when it fails, whatever the tests
// before it said (they only read). A rule the call reaches mostly ends
// there, and the memo's answers lie in the field's reference, so the walk
// reads neither the rule's record nor its patterns (at 1,000 reached rules
// the walk waits on memory more than it computes). What the walk keeps of
// `r` is made on its first visit. (A check_block or mail rule never runs
// its parameter test, so its field gets no number and the memo never
// answers for it; it is left out all the same, as its walk does not end
// at that test.)
bool passes_over(rule_hot &h, const rule *r) {
    if (h.state == RULE_HOT_UNKNOWN) {
        const bool test = r->check_buf.kind == 2 && r->check_buf.rc > 0 && r->check_buf.code != nullptr &&
                          r->check_block != 1 && r->check_block != 2 && r->check_mail != 1;
        h.check_buf = test ? reinterpret_cast<const vorq_pattern_ref *>(r->check_buf.code) : nullptr;
        h.first_only = r->target > 0;
        h.state = test ? RULE_HOT_TEST : RULE_HOT_NONE;
    }
    return h.state == RULE_HOT_TEST && vorq_param_test_known_miss(h.check_buf, h.first_only);
}

// The untraced walk over the index: only the rules listed under the
// buffer's first byte and the wide ones, merged in walk order, so that a
// call passes over no record of a rule its newest letter cannot reach. The
// first byte is read again after every rule tried (a rule that passes its
// tests and then meets a false positive upper-cases it): when it changed,
// the walk goes on from the same place in the new byte's list.
template <class T>
const rule *indexed_walk(const rule_index &ix, const char *func_name, const char *buf, int buf_len, int32_t min_level,
                         int32_t app_id, int32_t group, T &t) {
    unsigned char c = static_cast<unsigned char>(buf[0]);
    const uint32_t *list = ix.by_byte + ix.by_byte_start[c];
    const uint32_t *list_end = ix.by_byte + ix.by_byte_start[c + 1];
    const uint32_t *w = ix.wide;
    const uint32_t *w_end = ix.wide + ix.wide_count;
    uint32_t group_at = UINT32_MAX;
    bool enabled = false;
    while (list != list_end || w != w_end) {
        uint32_t k;
        bool wide = false;
        if (w == w_end || (list != list_end && *list < *w)) {
            k = *list++;
        } else {
            k = *w++;
            wide = true;
        }
        const uint32_t gi = ix.group_of[k];
        if (gi != group_at) {
            group_at = gi;
            enabled = vorq_group_enabled(ix.groups[gi].group, app_id, group) != 0;
        }
        // A rule listed under c can begin with c; only a wide one is asked.
        if (!enabled || (wide && !ix.bytes[k].has(c))) continue;
        if (passes_over(ix.hot[k], ix.rules[k])) continue;
        if (member_fires(ix.rules[k], buf, buf_len, func_name, min_level, t)) return ix.rules[k];
        const unsigned char now = static_cast<unsigned char>(buf[0]);
        if (now != c) {
            c = now;
            list = std::upper_bound(ix.by_byte + ix.by_byte_start[c], ix.by_byte + ix.by_byte_start[c + 1], k);
            list_end = ix.by_byte + ix.by_byte_start[c + 1];
        }
    }
    return nullptr;
}

template <class T>
const rule *recognizer(const char *func_name, const char *buf, int buf_len, int32_t min_level, int32_t app_id,
                       int32_t group, T &t) {
    // The indexed walk passes over the rules whose detection cannot begin
    // with the buffer's first byte; for them the full walk answers "no" with
    // no side effect, but for the per-rule timing, so the full walk serves
    // while timing is on. The first byte is read again at every rule: a rule
    // that passes its tests but then meets a false positive upper-cases it.
    const rule_index *ix = vorq_rule_index_of(global_data_ptr);
    const walk_rounds round;
    if constexpr (!T::on) {
        if (ix != nullptr && buf != nullptr && buf_len > 0 && !vorq_counter_saver_is_active()) {
            const rule *r = indexed_walk(*ix, func_name, buf, buf_len, min_level, app_id, group, t);
            return r != nullptr ? r : script_recognizer(func_name, buf, buf_len, t);
        }
    }
    if (ix != nullptr && buf != nullptr && buf_len > 0 && !vorq_counter_saver_is_active()) {
        for (uint32_t gi = 0; gi < ix->group_count; ++gi) {
            const rule_index_group &entry = ix->groups[gi];
            t.at_group(entry.group->group_id);
            if (!vorq_group_enabled(entry.group, app_id, group)) {
                if constexpr (T::on)
                    for (uint32_t k = entry.first; k < entry.end; ++k)
                        t.step(ix->rules[k], VORQ_TRACE_GROUP_DISABLED, buf, buf_len);
                continue;
            }
            for (uint32_t k = entry.first; k < entry.end; ++k) {
                if (!ix->bytes[k].has(static_cast<unsigned char>(buf[0]))) {
                    t.step(ix->rules[k], VORQ_TRACE_INDEX_SKIPPED, buf, buf_len);
                    continue;
                }
                if (member_fires(ix->rules[k], buf, buf_len, func_name, min_level, t)) return ix->rules[k];
            }
        }
    } else if (global_data_ptr != nullptr) {
        for (const rules_group *g = global_data_ptr->group_detectors; g != nullptr; g = g->next) {
            t.at_group(g->group_id);
            if (!vorq_group_enabled(g, app_id, group)) {
                if constexpr (T::on)
                    for (const struct group_member *m = g->members; m != nullptr; m = m->next)
                        if (m->rule != nullptr) t.step(m->rule, VORQ_TRACE_GROUP_DISABLED, buf, buf_len);
                continue;
            }
            for (const struct group_member *m = g->members; m != nullptr; m = m->next) {
                if (m->rule != nullptr && member_fires(m->rule, buf, buf_len, func_name, min_level, t)) return m->rule;
            }
        }
    }
    return script_recognizer(func_name, buf, buf_len, t);
}

// 1 when the buffer is a known false positive, untraced (the request-init chain).
bool false_positive_quiet(const rule *r, const char *buf, int len) {
    quiet q;
    return false_positive(r, buf, len, q);
}

}  // namespace

int vorq_group_enabled(const rules_group *g, int32_t app_id, int64_t requested) {
    if (requested != 0 && requested == static_cast<int64_t>(g->group_id)) return 1;
    return g->enabled == 1 && (app_id == 0 || static_cast<uint32_t>(app_id) == g->app_name_id);
}

extern "C" {

int32_t vorq_get_app_id(void) { return 0; }

int vorq_is_group_enabled(const void *group, int32_t app_id, int64_t group_requested) {
    if (group == nullptr) return 0;
    return vorq_group_enabled(static_cast<const rules_group *>(group), app_id, group_requested);
}

int vorq_result_action(const vorq_check_result *res, int action) {
    if (res != nullptr && res->recognizer == VORQ_RECOGNIZER_INTERNAL) return 0;
    return action;
}

int vorq_default_recognizer_rule_match(const void *rule_record, char *buf, int buf_len, const char *func_name) {
    quiet q;
    return rule_match(static_cast<const rule *>(rule_record), buf, buf_len, func_name, q) ? 1 : 0;
}

const void *vorq_script_default_recognizer(const char *func_name, const char *buf, int buf_len) {
    if (vorq_trace_callback != nullptr) {
        tracing t{vorq_trace_callback, vorq_trace_user, 0};
        return script_recognizer(func_name, buf, buf_len, t);
    }
    quiet q;
    return script_recognizer(func_name, buf, buf_len, q);
}

const void *vorq_default_recognizer(const char *func_name, const char *buf, int buf_len, int32_t min_level,
                                    int32_t app_id, int32_t group) {
    if (vorq_trace_callback != nullptr) {
        tracing t{vorq_trace_callback, vorq_trace_user, min_level};
        return recognizer(func_name, buf, buf_len, min_level, app_id, group, t);
    }
    quiet q;
    return recognizer(func_name, buf, buf_len, min_level, app_id, group, q);
}

int vorq_target_before_execution_negative(const void *rule_record, const char *script_path) {
    return vorq_target_fpa_positive(rule_record, script_path);
}

const void *vorq_default_recognizer_rinit(int32_t min_level, int32_t app_id, int32_t group, const char *script_path) {
    if (global_data_ptr == nullptr) return nullptr;
    for (const rules_group *g = global_data_ptr->group_detectors; g != nullptr; g = g->next) {
        if (!vorq_group_enabled(g, app_id, group)) continue;
        for (const struct group_member *m = g->members; m != nullptr; m = m->next) {
            const rule *r = m->rule;
            if (r == nullptr || r->level < min_level || (r->target & TARGET_BEFORE_EXECUTION) == 0) continue;
            uint64_t start = 0;
            vorq_counter_saver_savetimer(&start);
            const bool fires = vorq_target_before_execution_negative(r, script_path) &&
                               (r->no_fp_check != 0 || !false_positive_quiet(r, "", 0));
            vorq_counter_saver_add_rule(static_cast<uint32_t>(r->id), start);
            if (fires) return r;
        }
    }
    return nullptr;
}

void vorq_check_chain(void * /*ctx*/, vorq_check_result *res, int log_all, const char *func_name, char *buf,
                      int buf_len, int32_t min_level, int32_t group) {
    if (res == nullptr) return;
    vorq_result_zero(res);
    vorq_judgement_note(buf, buf_len);
    if (buf != nullptr && buf_len >= 0) {
        const rule *r = static_cast<const rule *>(
            vorq_default_recognizer(func_name, buf, buf_len, min_level, vorq_get_app_id(), group));
        if (r != nullptr) vorq_result_fill_rule(res, r);
    }
    vorq_result_finish(res, log_all);
}

void vorq_check_chain_rinit(vorq_check_result *res, int log_all, int32_t min_level, int32_t group,
                            const char *script_path) {
    if (res == nullptr) return;
    vorq_result_zero(res);
    vorq_judgement_note_empty();
    if (!vorq_pd_database_check_rinit(res, min_level, group, "", 0)) {
        const rule *r =
            static_cast<const rule *>(vorq_default_recognizer_rinit(min_level, vorq_get_app_id(), group, script_path));
        if (r != nullptr) vorq_result_fill_rule(res, r);
    }
    vorq_result_finish(res, log_all);
}

void vorq_func_foreach(vorq_func_cb cb) {
    if (cb == nullptr) return;
    if (vorq_pd_database_func_foreach(cb)) return;
    if (func_dict_ptr == nullptr) return;
    hash_map *dict = tmap(func_dict_ptr);
    hash_map *loggers = writeloggers_ptr != nullptr ? tmap(writeloggers_ptr) : nullptr;
    map_cursor cur = map_iter_();
    for (const char *name = map_next_(dict, &cur); name != nullptr; name = map_next_(dict, &cur)) {
        const int logged = loggers != nullptr && map_get_(loggers, name) != nullptr;
        cb(name, static_cast<const char *>(map_value_(&cur)), 1, logged, nullptr);
    }
    if (loggers == nullptr) return;
    cur = map_iter_();
    for (const char *name = map_next_(loggers, &cur); name != nullptr; name = map_next_(loggers, &cur))
        if (map_get_(dict, name) == nullptr) cb(name, nullptr, 0, 1, nullptr);
}

}  // extern "C"
