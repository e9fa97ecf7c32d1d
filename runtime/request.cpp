// The request lifecycle for a host: what it does at the start of every
// request (buffers, parameters, environment, counters, current script) and
// at its end, in the order the PHP extension did it.
#include <cstring>

#include "request_env.h"
#include "state.h"

namespace {

// Longest "NAME=value" entry the environment keeps (vorq_add_func_param_value's cap).
constexpr size_t ENV_ENTRY_MAX = 1024;

// The repeat limit of the last vorq_request_begin, for the queue buffer at the end.
uint64_t last_repeat_limit;

// The kept variables as `get_var` answers them, each "NAME=value" cut to
// ENV_ENTRY_MAX bytes.
void fill_from_host(const vorq_request_info &info) {
    vorq_init_global_server_no_env();
    char entry[ENV_ENTRY_MAX + 1];
    for (int i = 0; const char *name = vorq_request_var_name(i); ++i) {
        const size_t name_len = std::strlen(name);
        const char *value = info.get_var(info.ctx, name, name_len);
        if (value == nullptr) continue;
        std::memcpy(entry, name, name_len);  // every kept name is far shorter than an entry
        entry[name_len] = '=';
        const size_t room = ENV_ENTRY_MAX - name_len - 1;
        const size_t value_len = strnlen(value, room);
        std::memcpy(entry + name_len + 1, value, value_len);
        const int len = static_cast<int>(name_len + 1 + value_len);
        entry[len] = '\0';
        if (vorq_need_save_env_variable(entry, len)) vorq_add_value_to_global_server(entry, len);
    }
}

}  // namespace

extern "C" {

void vorq_request_begin(const vorq_request_info *info) {
    const vorq_request_info none{};
    const vorq_request_info &in = info != nullptr ? *info : none;
    last_repeat_limit = in.repeat_limit;
    vorq_queue_buffer_init(in.repeat_limit);
    vorq_reset_logger_rce();
    vorq_free_func_params_new();
    if (in.get_var == nullptr)
        vorq_init_global_server();  // the process environment
    else
        fill_from_host(in);
    vorq_packets_stats_rinit();
    if (in.script_path != nullptr && in.script_path[0] != '\0') vorq_set_cur_php_fname(in.script_path, nullptr, 0);
}

void vorq_request_end(void) {
    vorq_free_func_params_new();
    vorq_free_queue();
    vorq_reset_cur_php_fname();
    vorq_clean_global_server();
    vorq_queue_buffer_init(last_repeat_limit);
}

}  // extern "C"
