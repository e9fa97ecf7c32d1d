// Prechecks and targets: each tests one aspect of the current call (the
// script's name, the parameters, the files they name, the function name, a
// mail port, the malware directory, the exclude list, false-positive lists)
// against one setting of a rule and answers 1 (the rule may fire) or 0. A
// setting that the rule does not have passes.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "brp_map.h"
#include "rev_ordered_set.h"
#include "pattern_db_state.h"
#include "state.h"
#include "stored_regex.h"
#include "trace.h"

namespace {

// The target bits are tested in the order 2, 1, 4 by vorq_target_wp_core_protect and the first one
// found decides, so a target of 3 behaves as 2. A positive target with none of these bits, such as
// 8, never lets the rule fire.
constexpr uint32_t TARGET_SCRIPT_NEGATIVE = 1;  // "fpa_notblock_postitive_script_negative"
constexpr uint32_t TARGET_NEGATIVE = 2;         // "fpa_negative"
constexpr uint32_t TARGET_NEGATIVE_ONLY = 4;    // "fpa_negative_only"
constexpr char FP_WILDCARD[] = "***";
constexpr size_t MAIL_HOST_SCAN = 255;

// The malware directory: its path and a descriptor of it, -1 when unset.
char malware_dir_path[VORQ_PATH_MAX];
// Owned here: the setter closes the old descriptor before it opens another. While it is -1, both
// inclusion prechecks answer 0.
int malware_dir_fd = -1;

int param_count() { return vorq_get_params_new_numb(); }

// Matches a secondary test's text or pattern against parameter i (i < the
// count) from its first byte (text) or anywhere (pattern).
bool re_hits(const rule_re *re, int i) {
    // The callers let only kinds 1 and 2 through, so whatever is not text here is a pattern. The
    // length test comes first to keep memcmp inside the parameter. The text "/etc" hits
    // "/etc/passwd" but not "a/etc", and a text of length 0 hits every parameter.
    if (re->kind == 1) {
        uint32_t len = 0;
        const char *v = vorq_param_at(i, &len);
        return len >= re->len && std::memcmp(v, re->text, re->len) == 0;
    }
    return re->rc > 0 && vorq_param_pattern_hits(re->code, i) != 0;
}

// The directory of the current script (up to its last "/"), or `fallback`.
void script_dir(char *out, const char *fallback) {
    uint32_t len = 0;
    const char *script = vorq_cur_script(&len);
    const char *slash = len > 0 ? static_cast<const char *>(memrchr(script, '/', len)) : nullptr;
    if (slash == nullptr) {
        std::snprintf(out, VORQ_PATH_MAX, "%s", fallback);
        return;
    }
    // The slash itself is left out: "/var/www/a.php" gives n = 8 and "/var/www", while "/a.php"
    // gives n = 0 and an empty string, not "/".
    const size_t n = static_cast<size_t>(slash - script);
    std::memcpy(out, script, n);
    out[n] = '\0';
}

// `path` resolved against `base` to a real path, or the text itself.
const char *real_or_text(const char *path, const char *base, char *out) {
    // The result points either into `out` or at `path` itself, so both must outlive its use, and
    // callers read the result rather than `out`, which counts only on success.
    if (vorq_translate_to_real_path(path, base, out, VORQ_PATH_MAX) == 0) return out;
    return path;
}

// The length test must come first, because s + n - m would otherwise point before the text. An
// empty tail matches everything, so both callers deal with an empty setting before they get here.
bool ends_with(const char *s, size_t n, const char *tail, size_t m) {
    return n >= m && std::memcmp(s + n - m, tail, m) == 0;
}

bool mail_port(const char *text) {
    // atoi skips leading blanks and stops at the first character that is not a digit, so "25/x"
    // counts as 25 and a text without a leading number gives 0. It needs a NUL-terminated text.
    const int port = std::atoi(text);
    return port == 25 || port == 587 || port == 465;
}

// A false-positive chain: the entry that matches the buffer, or null, with
// its position in *index. Entries that start with "A" stand for "the buffer
// is empty"; `skip_a` leaves them out.
const rule *walk_fp_chain(const rule *r, const char *buf, int len, bool skip_a, int *index) {
    // The position counts every entry, including "A" entries that are passed over, so it stays the
    // entry's place in the whole chain. *index is written only on a match. A null buffer matches
    // nothing, while an empty one can still match a pattern.
    for (int i = 0; r != nullptr; r = r->next, ++i) {
        const bool is_a = r->detection != nullptr && r->detection[0] == 'A';
        if (is_a) {
            if (!skip_a && buf != nullptr && len == 0) return *index = i, r;
            continue;
        }
        if (r->detection_rc > 0 && buf != nullptr && vorq_run_pattern(r->detection_code, buf, len) > 0)
            return *index = i, r;
    }
    return nullptr;
}

// The position of a file in the list's `files` set is also the position of its chain in `rules`,
// an array of 8-byte pointers: file 2 has its chain at byte 16. An index out of range gives null,
// which the walk treats as an empty chain.
const rule *fp_chain_at(const fp_rule_list *l, int index) {
    if (index < 0 || index >= l->count || l->rules == nullptr) return nullptr;
    return static_cast<const rule *>(brp_load_ptr(reinterpret_cast<const unsigned char *>(l->rules) + 8 * index));
}

bool any_param_in(const rev_ordered_set *set) { return vorq_fast_bad_syscall_detection_by_map_reverse(set) != 0; }

}  // namespace

