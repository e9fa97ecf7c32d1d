/* vorq_call.c: judging one watched call: its parameters as text in the
 * library's table, its letter in the queue, the current script, the chain
 * (or the pattern database's entry), and the action the verdict asks for. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_vorq.h"

/* At most this many parameters go into the library's table (its size). */
#define MAX_PARAMS 10

/* ------------------------------------------------------------------------
 * Names kept alive for the request
 * ------------------------------------------------------------------------ */

/* The library caches per-script rules by the address of the name it was
 * given, so each distinct name must keep one address for the whole request
 * and never be freed and reused meanwhile (an eval'd code's file name is
 * freed right after the eval). */
const char *vorq_stable_name(const char *name, size_t len) {
    if (vorq_host.names == NULL) return name;
    zval *kept = zend_hash_str_find(vorq_host.names, name, len);
    if (kept != NULL) return Z_STRVAL_P(kept);
    zval copy;
    ZVAL_STR(&copy, zend_string_init(name, len, 0));
    kept = zend_hash_str_add(vorq_host.names, name, len, &copy);
    return kept ? Z_STRVAL_P(kept) : name;
}

/* ------------------------------------------------------------------------
 * One watched call
 * ------------------------------------------------------------------------ */

/* One parameter as text: strings as they are, numbers and booleans as PHP
 * converts them, null as the empty text. Arrays, objects and resources are
 * not converted: their slot holds the empty text, so that the parameters
 * after them keep their positions. */
static void add_param(zval *arg) {
    char num[64];
    int n;
    ZVAL_DEREF(arg);
    switch (Z_TYPE_P(arg)) {
    case IS_STRING:
        vorq_add_func_param_new(Z_STRVAL_P(arg), Z_STRLEN_P(arg) > INT_MAX ? INT_MAX : (int)Z_STRLEN_P(arg));
        return;
    case IS_LONG:
        n = snprintf(num, sizeof num, ZEND_LONG_FMT, Z_LVAL_P(arg));
        vorq_add_func_param_new(num, n);
        return;
    case IS_DOUBLE:
        n = snprintf(num, sizeof num, "%.*G", (int)(EG(precision) > 0 ? EG(precision) : 17), Z_DVAL_P(arg));
        vorq_add_func_param_new(num, n < (int)sizeof num ? n : (int)sizeof num - 1);
        return;
    case IS_TRUE:
        vorq_add_func_param_new("1", 1);
        return;
    default:
        vorq_add_func_param_new("", 0);
        return;
    }
}

/* Offset of `exclude_files` (the set of script names never checked) in the
 * loaded root record; the layout is in docs/formats.md. */
#define ROOT_EXCLUDE_FILES 2368

/* The last script asked about and its answer: the test resolves the path,
 * so it runs once per script change, not once per call. */
static const char *excluded_name;
static bool excluded_value;

bool vorq_script_excluded(const char *name) {
    if (name == excluded_name) return excluded_value;
    excluded_name = name;
    excluded_value = false;
    const char *root = vorq_get_database_version() == 0 ? (const char *)vorq_get_global_data() : NULL;
    if (root != NULL && name != NULL)
        excluded_value = vorq_target_detection_by_map_reverse(name, root + ROOT_EXCLUDE_FILES) != 0;
    return excluded_value;
}

/* The executing file of the last watched call, held by a reference so that
 * its address can't be reused for another name meanwhile, and the stable
 * name last given to the library: a loop of calls in one file costs no
 * lookup and no comparison. */
static zend_string *last_file;
static const char *last_file_name;
static const char *last_set_name;

void vorq_set_script(const char *stable) {
    if (stable == last_set_name) return;
    last_set_name = stable;
    vorq_set_cur_php_fname(stable, NULL, 0);
}

static const char *executing_script(void) {
    zend_string *file = zend_get_executed_filename_ex();
    if (file == NULL) return NULL;
    if (file != last_file) {
        if (last_file) zend_string_release(last_file);
        last_file = zend_string_copy(file);
        last_file_name = vorq_stable_name(ZSTR_VAL(file), ZSTR_LEN(file));
    }
    return last_file_name;
}

void vorq_call_request_end(void) {
    excluded_name = NULL;
    last_set_name = NULL;
    if (last_file) zend_string_release(last_file);
    last_file = NULL;
    last_file_name = NULL;
}

/* Runs the chain for one watched call whose parameters are already in the
 * table; fills `res` (nothing fired when the script is one never checked). */
static void check_call(const char *func, const char descriptor[3], const void *pd_entry, vorq_check_result *res) {
    char letter = descriptor[0];
    vorq_param_check(&letter, NULL, vorq_get_params_flags(descriptor));
    vorq_queue_buffer_add(letter);
    const char *script = executing_script();
    if (script != NULL) vorq_set_script(script);
    if (vorq_script_excluded(script)) {
        memset(res, 0, sizeof *res);
        return;
    }
    char *buf = vorq_queue_buffer_string();
    int len = vorq_queue_buffer_string_len();
    if (vorq_get_database_version() == 1 && pd_entry != NULL)
        vorq_pd_database_check(res, pd_entry, buf, len, VORQ_G(log_all), (int32_t)VORQ_G(min_level),
                               (int32_t)VORQ_G(group));
    else
        vorq_check_chain(NULL, res, VORQ_G(log_all), func, buf, len, (int32_t)VORQ_G(min_level),
                         (int32_t)VORQ_G(group));
}

