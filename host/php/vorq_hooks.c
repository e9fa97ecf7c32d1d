/* vorq_hooks.c: where PHP meets the rules. Every internal function that the
 * loaded rules watch gets its handler wrapped (the judgement is in
 * vorq_call.c); every other call counts as an operation in the request's
 * queue through PHP's observer interface. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_extensions.h"
#include "zend_observer.h"
#include "php_vorq.h"

static vorq_hook **hooks;
static size_t hook_count, hook_cap;
static int reserved_slot = -1;

/* ------------------------------------------------------------------------
 * The wrapper of every hooked function
 * ------------------------------------------------------------------------ */

static ZEND_NAMED_FUNCTION(vorq_wrapper) {
    zend_internal_function *fn = &execute_data->func->internal_function;
    vorq_hook *h = reserved_slot >= 0 ? (vorq_hook *)fn->reserved[reserved_slot] : NULL;
    if (h == NULL) {
        /* Never reached for a function we hooked; nothing to call otherwise. */
        RETURN_NULL();
    }
    vorq_call_function(h, h->original, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* ------------------------------------------------------------------------
 * Other calls: counted as operations
 * ------------------------------------------------------------------------ */

static void count_operation(zend_execute_data *execute_data) {
    zend_function *f = execute_data->func;
    if (f->type == ZEND_INTERNAL_FUNCTION && f->internal_function.handler == vorq_wrapper) return;
    if (vorq_checking()) vorq_queue_buffer_anyop();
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
    if (vorq_compile_watch(name, descriptor, watched != 0, write_log != 0, pd_entry)) return;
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
    vorq_compile_reset();
    if (vorq_host.loaded) vorq_func_foreach(on_watched);
}

/* Handlers are not given back at shutdown: a function of a module that
 * shut down before this one is already gone, and nothing calls a function
 * after the modules shut down. */
void vorq_hooks_shutdown(void) {}