extern "C" {

void vorq_set_malware_directory_config(const char *path) {
    // The old directory is let go before the new path is looked at, so a null or empty path
    // switches the inclusion prechecks off. So does a path that cannot be opened as a directory,
    // since open then leaves -1.
    if (malware_dir_fd >= 0) close(malware_dir_fd);
    malware_dir_fd = -1;
    malware_dir_path[0] = '\0';
    if (path == nullptr || path[0] == '\0') return;
    std::snprintf(malware_dir_path, sizeof malware_dir_path, "%s", path);
    malware_dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int vorq_precheck_script_ext(const void *rule_record) {
    const rule *r = static_cast<const rule *>(rule_record);
    uint32_t len = 0;
    const char *script = vorq_cur_script(&len);
    // Kind 1 compares the end of the script's name with a text, kind 2 runs a pattern over the
    // name, and other kinds mean no setting and pass. A setting that is there but cannot be used
    // (empty text, pattern without a positive rc) answers 0 instead of passing.
    switch (r->script_ext_kind) {
    case 1:
        if (len == 0 || r->script_ext == nullptr || r->script_ext_len == 0) return 0;
        return ends_with(script, len, r->script_ext, r->script_ext_len);
    case 2:
        return r->script_ext_rc > 0 && vorq_run_pattern(r->script_ext_code, script, static_cast<int>(len)) > 0;
    default:
        return 1;
    }
}

int vorq_precheck_params_ext(const void *rule_record) {
    const rule *r = static_cast<const rule *>(rule_record);
    if (r->check_ext == nullptr || r->check_ext_len == 0) return 1;
    const int n = param_count();
    // With an extension set, a call without parameters cannot satisfy it; otherwise one parameter
    // with that ending is enough.
    if (n == 0) return 0;
    for (int i = 0; i < n; ++i) {
        uint32_t len = 0;
        const char *v = vorq_param_at(i, &len);
        if (ends_with(v, len, r->check_ext, r->check_ext_len)) return 1;
    }
    return 0;
}

int vorq_precheck_params(int64_t target, const void *rule_re_record) {
    const rule_re *re = static_cast<const rule_re *>(rule_re_record);
    if (re->kind != 1 && re->kind != 2) return 1;
    int n = param_count();
    // This test must stay ahead of the cut to one parameter, which would otherwise make re_hits
    // read parameter 0 of a call that has none.
    if (n == 0) return 0;
    if (target > 0) n = 1;  // rules with targets test the first parameter only
    for (int i = 0; i < n; ++i)
        if (re_hits(re, i)) return 1;
    return 0;
}

int vorq_precheck_param_fop(const void *rule_re_record, int index) {
    const rule_re *re = static_cast<const rule_re *>(rule_re_record);
    if (re->kind != 1 && re->kind != 2) return 1;
    // re_hits does not check its index, so a position the call does not have is refused here.
    if (index < 0 || index >= param_count()) return 0;
    return re_hits(re, index);
}

int vorq_precheck_function_name(const void *rule_record, const char *func_name) {
    const rule *r = static_cast<const rule *>(rule_record);
    // A rule without a function list passes; one that has a list but no map, or a call without a
    // name, does not. Only the presence of the name in the map counts, not the value stored under
    // it.
    if (r->has_functions == 0) return 1;
    if (func_name == nullptr || r->function_map == nullptr) return 0;
    return map_get_(tmap(r->function_map), func_name) != nullptr;
}

int vorq_precheck_susp_file_list(const void *rule_record) {
    const rule *r = static_cast<const rule *>(rule_record);
    if (r->has_danger_files == 0) return 1;
    return any_param_in(&r->danger_files);
}

int vorq_precheck_params_for_inclusion(void) {
    if (malware_dir_fd < 0 || !vorq_isset_cur_php_fname()) return 0;
    const int n = param_count();
    uint32_t script_len = 0;
    const char *script = vorq_cur_script(&script_len);
    for (int i = 0; i < n; ++i) {
        uint32_t len = 0;
        const char *v = vorq_param_at(i, &len);
        if (len > 0 && vorq_check_if_file_marked_as_danger(v, script, malware_dir_fd)) return 1;
    }
    return 0;
}

int vorq_precheck_params_for_inclusion_rinit(const char *script_path) {
    if (malware_dir_fd < 0 || script_path == nullptr) return 0;
    // The text is looked for anywhere in the path, not just at its end, and such scripts are
    // answered before the directory is consulted.
    if (std::strstr(script_path, "index.php") != nullptr) return 0;
    return vorq_check_if_file_marked_as_danger(script_path, script_path, malware_dir_fd);
}

int vorq_check_exclude_list(void) {
    const void *pattern = vorq_exclude_list_pattern();
    const int n = param_count();
    if (!vorq_exclude_list_opt() || pattern == nullptr || n == 0) return 0;
    char base[VORQ_PATH_MAX];
    // Relative parameters are resolved against the script's directory, or "/" when the script has
    // none. One that does not resolve is still matched, as the text it was given. Here 1 means
    // that some parameter matched the exclude pattern.
    script_dir(base, "/");
    char real[VORQ_PATH_MAX];
    for (int i = 0; i < n; ++i) {
        uint32_t len = 0;
        const char *v = vorq_param_at(i, &len);
        if (len == 0) continue;
        const char *path = real_or_text(v, base, real);
        if (vorq_run_unanchored(static_cast<const unsigned char *>(pattern), path,
                                static_cast<int>(std::strlen(path))) > 0)
            return 1;
    }
    return 0;
}

int vorq_check_mail_heuristic(const char *func_name) {
    if (func_name == nullptr) return 0;
    const int n = param_count();
    uint32_t len = 0;
    // For "mail" the name alone is enough. The socket functions must also name a mail port, each
    // in its own place: parameter 1 for fsockopen and pfsockopen, after the first colon of
    // parameter 0 for stream_socket_client, parameter 2 for socket_connect. Names are compared
    // with case.
    if (std::strcmp(func_name, "mail") == 0) return 1;
    if (std::strcmp(func_name, "fsockopen") == 0 || std::strcmp(func_name, "pfsockopen") == 0) {
        if (n < 2) return 0;
        const char *port = vorq_param_at(1, &len);
        return len > 0 && mail_port(port);
    }
    if (std::strcmp(func_name, "stream_socket_client") == 0) {
        if (n < 1) return 0;
        const char *target = vorq_param_at(0, &len);
        // The search for the colon covers at most the first 255 bytes and never more than the
        // parameter holds. With "mx:587" the text after the colon gives 587, a mail port.
        const size_t scan = len < MAIL_HOST_SCAN ? len : MAIL_HOST_SCAN;
        const char *colon = static_cast<const char *>(std::memchr(target, ':', scan));
        return colon != nullptr && mail_port(colon + 1);
    }
    if (std::strcmp(func_name, "socket_connect") == 0) {
        if (n < 3) return 0;
        return mail_port(vorq_param_at(2, &len));
    }
    return 0;
}

int vorq_target_detection_by_map_reverse(const char *path, const void *set) {
    if (path == nullptr || set == nullptr) return 0;
    const auto *s = static_cast<const rev_ordered_set *>(set);
    char base[VORQ_PATH_MAX];
    script_dir(base, "/");
    char real[VORQ_PATH_MAX];
    const char *p = real_or_text(path, base, real);
    const size_t len = std::strlen(p);
    // Two lookups are made: the whole path, then the path cut before its last slash, so
    // "/a/b/c.php" is tried with 10 bytes and then as "/a/b" with 4. A path without a slash gets
    // only the first.
    if (vorq_rev_ordered_find_partial(s, p, static_cast<uint32_t>(len)) >= 0) return 1;
    const char *slash = std::strrchr(p, '/');
    if (slash == nullptr) return 0;
    return vorq_rev_ordered_find_partial(s, p, static_cast<uint32_t>(slash - p)) >= 0;
}

int vorq_script_excluded(const char *name) {
    // exclude_files_ptr is null with nothing loaded and in pattern-database
    // mode, where a database that marks calls as the walk does answers.
    if (name != nullptr && exclude_files_ptr == nullptr) return vorq_pd_script_excluded(name) ? 1 : 0;
    return name != nullptr && exclude_files_ptr != nullptr && vorq_target_detection_by_map_reverse(name, exclude_files_ptr)
               ? 1
               : 0;
}

int vorq_target_fpa_positive(const void *rule_record, const char *script_path) {
    // The script's extension must pass first. After that the rule may fire unless the script is in
    // the exclude set; without a set or a path nothing can exclude it.
    if (!vorq_precheck_script_ext(rule_record)) return 0;
    if (exclude_files_ptr == nullptr || script_path == nullptr) return 1;
    return !vorq_target_detection_by_map_reverse(script_path, exclude_files_ptr);
}

int vorq_target_fpa_postivie_detection_by_map_reverse(void) {
    return exclude_files_ptr != nullptr && any_param_in(exclude_files_ptr);
}

int vorq_target_wp_core_check_fopen(const char *func_name) {
    if (func_name == nullptr || std::strncmp(func_name, "fopen", 5) != 0 || param_count() < 2) return 0;
    uint32_t len = 0;
    const char *mode = vorq_param_at(1, &len);
    // Only the exact modes "r" and "rb" count as plain reading; "r+", which also allows writing,
    // does not.
    return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

int vorq_target_wp_core_protect(const void *rule_record, const char *func_name) {
    const rule *r = static_cast<const rule *>(rule_record);
    const int64_t target = static_cast<int64_t>(r->target);
    if (target <= 0) return 1;
    // Whether a parameter is in the exclude set is worked out once, as all three target kinds use
    // it. Without a set it is false.
    const bool param_excluded = vorq_target_fpa_postivie_detection_by_map_reverse() != 0;
    if ((target & TARGET_NEGATIVE) != 0) return !param_excluded;
    // With target 1, a plain read never fires and a call with no excluded parameter does. When a
    // parameter is excluded, the script decides: the rule fires only if the script is known and is
    // not in the set itself. Target 4 has no such second chance.
    if ((target & TARGET_SCRIPT_NEGATIVE) != 0) {
        if (vorq_target_wp_core_check_fopen(func_name)) return 0;
        if (!param_excluded) return 1;
        if (!vorq_isset_cur_php_fname() || exclude_files_ptr == nullptr) return 0;
        return !vorq_target_detection_by_map_reverse(vorq_get_cur_php_fname(), exclude_files_ptr);
    }
    if ((target & TARGET_NEGATIVE_ONLY) != 0) return !vorq_target_wp_core_check_fopen(func_name) && !param_excluded;
    return 0;
}

int vorq_check_fp_inner(const char *buf, int len, int wildcard, const void *list) {
    int index = 0;
    return vorq_fp_entry_inner(buf, len, wildcard, static_cast<const fp_rule_list *>(list), &index) != nullptr;
}

int vorq_check_fp(const char *buf, int len, int wildcard) { return vorq_check_fp_inner(buf, len, wildcard, fp_list_ptr); }

int vorq_check_null_file_size(const char *path) {
    if (path == nullptr || path[0] == '\0') return 1;
    char base[VORQ_PATH_MAX];
    // The fallback is an empty base here, not "/" as in the exclude checks. A missing path, a
    // failed stat and a file of size 0 all answer 1, so 0 means that stat found something with a
    // size other than zero.
    script_dir(base, "");
    char real[VORQ_PATH_MAX];
    const char *p = real_or_text(path, base, real);
    struct stat st;
    if (stat(p, &st) != 0) return 1;
    return st.st_size == 0;
}

}  // extern "C"

const rule *vorq_fp_entry_inner(const char *buf, int len, int wildcard, const fp_rule_list *l, int *index) {
    if (l == nullptr) return nullptr;
    uint32_t script_len = 0;
    const char *script = vorq_cur_script(&script_len);
    const int at = vorq_rev_ordered_find_partial(&l->files, script, script_len);
    if (at >= 0) {
        // The script has a list of its own: it alone decides.
        return walk_fp_chain(fp_chain_at(l, at), buf, len, false, index);
    }
    // The "***" list is a fallback for scripts without a list of their own, and only when the
    // caller asks for it.
    if (wildcard == 0) return nullptr;
    const int any = vorq_rev_ordered_find_partial(&l->files, FP_WILDCARD, sizeof FP_WILDCARD - 1);
    if (any < 0) return nullptr;
    // "A" entries are left out here, so an empty buffer is not accepted through them for every
    // script; they work only in a script's own list.
    return walk_fp_chain(fp_chain_at(l, any), buf, len, true, index);
}
