// One watched call from the host's side: what a host does between putting
// the call's parameters in the table and acting on the verdict, in one
// place, so that the PHP extension and any other caller (a rule checker)
// judge a call the same way with either engine.
#include <cstring>

#include "check_result.h"
#include "pattern_db_state.h"
#include "state.h"

extern "C" {

void vorq_check_call(vorq_call *call, vorq_check_result *res) {
    if (res == nullptr) return;
    vorq_result_zero(res);
    if (call == nullptr || call->func_name == nullptr) return;
    if (call->other_calls != 0) {
        vorq_queue_buffer_anyops(call->other_calls);
        call->other_calls = 0;
    }
    // The letter and its mark, by the engine in use. A database that marks
    // calls as the rule walk does runs the same tests on its own lists, so
    // that both engines' queues hold the same letters.
    const void *entry = nullptr;
    char letter = '\0';
    if (vorq_get_database_version() == 1) {
        entry = call->pd_entry != nullptr ? call->pd_entry : vorq_pd_entry_named(call->func_name);
        if (!vorq_pd_mark_letter(entry, &letter)) entry = nullptr;
        if (entry != nullptr && letter == '\0') {  // a write-logged function that is not watched
            vorq_queue_buffer_anyop();
            return;
        }
    }
    if (entry == nullptr) {
        char found[3];
        const char *d = call->descriptor != nullptr ? call->descriptor : vorq_is_function_hooked(call->func_name, found);
        if (d == nullptr) {
            vorq_queue_buffer_anyop();
            return;
        }
        letter = d[0];
        vorq_param_check(&letter, nullptr, vorq_get_params_flags(d));
    }
    vorq_queue_buffer_add(letter);
    // The per-script rules are cached by the host's pointer: a name set
    // again under the same pointer changes nothing.
    if (call->script != nullptr && call->script != vorq_cur_script_host_ptr())
        vorq_set_cur_php_fname(call->script, nullptr, 0);
    if (call->excluded < 0) call->excluded = vorq_script_excluded(call->script) != 0 ? 1 : 0;
    if (call->excluded != 0) return;
    char *buf = vorq_queue_buffer_string();
    const int len = vorq_queue_buffer_string_len();
    if (entry != nullptr)
        vorq_pd_database_check(res, entry, buf, len, call->log_all, call->min_level, call->group);
    else
        vorq_check_chain(nullptr, res, call->log_all, call->func_name, buf, len, call->min_level, call->group);
}

}  // extern "C"
