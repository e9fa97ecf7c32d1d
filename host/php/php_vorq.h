/* php_vorq.h: the vorq extension's shared declarations: its settings, the
 * record kept for every hooked function, and the calls between the module
 * (vorq.c), the hooks (vorq_hooks.c) and the verdict log (vorq_log.c). */
#ifndef PHP_VORQ_H
#define PHP_VORQ_H

#include "php.h"
#include <vorq.h>

#ifdef ZTS
#error "vorq supports non-thread-safe (NTS) PHP builds only: the run-time library keeps its state per process"
#endif

#define PHP_VORQ_VERSION "0.1.0"

extern zend_module_entry vorq_module_entry;
#define phpext_vorq_ptr &vorq_module_entry

ZEND_BEGIN_MODULE_GLOBALS(vorq)
    bool enabled;
    char *base_dir;
    char *app_name;
    char *mode;
    bool log_all;
    zend_long min_level;
    zend_long group;
    char *malware_dir;
    zend_long repeat_limit;
    zend_long reload_interval;
    char *log;
    bool status_function;
ZEND_END_MODULE_GLOBALS(vorq)

ZEND_EXTERN_MODULE_GLOBALS(vorq)
#define VORQ_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(vorq, v)

/* The host's state, in one place (one PHP thread per process: the library
 * keeps its own state in process-wide variables, so does the extension).
 * Per call there is nothing here but the count of other calls: a call's
 * parameters and the queue are the library's. Private tables of a module (hook records, the log's
 * descriptors, the compile hooks it wrapped) live in that module and last
 * as long as the process. */
typedef struct vorq_host_state {
    /* Per process. */
    bool started;                  /* the module started (enabled, not from dl()) */
    bool loaded;                   /* rules are loaded and the hooks consult them */
    bool monitor;                  /* the mode in force is monitor: never block */
    time_t last_reload_check;      /* monotonic seconds of the last look at the installed files */

    /* Per request: from request start to the end of PHP's post-deactivate
     * phase, when user code can no longer run. */
    bool request_active;           /* a request is being checked */
    bool block_script;             /* the request-init chain blocked the main script */
    int32_t block_rule;            /* ... by this rule */
    HashTable *names;              /* script name -> the same name, one address for the request */
    zend_string *last_file;        /* the executing file of the last watched call, held */
    const char *last_file_name;    /* ... its stable name */
    const char *last_set_name;     /* the stable name last made the library's current script */
    const char *excluded_name;     /* the last script asked about for the exclude list ... */
    bool excluded_value;           /* ... and the answer */
    HashTable *excluded;           /* a stable name's address -> the exclude list's answer for it */
    uint64_t other_calls;          /* calls that add no letter, counted since they were last handed
                                    * to the library's queue (vorq_flush_other_calls) */

    /* Status for operators (php --ri vorq, vorq_status), since the process
     * started: changed by a load or a verdict, never by a call alone. */
    uint64_t reloads;              /* reloads that put new rules in use */
    uint64_t failed_reloads;       /* reloads refused: the rules in use stayed */
    uint64_t blocked;              /* verdicts that blocked (enforce) */
    uint64_t would_block;          /* verdicts that would have blocked (monitor) */
    uint64_t logged;               /* verdicts that only logged */
    uint32_t watched_functions;    /* functions and constructs the rules in use watch */
    bool signature_file;           /* the loaded file had a NAME.sig beside it when it was loaded */
} vorq_host_state;

/* Hidden: nothing outside the extension uses it, and the observer's begin
 * handler then reaches it without a load of its address. */
extern vorq_host_state vorq_host __attribute__((visibility("hidden")));

/* Hands the other calls counted by the observer to the library's queue, as
 * if each had been added at once: before every letter, mark or read of the
 * queue, and before `loaded` or `request_active` changes, since calls made
 * while nothing is checked never count. So the observer's begin handler is
 * one increment, and the library is called once per watched call. */
