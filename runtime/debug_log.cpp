// Debug log and dictionary printing: the per-process debug log file, a
// call's parameters written into it, the letter dictionary and the enabled
// rule groups printed on standard output, the RCE-logger mode flag, and
// whether the loaded storage watches eval.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "brp_map.h"
#include "state.h"
#include "vorq.h"

namespace {

constexpr size_t debug_message_max = 16000;  // longer messages are cut

// 1 while every fired rule is to be reported by the internal recognizer.
int32_t rce_logger_flag;

// The text value of the entry under the cursor, or null.
const char *dict_text(const map_cursor &cur) { return static_cast<const char *>(map_value_(&cur)); }

}  // namespace

extern "C" {

// Each call opens "<base>.<pid>" for appending and closes it again, so the
// pieces of one line written by several calls stay in order and each
// process keeps its own file. A file that can't be opened, or a name that
// does not fit in VORQ_PATH_MAX bytes, drops the message.
int vorq_write_debug_log(const char *base, int mode, const char *fmt, ...) {
    if (base == nullptr || fmt == nullptr) return 0;
    char name[VORQ_PATH_MAX];
    const int n = snprintf(name, sizeof name, "%s.%d", base, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return 0;
    FILE *f = fopen(name, "ae");  // close-on-exec: the host may spawn programs
    if (f == nullptr) return 0;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char msg[debug_message_max];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);

    const auto sec = static_cast<long long>(tv.tv_sec);
    const auto msec = static_cast<long long>(tv.tv_usec / 1000);
    switch (mode) {
        case 1: fprintf(f, "[%lld.%lld] %s\n", sec, msec, msg); break;
        case 2: fprintf(f, "[%lld.%lld] %s", sec, msec, msg); break;
        case 0: fputs(msg, f); break;
        default: fprintf(f, "%s\n", msg); break;
    }
    fclose(f);
    return 0;
}

// One line in the debug log: time stamp, "FUNC PARAMS <title>:", each value
// followed by ",", line end. Nothing without a list or a log path.
void vorq_print_params(const vorq_func_param_list *list, const char *title, const char *log_path) {
    if (list == nullptr || log_path == nullptr) return;
    vorq_write_debug_log(log_path, 2, "FUNC PARAMS %s:", title == nullptr ? "" : title);
    for (const vorq_func_param_node *p = list->head; p != nullptr; p = p->next)
        vorq_write_debug_log(log_path, 0, "%s,", p->value == nullptr ? "" : p->value);
    vorq_write_debug_log(log_path, 3, "%s", "");
}

// The same over the parameter table; nothing when it is empty.
void vorq_print_params_new(const char *title, const char *log_path) {
    const int count = vorq_get_params_new_numb();
    if (count <= 0 || log_path == nullptr) return;
    vorq_write_debug_log(log_path, 2, "FUNC PARAMS %s:", title == nullptr ? "" : title);
    for (int i = 0; i < count; i++) {
        uint32_t len = 0;
        const char *value = vorq_param_at(i, &len);
        const int shown = len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
        vorq_write_debug_log(log_path, 0, "%.*s,", value == nullptr ? 0 : shown, value == nullptr ? "" : value);
    }
    vorq_write_debug_log(log_path, 3, "%s", "");
}

// "<letter>\t<function>" for every watched function, then "<c>\t<text>" for
// every groups_map entry whose text is not itself a watched function (c is
// the first character of the entry's name).
void vorq_print_func_dict_letter(void) {
    if (global_data_ptr == nullptr || func_dict_ptr == nullptr) return;
    map_cursor cur = map_iter_();
    while (const char *name = map_next_(tmap(func_dict_ptr), &cur)) {
        const char *descriptor = dict_text(cur);
        if (descriptor != nullptr) printf("%c\t%s\n", descriptor[0], name);
    }
    typed_map *groups = &global_data_ptr->groups_map;
    cur = map_iter_();
    while (const char *name = map_next_(tmap(groups), &cur)) {
        const char *text = dict_text(cur);
        if (text != nullptr && map_get_(tmap(func_dict_ptr), text) == nullptr) printf("%c\t%s\n", name[0], text);
    }
}

// Each letter once, at its first function in func_dict's order: with the
// groups_map text of the one-character key of that letter when there is
// one, else with that function's name.
void vorq_print_func_dict(void) {
    if (global_data_ptr == nullptr || func_dict_ptr == nullptr) return;
    bool seen[256] = {};
    typed_map *groups = &global_data_ptr->groups_map;
    map_cursor cur = map_iter_();
    while (const char *name = map_next_(tmap(func_dict_ptr), &cur)) {
        const char *descriptor = dict_text(cur);
        if (descriptor == nullptr) continue;
        const auto letter = static_cast<unsigned char>(descriptor[0]);
        if (seen[letter]) continue;
        seen[letter] = true;
        const char key[2] = {static_cast<char>(letter), '\0'};
        const auto *text = static_cast<const char *>(map_get_(tmap(groups), key));
        printf("%c\t%s\n", letter, text != nullptr ? text : name);
    }
}

// "<group_id>\t<group_name>" for every group enabled with application id 0
// and no requested group.
void vorq_print_groups_dict(void) {
    if (global_data_ptr == nullptr || func_dict_ptr == nullptr) return;
    for (const rules_group *g = global_data_ptr->group_detectors; g != nullptr; g = g->next)
        if (vorq_group_enabled(g, 0, 0))
            printf("%d\t%s\n", static_cast<int>(g->group_id), g->group_name == nullptr ? "" : g->group_name);
}

void vorq_reset_logger_rce(void) { rce_logger_flag = 0; }
void vorq_set_logger_rce(void) { rce_logger_flag = 1; }
int vorq_is_rce_logger_log_mode(void) { return rce_logger_flag == 1 ? 1 : 0; }

// Without a storage's func_dict (nothing loaded, or the pattern database
// serves) every function may be watched, eval included.
int vorq_is_eval_in_func_list(void) {
    if (func_dict_ptr == nullptr) return 1;
    return map_get_(tmap(func_dict_ptr), "eval") != nullptr ? 1 : 0;
}

// The old-format operation record (1, 0, a, b), as a little-endian value.
uint32_t vorq_make_anyop_old(uint8_t a, uint8_t b) {
    return 1U | (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) << 24);
}

}  // extern "C"
