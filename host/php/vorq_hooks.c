/* vorq_hooks.c: where PHP meets the rules. Every internal function that the
 * loaded rules watch gets its handler wrapped; include/require (and their
 * _once forms) and eval are watched through the compile hooks; every other
 * call counts as an operation in the request's queue. A watched call fills
 * the library's parameter table, puts its letter into the queue, runs the
 * check chain and turns the verdict into an action. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
#include "zend_observer.h"
#include "php_vorq.h"

/* At most this many parameters go into the library's table (its size). */
#define MAX_PARAMS 10

/* What the extension keeps for one hooked internal function. The record
 * lives as long as the process; its address sits in the function's reserved
 * slot, so the wrapper finds it without a lookup. */
typedef struct vorq_hook {
    zend_internal_function *fn;
    zif_handler original;
    char name[64];
    char descriptor[3];
    bool watched;        /* the loaded rules check its calls */
    bool write_log;      /* its calls are written to the log */
    const void *pd_entry;
} vorq_hook;

/* include, include_once, require, require_once, eval: not functions, so
 * kept apart with the same fields. */
enum { C_INCLUDE, C_INCLUDE_ONCE, C_REQUIRE, C_REQUIRE_ONCE, C_EVAL, C_COUNT };
static const char *const construct_names[C_COUNT] = {"include", "include_once", "require", "require_once", "eval"};
typedef struct vorq_construct {
    char descriptor[3];
    bool watched;
    bool write_log;
    const void *pd_entry;
} vorq_construct;
static vorq_construct constructs[C_COUNT];

static vorq_hook **hooks;
static size_t hook_count, hook_cap;
static int reserved_slot = -1;

static zend_op_array *(*original_compile_file)(zend_file_handle *, int);
static zend_op_array *(*original_compile_string)(zend_string *, const char *, zend_compile_position);
static bool compile_hooks_installed;

static ZEND_NAMED_FUNCTION(vorq_wrapper);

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