/* The action for a verdict: 1 block, 0 call through. Writes the verdict
 * line for every result. */
static int act_on(const char *func, const vorq_check_result *res) {
    if (!res->has_result) return 0;
    int wants_block = res->block_mode == 1 || res->block_mode == 2;
    /* Results of the internal recognizer are logged, never acted upon. */
    int action = vorq_result_action(res, wants_block);
    if (!action) {
        vorq_log_verdict(func, res, "logged");
        return 0;
    }
    if (vorq_host.monitor) {
        vorq_log_verdict(func, res, "would_block");
        return 0;
    }
    vorq_log_verdict(func, res, "blocked");
    return 1;
}

bool vorq_checking(void) { return vorq_host.loaded && vorq_host.request_active; }

/* What a blocked call returns: what its declared return type allows, in
 * this order: false, null (also for void), the empty string, 0, 0.0, the
 * empty array; with a warning naming the rule. A function that allows
 * none of them (an object only) throws an Error with the same message. */
static void blocked_return(const zend_function *f, const vorq_check_result *res, zval *return_value) {
    const char *d = res->description ? res->description : "";
    uint32_t mask = MAY_BE_FALSE; /* untyped: false, as PHP's own failures */
    if ((f->common.fn_flags & ZEND_ACC_HAS_RETURN_TYPE) && f->internal_function.arg_info != NULL) {
        zend_type t = f->internal_function.arg_info[-1].type;
        if (ZEND_TYPE_IS_SET(t)) mask = ZEND_TYPE_PURE_MASK(t);
    }
    if (!(mask & (MAY_BE_FALSE | MAY_BE_NULL | MAY_BE_VOID | MAY_BE_STRING | MAY_BE_LONG | MAY_BE_DOUBLE | MAY_BE_ARRAY))) {
        zend_throw_error(NULL, "%s(): blocked by rule %d (%s)", ZSTR_VAL(f->common.function_name), res->rule_id, d);
        return;
    }
    php_error_docref(NULL, E_WARNING, "blocked by rule %d (%s)", res->rule_id, d);
    if (mask & MAY_BE_FALSE)
        RETVAL_FALSE;
    else if (mask & (MAY_BE_NULL | MAY_BE_VOID))
        RETVAL_NULL();
    else if (mask & MAY_BE_STRING)
        RETVAL_EMPTY_STRING();
    else if (mask & MAY_BE_LONG)
        RETVAL_LONG(0);
    else if (mask & MAY_BE_DOUBLE)
        RETVAL_DOUBLE(0.0);
    else
        RETVAL_EMPTY_ARRAY();
}

/* The judgement of one call of a hooked function: true when it may call
 * through. Kept out of vorq_call_function, which stays below the original
 * handler while the function runs: callbacks that recurse through a
 * watched function would otherwise carry this frame at every level. */
static zend_never_inline bool judge_call(vorq_hook *h, zend_execute_data *execute_data, zval *return_value) {
    vorq_reload_check();
    if (!vorq_host.loaded) return true;
    if (!h->watched && !h->write_log) {
        vorq_queue_buffer_anyop();
        return true;
    }
    /* Every call that is logged fills the table, so that its line shows its
     * own parameters, not another call's. */
    vorq_free_func_params_new();
    uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
    for (uint32_t i = 0; i < argc && i < MAX_PARAMS; i++) add_param(ZEND_CALL_ARG(execute_data, i + 1));
    vorq_check_result res;
    if (!h->watched) { /* write-logged only */
        vorq_queue_buffer_anyop();
        memset(&res, 0, sizeof res);
        vorq_log_verdict(h->name, &res, "call");
        return true;
    }
    check_call(h->name, h->descriptor, h->pd_entry, &res);
    if (act_on(h->name, &res)) {
        blocked_return(execute_data->func, &res, return_value);
        return false;
    }
    if (h->write_log && !res.has_result) vorq_log_verdict(h->name, &res, "call");
    return true;
}

/* One call of a hooked function; `next` is the handler that does the
 * function's work. Nothing of this frame is needed once `next` is
 * reached, so the compiler makes it a jump. */
void vorq_call_function(vorq_hook *h, zif_handler next, INTERNAL_FUNCTION_PARAMETERS) {
    if (vorq_host.request_active && !judge_call(h, execute_data, return_value)) return;
    next(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* One include or eval with its one parameter. */
int vorq_call_construct(const char *name, const char descriptor[3], bool watched, bool write_log,
                        const void *pd_entry, const char *param, size_t len, int32_t *rule_id) {
    if (vorq_host.request_active) vorq_reload_check();
    if (!vorq_checking() || (!watched && !write_log)) return 0;
    vorq_check_result res;
    vorq_free_func_params_new();
    vorq_add_func_param_new(param, len > INT_MAX ? INT_MAX : (int)len);
    if (!watched) { /* write-logged only: the line shows this construct's parameter */
        memset(&res, 0, sizeof res);
        vorq_log_verdict(name, &res, "call");
        return 0;
    }
    check_call(name, descriptor, pd_entry, &res);
    if (!act_on(name, &res)) return 0;
    *rule_id = res.rule_id;
    zend_error(E_WARNING, "%s(): blocked by rule %d (%s)", name, res.rule_id, res.description ? res.description : "");
    return 1;
}
