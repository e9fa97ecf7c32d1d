/* vorq_hooks.c: where PHP meets the rules. Every internal function that the
 * loaded rules watch, every alias of one, and dl() get their handler wrapped
 * (the judgement is in vorq_call.c); every other call counts as an operation
 * in the request's queue through PHP's observer interface.
 *
 * A function is ours when its reserved slot holds our record, whatever its
 * handler is: another extension may wrap the handler after us (phar does it
 * for the file functions when it starts after us, tracers for anything).
 * Such a wrapper saved our wrapper and calls it for what it does not answer
 * itself; what it answers itself (phar: files inside a phar) would never
 * reach us. So a refresh puts our wrapper on top again and keeps the foreign
 * handler below it, as a layer of the record:
 *
 *     fn->handler = vorq_wrapper      judges the call, then calls below[1]
 *     below[1]    = foreign wrapper   which calls what it saved: vorq_wrapper,
 *                                     with the same execute_data
 *     vorq_wrapper (passing)          sees that call handed down and calls
 *     below[0]    = the function's own handler, unjudged a second time
 *
 * A call handed down to a layer is kept in a pass frame on the C stack while
 * the layer runs (each fiber keeps its own innermost one), so that our wrapper
 * recognises the layer's call back by its execute_data. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_extensions.h"
#include "zend_observer.h"
#include "php_vorq.h"

/* Foreign wrappers that one function's chain keeps below ours: one for every
 * refresh that found a new one on top. */
#define HOOK_LAYERS 4

/* What the extension keeps for one function whose handler it wrapped; its
 * address sits in the function's reserved slot, so the wrapper finds it
 * without a lookup. Records are never given back while the process lives:
 * a record whose function is gone (a module that dl() loaded is unloaded at
 * request end and its function records freed) is retired at the next
 * refresh and reused, so no pointer to it, and nothing in it that pointed
 * into the gone module, is ever used again. It holds no pointer to its
 * function for that reason: the function table is walked instead. */
typedef struct hook_record {
    vorq_hook rules;                      /* the rules that judge its calls: its own, or for an alias
                                           * a copy of the watched function's, with that name; kept
                                           * in the record so that a reload during a call judges
                                           * the call by the new rules */
    char own_name[sizeof(((vorq_hook *)0)->name)];
    zif_handler below[HOOK_LAYERS + 1];   /* [0] the handler found when it was wrapped; [1..layers]
                                           * foreign wrappers found above ours, each ending in a call
                                           * of ours on the same call */
    uint8_t layers;
    bool named;                           /* the rules watch it by its own name: no alias judgement */
    bool refresh_after;                   /* dl(): hook what each call brought in */
    bool in_use;                          /* false: retired, free for another function */
    uint32_t seen;                        /* the refresh that last found it in the function table */
} hook_record;

static hook_record **records;
static size_t record_count, record_cap;
static uint32_t generation;
static int reserved_slot = -1;

/* ------------------------------------------------------------------------
 * The wrapper of every hooked function
 * ------------------------------------------------------------------------ */

/* A call handed down to below[level] of its record: the foreign wrapper there
 * calls ours back with `call`, which then goes to below[level - 1]. */
typedef struct pass_frame {
    zend_execute_data *call;
    unsigned level;
    struct pass_frame *prev;
} pass_frame;

/* The innermost call handed down in the running fiber (NULL: none). */
static pass_frame *passing;

static hook_record *record_of(zend_execute_data *execute_data) {
    return (hook_record *)execute_data->func->internal_function.reserved[reserved_slot];
}

static void call_below(hook_record *r, unsigned level, INTERNAL_FUNCTION_PARAMETERS) {
    if (level == 0) {  /* the function's own handler: it never calls ours back */
        r->below[0](INTERNAL_FUNCTION_PARAM_PASSTHRU);
        return;
    }
    pass_frame f = {execute_data, level, passing};
    passing = &f;
    /* A fatal error leaves through a long jump: the frame must not outlive
     * this C frame, or a later call at the same address would pass unjudged. */
    zend_try {
        r->below[level](INTERNAL_FUNCTION_PARAM_PASSTHRU);
    } zend_catch {
        passing = f.prev;
        zend_bailout();
    } zend_end_try();
    passing = f.prev;
}