void vorq_hooks_request_end(void) {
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

static bool checking(void) { return vorq_host.loaded && vorq_host.request_active; }

static ZEND_NAMED_FUNCTION(vorq_wrapper) {
    zend_internal_function *fn = &execute_data->func->internal_function;
    vorq_hook *h = reserved_slot >= 0 ? (vorq_hook *)fn->reserved[reserved_slot] : NULL;
    if (h == NULL) {
        /* Never reached for a function we hooked; nothing to call otherwise. */
        RETURN_NULL();
    }
    if (vorq_host.request_active) vorq_reload_check();
    if (!checking() || (!h->watched && !h->write_log)) {
        if (checking()) vorq_queue_buffer_anyop();
        h->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
        return;
    }
    if (!h->watched) {  /* write-logged only */
        vorq_queue_buffer_anyop();
        vorq_check_result logged;
        memset(&logged, 0, sizeof logged);
        vorq_log_verdict(h->name, &logged, "call");
        h->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
        return;
    }
    vorq_free_func_params_new();
    uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
    for (uint32_t i = 0; i < argc && i < MAX_PARAMS; i++) add_param(ZEND_CALL_ARG(execute_data, i + 1));
    vorq_check_result res;
    check_call(h->name, h->descriptor, h->pd_entry, &res);
    if (act_on(h->name, &res)) {
        php_error_docref(NULL, E_WARNING, "blocked by rule %d (%s)", res.rule_id,
                         res.description ? res.description : "");
        RETURN_FALSE;
    }
    if (h->write_log && !res.has_result) vorq_log_verdict(h->name, &res, "call");
    h->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* ------------------------------------------------------------------------
 * Other calls: counted as operations
 * ------------------------------------------------------------------------ */

static void count_operation(zend_execute_data *execute_data) {
    zend_function *f = execute_data->func;
    if (f->type == ZEND_INTERNAL_FUNCTION && f->internal_function.handler == vorq_wrapper) return;
    if (checking()) vorq_queue_buffer_anyop();
}

static zend_observer_fcall_handlers observe_init(zend_execute_data *execute_data) {
    zend_function *f = execute_data->func;
    zend_observer_fcall_handlers none = {NULL, NULL};
    /* The top-level code of a script, an included file or an eval is no call. */
    if (f->common.function_name == NULL) return none;
    zend_observer_fcall_handlers h = {count_operation, NULL};
    return h;
}

void vorq_hooks_startup(void) {
    reserved_slot = zend_get_resource_handle("vorq");
    if (reserved_slot < 0)
        vorq_log_event("unprotected", "no reserved function slot is left for vorq: no function is hooked");
    zend_observer_fcall_register(observe_init);
}

/* ------------------------------------------------------------------------
 * include, require and eval
 * ------------------------------------------------------------------------ */

/* The construct that is compiling a file right now, or -1 when the file is
 * not compiled for an include (the main script, a prepend file, a lint). */
static int including_construct(void) {
    zend_execute_data *ex = EG(current_execute_data);
    if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL) return -1;
    if (ex->opline->opcode != ZEND_INCLUDE_OR_EVAL) return -1;
    switch (ex->opline->extended_value) {
    case ZEND_INCLUDE: return C_INCLUDE;
    case ZEND_INCLUDE_ONCE: return C_INCLUDE_ONCE;
    case ZEND_REQUIRE: return C_REQUIRE;
    case ZEND_REQUIRE_ONCE: return C_REQUIRE_ONCE;
    default: return -1;
    }
}

/* Checks one include or eval with its one parameter; the blocking rule's
 * identifier in *rule_id and 1 when it is blocked, else 0. */
static int check_construct(int c, const char *param, size_t len, int32_t *rule_id) {
    if (vorq_host.request_active) vorq_reload_check();
    const vorq_construct *k = &constructs[c];
    if (!checking() || (!k->watched && !k->write_log)) return 0;
    vorq_check_result res;
    if (!k->watched) {
        memset(&res, 0, sizeof res);
        vorq_log_verdict(construct_names[c], &res, "call");
        return 0;
    }
    vorq_free_func_params_new();
    vorq_add_func_param_new(param, len > INT_MAX ? INT_MAX : (int)len);
    check_call(construct_names[c], k->descriptor, k->pd_entry, &res);
    if (!act_on(construct_names[c], &res)) return 0;
    *rule_id = res.rule_id;
    zend_error(E_WARNING, "%s(): blocked by rule %d (%s)", construct_names[c], res.rule_id,
               res.description ? res.description : "");
    return 1;
}

static zend_op_array *vorq_compile_file(zend_file_handle *fh, int type) {
    if (fh->primary_script && vorq_host.block_script) {
        zend_error(E_WARNING, "%s: blocked by rule %d at request start",
                   fh->filename ? ZSTR_VAL(fh->filename) : "script", (int)vorq_host.block_rule);
        return NULL;
    }
    int c = including_construct();
    int32_t rule_id = 0;
    if (c >= 0 && fh->filename != NULL &&
        check_construct(c, ZSTR_VAL(fh->filename), ZSTR_LEN(fh->filename), &rule_id)) {
        /* Fail as PHP fails to open the file: a warning and false for
         * include, a fatal error for require. */
        zend_message_dispatcher((c == C_REQUIRE || c == C_REQUIRE_ONCE) ? ZMSG_FAILED_REQUIRE_FOPEN
                                                                        : ZMSG_FAILED_INCLUDE_FOPEN,
                                ZSTR_VAL(fh->filename));
        return NULL;
    }
    return original_compile_file(fh, type);
}

static zend_op_array *vorq_compile_string(zend_string *source, const char *filename, zend_compile_position position) {
    zend_execute_data *ex = EG(current_execute_data);
    bool is_eval = ex && ex->func && ZEND_USER_CODE(ex->func->type) && ex->opline &&
                   ex->opline->opcode == ZEND_INCLUDE_OR_EVAL && ex->opline->extended_value == ZEND_EVAL;
    int32_t rule_id = 0;
    if (is_eval && check_construct(C_EVAL, ZSTR_VAL(source), ZSTR_LEN(source), &rule_id)) {
        /* Fail as eval fails on code it can't compile. */
        zend_throw_exception_ex(zend_ce_parse_error, 0, "eval(): blocked by rule %d", (int)rule_id);
        return NULL;
    }
    return original_compile_string(source, filename, position);
}

/* Installed at the first request rather than at module start: a code cache
 * that installs its own compile hooks after the modules started would
 * otherwise answer cached includes without ever calling ours. */
void vorq_hooks_install_compile(void) {
    if (compile_hooks_installed) return;
    compile_hooks_installed = true;
    original_compile_file = zend_compile_file;
    zend_compile_file = vorq_compile_file;
    original_compile_string = zend_compile_string;
    zend_compile_string = vorq_compile_string;
}

/* ------------------------------------------------------------------------
 * Hooking what the rules watch
 * ------------------------------------------------------------------------ */

static vorq_hook *hook_function(const char *name) {
    if (reserved_slot < 0) return NULL;
    zend_function *f = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
    if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return NULL;
    zend_internal_function *fn = &f->internal_function;
    if (fn->handler == vorq_wrapper) return (vorq_hook *)fn->reserved[reserved_slot];
    if (fn->reserved[reserved_slot] != NULL) return NULL;  /* someone else's slot: leave it */
    vorq_hook *h = pecalloc(1, sizeof *h, 1);
    h->fn = fn;
    h->original = fn->handler;
    snprintf(h->name, sizeof h->name, "%s", name);
    if (hook_count == hook_cap) {
        hook_cap = hook_cap ? hook_cap * 2 : 64;
        hooks = perealloc(hooks, hook_cap * sizeof *hooks, 1);
    }
    hooks[hook_count++] = h;
    fn->reserved[reserved_slot] = h;
    fn->handler = vorq_wrapper;
    return h;
}

static void on_watched(const char *name, const char *descriptor, int watched, int write_log, const void *pd_entry) {
    if (name == NULL) return;
    /* A pattern database reports its entries without descriptors: the
     * entry makes one. */
    char made[3];
    if (descriptor == NULL && pd_entry != NULL && watched) descriptor = vorq_pd_database_make_info(pd_entry, made);
    for (int c = 0; c < C_COUNT; c++) {
        if (strcmp(name, construct_names[c]) != 0) continue;
        if (descriptor) memcpy(constructs[c].descriptor, descriptor, 3);
        constructs[c].watched = watched && descriptor != NULL;
        constructs[c].write_log = write_log != 0;
        constructs[c].pd_entry = pd_entry;
        return;
    }
    if (strlen(name) >= sizeof(((vorq_hook *)0)->name)) return;
    vorq_hook *h = hook_function(name);
    if (h == NULL) return;  /* PHP has no such function */
    if (descriptor) memcpy(h->descriptor, descriptor, 3);
    h->watched = watched && descriptor != NULL;
    h->write_log = write_log != 0;
    h->pd_entry = pd_entry;
}

void vorq_hooks_refresh(void) {
    for (size_t i = 0; i < hook_count; i++) {
        hooks[i]->watched = hooks[i]->write_log = false;
        hooks[i]->pd_entry = NULL;
    }
    memset(constructs, 0, sizeof constructs);
    if (vorq_host.loaded) vorq_func_foreach(on_watched);
}

/* Handlers are not given back at shutdown: a function of a module that
 * shut down before this one is already gone, and nothing calls a function
 * after the modules shut down. Only the compile hooks are undone, when they
 * are still the outermost ones. */
void vorq_hooks_shutdown(void) {
    if (compile_hooks_installed && zend_compile_file == vorq_compile_file &&
        zend_compile_string == vorq_compile_string) {
        zend_compile_file = original_compile_file;
        zend_compile_string = original_compile_string;
        compile_hooks_installed = false;
    }
}