static inline void vorq_flush_other_calls(void) {
    if (vorq_host.other_calls == 0) return;
    if (vorq_host.loaded && vorq_host.request_active) vorq_queue_buffer_anyops(vorq_host.other_calls);
    vorq_host.other_calls = 0;
}

/* Counts one verdict by the action its log line names ("blocked",
 * "would_block", "logged"; "call" lines of logged functions are no verdict). */
static inline void vorq_count_verdict(const char *action) {
    if (strcmp(action, "blocked") == 0) vorq_host.blocked++;
    else if (strcmp(action, "would_block") == 0) vorq_host.would_block++;
    else if (strcmp(action, "logged") == 0) vorq_host.logged++;
}

/* vorq.c: reloads newer installed rules, at most every vorq.reload_interval. */
void vorq_reload_check(void);

/* What the rules say of one hooked internal function: the judgement's part
 * of the record that vorq_hooks.c keeps for it (found through the
 * function's reserved slot, with the handlers it chains to). */
typedef struct vorq_hook {
    char name[64];
    char descriptor[3];
    bool watched;        /* the loaded rules check its calls */
    bool write_log;      /* its calls are written to the log */
    const void *pd_entry;
} vorq_hook;

/* vorq_hooks.c: wrapping the watched functions, their aliases and dl(),
 * counting the other calls */
void vorq_hooks_startup(void);            /* MINIT: the observers of calls and fiber switches */
void vorq_hooks_refresh(void);            /* after a (re)load, a dl(): hook what the rules watch */
void vorq_hooks_shutdown(void);           /* MSHUTDOWN: give back what can be given back */

/* vorq_compile.c: include/require (and _once) and eval */
void vorq_compile_install(void);          /* first request: install the compile hooks */
void vorq_compile_shutdown(void);         /* MSHUTDOWN: undo them when still outermost */
void vorq_compile_reset(void);            /* before a refresh: no construct is watched */
/* Records what the rules say of `name` when it is a construct: true then. */
bool vorq_compile_watch(const char *name, const char *descriptor, bool watched, bool write_log,
                        const void *pd_entry);

/* vorq_call.c: judging one call */
/* True when `name` (a stable name) is one of the scripts never checked;
 * asks the library once per script change. */
bool vorq_host_excluded(const char *name);
void vorq_call_request_end(void);         /* request end, reload: forget per-request caches */
/* Makes `stable` the library's current script unless it already is. */
void vorq_set_script(const char *stable);
/* The interned copy of a script name for this request (stable pointer). */
const char *vorq_stable_name(const char *name, size_t len);
/* True while rules are loaded and a request is being checked. */
bool vorq_checking(void);
/* One call of a hooked function: judged, then passed to `next` unless blocked. */
void vorq_call_function(vorq_hook *h, zif_handler next, INTERNAL_FUNCTION_PARAMETERS);
/* What the rules say of one construct (include ..., eval). */
typedef struct vorq_construct {
    char descriptor[3];
    bool watched;
    bool write_log;
    const void *pd_entry;
} vorq_construct;
/* One include or eval (`name` its construct, `k` its record, read only
 * after a reload had its chance) with its one parameter: 1 and the rule in
 * *rule_id when it is blocked, else 0. */
int vorq_call_construct(const char *name, const vorq_construct *k, const char *param, size_t len, int32_t *rule_id);

/* vorq_log.c */
/* One verdict line: the result of a check of `func` with its action. */
void vorq_log_verdict(const char *func, const vorq_check_result *res, const char *action);
/* One line about the extension itself: an event word and its details. */
void vorq_log_event(const char *event, const char *detail);
/* RINIT, first: this process now serves requests; the lines held since a
 * root process's module start (the FPM master's) are written. */
void vorq_log_request_start(void);
/* Closes the log's file and socket (the destination changed, or module
 * shutdown); held lines stay. */
void vorq_log_close(void);

#endif /* PHP_VORQ_H */