/* What the judgement calls through when foreign layers sit below ours. */
static ZEND_NAMED_FUNCTION(pass_to_layers) {
    hook_record *r = record_of(execute_data);
    call_below(r, r->layers, INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(vorq_wrapper) {
    hook_record *r = reserved_slot >= 0 ? record_of(execute_data) : NULL;
    if (r == NULL) {
        /* Never reached for a function we hooked; nothing to call otherwise. */
        RETURN_NULL();
    }
    if (passing != NULL && passing->call == execute_data) {
        /* A foreign layer calls what it saved: the call was judged on top. */
        unsigned level = passing->level - 1;
        call_below(r, level <= r->layers ? level : 0, INTERNAL_FUNCTION_PARAM_PASSTHRU);
        return;
    }
    vorq_call_function(&r->rules, r->layers ? pass_to_layers : r->below[0], INTERNAL_FUNCTION_PARAM_PASSTHRU);
    if (r->refresh_after) vorq_hooks_refresh();
}

/* Each fiber has its own C stack, so its pass frames are its own: a frame of
 * a suspended fiber must not be seen, nor restored, by another. */
static void fiber_init(zend_fiber_context *context) {
    if (reserved_slot >= 0) context->reserved[reserved_slot] = NULL;
}

static void fiber_switch(zend_fiber_context *from, zend_fiber_context *to) {
    if (reserved_slot < 0) return;
    from->reserved[reserved_slot] = passing;
    passing = (pass_frame *)to->reserved[reserved_slot];
}

/* ------------------------------------------------------------------------
 * Other calls: counted as operations
 * ------------------------------------------------------------------------ */

/* Counted by the host, handed to the library before the queue is next used
 * (vorq_flush_other_calls): a user function call costs one increment. */
static void count_user_call(zend_execute_data *execute_data) {
    (void)execute_data;
    vorq_host.other_calls++;
}

static void count_internal_call(zend_execute_data *execute_data) {
    /* Our own functions count (or judge) in the wrapper, whoever is on top;
     * a function can become ours during a request (reload, dl()), after PHP
     * took this handler for it, so the slot is asked at every call. */
    if (reserved_slot >= 0 && execute_data->func->internal_function.reserved[reserved_slot]) return;
    vorq_host.other_calls++;
}

static zend_observer_fcall_handlers observe_init(zend_execute_data *execute_data) {
    zend_function *f = execute_data->func;
    zend_observer_fcall_handlers none = {NULL, NULL};
    /* The top-level code of a script, an included file or an eval is no call. */
    if (f->common.function_name == NULL) return none;
    zend_observer_fcall_handlers h = {f->type == ZEND_INTERNAL_FUNCTION ? count_internal_call : count_user_call, NULL};
    return h;
}

void vorq_hooks_startup(void) {
    reserved_slot = zend_get_resource_handle("vorq");
    if (reserved_slot < 0)
        vorq_log_event("unprotected", "no reserved function slot is left for vorq: no function is hooked");
    zend_observer_fcall_register(observe_init);
    zend_observer_fiber_init_register(fiber_init);
    zend_observer_fiber_switch_register(fiber_switch);
}

/* ------------------------------------------------------------------------
 * Hooking what the rules watch
 * ------------------------------------------------------------------------ */

static hook_record *new_record(void) {
    for (size_t i = 0; i < record_count; i++) {
        if (!records[i]->in_use) return records[i];  /* retired: already zeroed */
    }
    if (record_count == record_cap) {
        record_cap = record_cap ? record_cap * 2 : 64;
        records = perealloc(records, record_cap * sizeof *records, 1);
    }
    records[record_count] = pecalloc(1, sizeof(hook_record), 1);
    return records[record_count++];
}

/* The record of `fn`, which gets our wrapper when it has none; NULL when it
 * can't be hooked. `name` is its own name. */
static hook_record *hook(zend_internal_function *fn, const char *name) {
    hook_record *r = (hook_record *)fn->reserved[reserved_slot];
    if (r != NULL) return r;
    /* Our handlers with an empty slot: a copy made of one of our functions
     * without its slot; taking ours as its own handler would loop. */
    if (fn->handler == NULL || fn->handler == vorq_wrapper || fn->handler == pass_to_layers) return NULL;
    if (strlen(name) >= sizeof r->own_name) return NULL;
    r = new_record();
    r->in_use = true;
    r->seen = generation;
    snprintf(r->own_name, sizeof r->own_name, "%s", name);
    memcpy(r->rules.name, r->own_name, sizeof r->rules.name);
    r->below[0] = fn->handler;
    fn->reserved[reserved_slot] = r;
    fn->handler = vorq_wrapper;
    return r;
}

static hook_record *hook_name(const char *name) {
    if (reserved_slot < 0) return NULL;
    zend_function *f = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
    if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return NULL;
    return hook(&f->internal_function, name);
}

/* True while a module that dl() loaded is there: its code goes away at
 * request end, so a wrapper of its own must never become a layer of ours. */
static bool temporary_module_loaded(void) {
    zend_module_entry *m;
    ZEND_HASH_MAP_FOREACH_PTR(&module_registry, m) {
        if (m->type == MODULE_TEMPORARY) return true;
    } ZEND_HASH_FOREACH_END();
    return false;
}

/* Our wrapper on top again of `fn` (ours by its slot) when a foreign one
 * wrapped it after us. A foreign wrapper that can't be kept is left on top:
 * it still calls through ours for what it does not answer itself. */
static void put_on_top(zend_internal_function *fn, hook_record *r, bool may_keep) {
    zif_handler top = fn->handler;
    if (top == vorq_wrapper) return;
    if (top == r->below[r->layers]) {  /* the same wrapper put on again */
        fn->handler = vorq_wrapper;
        return;
    }
    if (!may_keep || top == NULL || top == pass_to_layers || r->layers == HOOK_LAYERS) return;
    r->below[++r->layers] = top;
    fn->handler = vorq_wrapper;
}

static void on_watched(const char *name, const char *descriptor, int watched, int write_log, const void *pd_entry) {
    if (name == NULL) return;
    /* A pattern database reports its entries without descriptors: the
     * entry makes one. */
    char made[3];
    if (descriptor == NULL && pd_entry != NULL && watched) descriptor = vorq_pd_database_make_info(pd_entry, made);
    if (vorq_compile_watch(name, descriptor, watched != 0, write_log != 0, pd_entry)) return;
    hook_record *r = hook_name(name);
    if (r == NULL) return;  /* PHP has no such function */
    if (descriptor) memcpy(r->rules.descriptor, descriptor, 3);
    r->rules.watched = watched && descriptor != NULL;
    r->rules.write_log = write_log != 0;
    r->rules.pd_entry = pd_entry;
    r->named = r->rules.watched || r->rules.write_log;
}

/* PHP's aliases (fputs, is_writeable, ...) are function entries of their
 * own with the handler of the function they stand for: each is judged by
 * the rules of the watched function whose handler it has, unless the rules
 * watch it by its own name. */
static void watch_aliases(void) {
    HashTable by_handler;
    zend_hash_init(&by_handler, 16, NULL, NULL, 1);
    for (size_t i = 0; i < record_count; i++) {
        hook_record *r = records[i];
        /* Two watched functions with one handler: the first reported judges
         * the aliases that the rules do not name. */
        if (r->in_use && r->named) zend_hash_index_add_ptr(&by_handler, (zend_ulong)(uintptr_t)r->below[0], r);
    }
    if (zend_hash_num_elements(&by_handler) != 0) {
        zend_function *f;
        ZEND_HASH_MAP_FOREACH_PTR(CG(function_table), f) {
            if (f->type != ZEND_INTERNAL_FUNCTION) continue;
            zend_internal_function *fn = &f->internal_function;
            hook_record *r = (hook_record *)fn->reserved[reserved_slot];
            if (r != NULL && r->named) continue;
            zif_handler own = r != NULL ? r->below[0] : fn->handler;
            hook_record *w = zend_hash_index_find_ptr(&by_handler, (zend_ulong)(uintptr_t)own);
            if (w == NULL) continue;
            if (r == NULL) r = hook(fn, ZSTR_VAL(fn->function_name));
            if (r != NULL) r->rules = w->rules;
        } ZEND_HASH_FOREACH_END();
    }
    zend_hash_destroy(&by_handler);
}

/* At module start, at the first request (modules that started after this
 * one), after a (re)load and after every dl(): every function that is ours
 * gets our wrapper on top, records of functions gone are retired, and what
 * the rules watch is hooked anew, aliases and dl() included. */
void vorq_hooks_refresh(void) {
    vorq_compile_reset();
    if (reserved_slot < 0) {  /* no function can be hooked; the constructs still are watched */
        if (vorq_host.loaded) vorq_func_foreach(on_watched);
        return;
    }
    generation++;
    bool may_keep = !temporary_module_loaded();
    zend_function *f;
    ZEND_HASH_MAP_FOREACH_PTR(CG(function_table), f) {
        if (f->type != ZEND_INTERNAL_FUNCTION) continue;
        hook_record *r = (hook_record *)f->internal_function.reserved[reserved_slot];
        if (r == NULL) continue;
        r->seen = generation;
        put_on_top(&f->internal_function, r, may_keep);
    } ZEND_HASH_FOREACH_END();
    for (size_t i = 0; i < record_count; i++) {
        hook_record *r = records[i];
        if (!r->in_use) continue;
        if (r->seen != generation) {  /* its function is gone */
            memset(r, 0, sizeof *r);
            continue;
        }
        memset(&r->rules, 0, sizeof r->rules);
        memcpy(r->rules.name, r->own_name, sizeof r->rules.name);
        r->named = r->refresh_after = false;
    }
    if (vorq_host.loaded) vorq_func_foreach(on_watched);
    hook_record *dl = hook_name("dl");
    if (dl != NULL) dl->refresh_after = true;
    if (vorq_host.loaded) watch_aliases();
}

/* Handlers are not given back at shutdown: a function of a module that
 * shut down before this one is already gone, and nothing calls a function
 * after the modules shut down. */
void vorq_hooks_shutdown(void) {}
