/* vorq.c: the vorq extension's module: settings, loading the rules at module
 * start, reloading them when newer ones are installed, and the per-request
 * state that the run-time library needs before the first watched call. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "php_vorq.h"

#include <sys/stat.h>
#include <time.h>

ZEND_DECLARE_MODULE_GLOBALS(vorq)

vorq_host_state vorq_host;

/* ------------------------------------------------------------------------
 * Settings
 * ------------------------------------------------------------------------ */

/* What php.ini, conf.d and the command line say at module start is what
 * holds. Every vorq.* setting refuses a change at any later stage: php-fpm
 * writes a FastCGI request's PHP_VALUE / PHP_ADMIN_VALUE (and a pool's
 * php_value / php_admin_value) straight into a setting's master value
 * through its update handler, whatever the setting's level, so the level
 * PHP_INI_SYSTEM alone would let pool code switch checking off for the
 * rest of the worker's life. Per-pool values come from the pool's process
 * environment instead (pool_settings below). */

/* The names refused so far in this process: each is logged once. */
static bool pool_app_pending;
static char refused_names[16][32];
static int refused_count;

static bool pool_settings(void);

static void refuse_setting(const zend_string *name, const zend_string *value, int stage) {
    /* The pool's log, when the worker has one, is where this line belongs. */
    pool_app_pending |= pool_settings();
    for (int i = 0; i < refused_count; i++)
        if (strcmp(refused_names[i], ZSTR_VAL(name)) == 0) return;
    if (refused_count < (int)(sizeof refused_names / sizeof refused_names[0]))
        snprintf(refused_names[refused_count++], sizeof refused_names[0], "%s", ZSTR_VAL(name));
    char detail[400];
    snprintf(detail, sizeof detail, "%.40s=%.200s refused: vorq settings are read once, at module start (stage %d)",
             ZSTR_VAL(name), value ? ZSTR_VAL(value) : "", stage);
    vorq_log_event("setting_refused", detail);
}

#define PINNED_HANDLER(pinned, update)                                                         \
    static ZEND_INI_MH(pinned) {                                                               \
        if (stage != ZEND_INI_STAGE_STARTUP) {                                                 \
            refuse_setting(entry->name, new_value, stage);                                     \
            return FAILURE;                                                                    \
        }                                                                                      \
        return update(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);                     \
    }
PINNED_HANDLER(OnPinnedBool, OnUpdateBool)
PINNED_HANDLER(OnPinnedLong, OnUpdateLong)
PINNED_HANDLER(OnPinnedString, OnUpdateString)

#define PINNED(name, def, handler, field) \
    STD_PHP_INI_ENTRY(name, def, PHP_INI_SYSTEM, handler, field, zend_vorq_globals, vorq_globals)

PHP_INI_BEGIN()
    PINNED("vorq.enabled", "1", OnPinnedBool, enabled)
    PINNED("vorq.base_dir", "/usr/share/vorq-php-opts/", OnPinnedString, base_dir)
    PINNED("vorq.app_name", "", OnPinnedString, app_name)
    PINNED("vorq.mode", "enforce", OnPinnedString, mode)
    PINNED("vorq.log_all", "0", OnPinnedBool, log_all)
    PINNED("vorq.min_level", "0", OnPinnedLong, min_level)
    PINNED("vorq.group", "0", OnPinnedLong, group)
    PINNED("vorq.malware_dir", "", OnPinnedString, malware_dir)
    PINNED("vorq.repeat_limit", "1", OnPinnedLong, repeat_limit)
    PINNED("vorq.reload_interval", "60", OnPinnedLong, reload_interval)
    PINNED("vorq.log", "syslog", OnPinnedString, log)
    PINNED("vorq.status_function", "0", OnPinnedBool, status_function)
PHP_INI_END()

/* Per-pool values: the variables VORQ_APP_NAME, VORQ_MODE and VORQ_LOG of
 * the process environment (in a php-fpm pool: env[VORQ_MODE] = monitor),
 * read once, before the process's first request. A FastCGI request can't
 * change a worker's process environment, and no user code has run yet when
 * they are read. A value kept here outlives the settings it replaces. */
static char pool_app_name[256], pool_mode[32], pool_log[4096];

static bool pool_value(const char *var, char *out, size_t size, char **field) {
    const char *v = getenv(var);
    if (v == NULL) return false;
    if (strlen(v) >= size) {
        char detail[200];
        snprintf(detail, sizeof detail, "%s is too long: the php.ini value is kept", var);
        vorq_log_event("setting", detail);
        return false;
    }
    if (strcmp(v, *field ? *field : "") == 0) return false;
    memcpy(out, v, strlen(v) + 1);
    *field = out;
    return true;
}

static void check_mode(void) {
    vorq_host.monitor = strcmp(VORQ_G(mode), "monitor") == 0;
    if (!vorq_host.monitor && strcmp(VORQ_G(mode), "enforce") != 0) {
        char detail[300];
        snprintf(detail, sizeof detail, "vorq.mode \"%.200s\" is neither enforce nor monitor: using enforce",
                 VORQ_G(mode));
        vorq_log_event("setting", detail);
    }
}

/* Applies the pool's values once per process, at the first moment its
 * request handling needs one (a refused setting of its first request comes
 * before the request starts); true when the application, and so the rules
 * whitelist to load, changed. */
static bool pool_settings(void) {
    static bool applied, app_changed;
    if (applied) return false;
    applied = true;
    if (pool_value("VORQ_LOG", pool_log, sizeof pool_log, &VORQ_G(log))) vorq_log_close();
    if (pool_value("VORQ_MODE", pool_mode, sizeof pool_mode, &VORQ_G(mode))) check_mode();
    app_changed = pool_value("VORQ_APP_NAME", pool_app_name, sizeof pool_app_name, &VORQ_G(app_name));
    return app_changed;
}

/* ------------------------------------------------------------------------
 * Installed files and their times
 * ------------------------------------------------------------------------ */

/* The files whose installation the reload watches (the library names
 * them: both storage locations with their images, both pattern database
 * candidates), relative to the base directory. */
#define INSTALLED_MAX 16

static const char *installed_file(size_t i) { return i < INSTALLED_MAX ? vorq_installed_file_name((int)i) : NULL; }

/* What identifies an installed file: a file published by rename has a new
 * inode; one copied in place a new size or time, whichever way the time
 * moved (cp -p, rsync -t and a rollback to an earlier build keep or set an
 * older one). */
typedef struct file_time {
    bool exists;
    uint64_t dev, ino;
    int64_t size, sec, nsec;
} file_time;

/* The identities of the installed files when the loaded copy was made. */
static file_time loaded_times[INSTALLED_MAX];

static void take_times(file_time *out) {
    const char *base = vorq_get_base_dir();
    memset(out, 0, INSTALLED_MAX * sizeof *out);
    for (size_t i = 0; installed_file(i) != NULL; i++) {
        char path[4096];
        struct stat st;
        if (snprintf(path, sizeof path, "%s%s", base, installed_file(i)) >= (int)sizeof path) continue;
        if (stat(path, &st) != 0) continue;
        out[i].exists = true;
        out[i].dev = (uint64_t)st.st_dev;
        out[i].ino = (uint64_t)st.st_ino;
        out[i].size = (int64_t)st.st_size;
        out[i].sec = st.st_mtim.tv_sec;
        out[i].nsec = st.st_mtim.tv_nsec;
    }
}

static bool same_file(const file_time *a, const file_time *b) {
    return a->exists == b->exists && a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
           a->sec == b->sec && a->nsec == b->nsec;
}

/* True when some installed file appeared or changed since the load; a
 * removed file alone is no reason to drop rules that work. */
static bool changed_installed(const file_time *now) {
    for (size_t i = 0; i < INSTALLED_MAX; i++)
        if (now[i].exists && !same_file(&now[i], &loaded_times[i])) return true;
    return false;
}

static time_t monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

/* The file refused for its signature and why, for the log line. */
static const char *signature_text(void) {
    static char text[4200];
    const char *path = "";
    const char *why;
    switch (vorq_get_signature_refusal(&path)) {
    case VORQ_SIGNATURE_MISSING: why = "no signature file"; break;
    case VORQ_SIGNATURE_MISMATCH: why = "signature does not verify"; break;
    case VORQ_SIGNATURE_BAD_KEY: why = "trusted-key.pem is unusable"; break;
    default: return "bad signature";
    }
    snprintf(text, sizeof text, "bad signature (%s: %s)", path, why);
    return text;
}

static const char *load_failure_text(int rc) {
    switch (rc) {
    case VORQ_NO_LOCK_FILE: return "the lock file can't be opened";
    case VORQ_NO_STORAGE: return "no storage could be loaded";
    case VORQ_NO_ROOT: return "the storage has no root record";
    case VORQ_NO_LOCK: return "the shared lock can't be taken";
    case VORQ_BAD_SIGNATURE: return signature_text();
    default: return "unknown load result";
    }
}

/* What the status shows of the copy just put in use, taken once per load:
 * the number of watched functions and constructs, and whether a signature
 * lay beside the loaded file. */
static void count_watched(const char *name, const char *descriptor, int watched, int write_log, const void *pd_entry) {
    (void)write_log;
    if (name != NULL && watched && (descriptor != NULL || pd_entry != NULL)) vorq_host.watched_functions++;
}

/* The file in use: the image when the library mapped one (the storage's
 * name with "dump"), else the storage or database it chose. */
static void loaded_file(char *out, size_t size) {
    const char *path = vorq_get_current_db_path();
    snprintf(out, size, "%s%s", path, vorq_get_loaded_engine() == VORQ_ENGINE_IMAGE ? "dump" : "");
}

static void note_loaded(void) {
    vorq_host.watched_functions = 0;
    vorq_func_foreach(count_watched);
    char file[4200], sig[4300];
    struct stat st;
    loaded_file(file, sizeof file);
    snprintf(sig, sizeof sig, "%s.sig", file);
    vorq_host.signature_file = stat(sig, &st) == 0;
}

/* Loads the installed rules (rules_path null: the library's own search), or
 * the storage at `rules_path`. Returns the library's result. */
static const char *app_name(void) { return (VORQ_G(app_name) && *VORQ_G(app_name)) ? VORQ_G(app_name) : NULL; }

static int load_rules(const char *rules_path) {
    vorq_copy_options opts;
    opts.rules_path = rules_path;
    opts.app_name = app_name();
    return vorq_make_global_copy(&opts);
}

/* First load, at module start. Never fails the module: without rules PHP
 * runs unprotected and one line says so. */
static void initial_load(void) {
    vorq_host.last_reload_check = monotonic_seconds();
    take_times(loaded_times);
    int rc = load_rules(NULL);
    if (rc != VORQ_LOADED) {
        char detail[4400];
        snprintf(detail, sizeof detail, "rules not loaded from %s: %s (result %d); PHP runs unprotected",
                 vorq_get_base_dir(), load_failure_text(rc), rc);
        vorq_log_event("unprotected", detail);
        vorq_host.loaded = false;
        return;
    }
    vorq_host.loaded = true;
    note_loaded();
    vorq_load_exclude_list(NULL);
}

/* Looks at the installed files and, when one changed, loads the rules
 * again beside the loaded ones: the library switches only when the new copy
 * passed every check, so a bad file installed over a good one leaves the
 * rules in force (reload_failed) and PHP is never unprotected by a reload. */
static ZEND_COLD zend_never_inline void reload_if_changed(void) {
    vorq_flush_other_calls();  /* a first load starts the counting */
    vorq_load_exclude_list(NULL);
    file_time times[INSTALLED_MAX];
    take_times(times);
    if (!changed_installed(times)) return;
    /* Tried once per change: a failed file is not loaded again until it
     * changes again. */
    memcpy(loaded_times, times, sizeof times);
    bool had_rules = vorq_host.loaded;
    int rc = had_rules ? vorq_reload_global_copy(&(vorq_copy_options){NULL, app_name()}) : load_rules(NULL);
    char detail[4400];
    if (rc == VORQ_LOADED) {
        vorq_host.loaded = true;
        if (had_rules) vorq_host.reloads++;
        note_loaded();
        /* The per-request caches name things of the released copy. */
        vorq_call_request_end();
        snprintf(detail, sizeof detail, "rules reloaded from %s", vorq_get_current_db_path());
        vorq_log_event("reloaded", detail);
        vorq_hooks_refresh();
        return;
    }
    if (had_rules) {
        vorq_host.failed_reloads++;
        snprintf(detail, sizeof detail, "reload failed: %s (result %d); kept the rules of %s", load_failure_text(rc),
                 rc, vorq_get_current_db_path());
        vorq_log_event("reload_failed", detail);
    } else {
        snprintf(detail, sizeof detail, "load failed: %s (result %d); PHP runs unprotected", load_failure_text(rc), rc);
        vorq_log_event("unprotected", detail);
    }
}

/* At most every vorq.reload_interval seconds (at request start, and before
 * a watched call so that a long-running script sees new rules too). */
void vorq_reload_check(void) {
    if (VORQ_G(reload_interval) <= 0) return;
    time_t now = monotonic_seconds();
    if (now - vorq_host.last_reload_check < VORQ_G(reload_interval)) return;
    vorq_host.last_reload_check = now;
    reload_if_changed();
}

/* ------------------------------------------------------------------------
 * Request environment
 * ------------------------------------------------------------------------ */

/* A request variable for the library, asked from the server by the names
 * the library keeps: a FastCGI request's variables are not the process
 * environment, and $_SERVER is not built yet at request start. */
static const char *server_var(void *ctx, const char *name, size_t len) {
    (void)ctx;
    return sapi_module.getenv(name, len);
}

/* Request start in the library: queue, parameter table, request variables
 * (the process environment in the CLI) and the current script. */
static void begin_request(const char *script) {
    vorq_request_info info;
    memset(&info, 0, sizeof info);
    info.repeat_limit = (uint64_t)(VORQ_G(repeat_limit) < 0 ? 0 : VORQ_G(repeat_limit));
    info.script_path = script;
    if (strcmp(sapi_module.name, "cli") != 0 && sapi_module.getenv != NULL) info.get_var = server_var;
    vorq_request_begin(&info);
}

/* ------------------------------------------------------------------------
 * Status for operators
 * ------------------------------------------------------------------------ */

static const char *engine_name(void) {
    switch (vorq_get_loaded_engine()) {
    case VORQ_ENGINE_STORAGE: return "storage file";
    case VORQ_ENGINE_IMAGE: return "mmap image";
    case VORQ_ENGINE_PATTERN_DB: return "pattern database";
    default: return "none";
    }
}

/* With a trusted key installed every file in use was verified against it
 * (a file that did not verify was refused); without one, a signature
 * beside the file was not checked. */
static const char *signature_state(void) {
    if (!vorq_host.loaded) return "none";
    if (vorq_signatures_in_force()) return "verified with the trusted key";
    return vorq_host.signature_file ? "signature file present, not checked (no trusted key installed)"
                                    : "unsigned (no trusted key installed)";
}

static bool unprotected(void) { return !vorq_host.started || !vorq_host.loaded; }

static void loaded_time_text(char *out, size_t size) {
    time_t t = (time_t)vorq_get_loaded_time();
    struct tm tm;
    if (!vorq_host.loaded || t == 0 || gmtime_r(&t, &tm) == NULL || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        snprintf(out, size, "never");
}

static void number_row(const char *name, uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "%llu", (unsigned long long)v);
    php_info_print_table_row(2, name, text);
}

static PHP_MINFO_FUNCTION(vorq) {
    char file[4200], when[64];
    loaded_file(file, sizeof file);
    loaded_time_text(when, sizeof when);
    php_info_print_table_start();
    php_info_print_table_row(2, "vorq protection", vorq_host.started ? "enabled" : "disabled");
    php_info_print_table_row(2, "unprotected", unprotected() ? "yes: no rules are checked in this process" : "no");
    php_info_print_table_row(2, "mode", vorq_host.monitor ? "monitor" : "enforce");
    php_info_print_table_row(2, "application", *VORQ_G(app_name) ? VORQ_G(app_name) : "(none)");
    php_info_print_table_row(2, "log", VORQ_G(log));
    php_info_print_table_row(2, "engine", vorq_host.loaded ? engine_name() : "none");
    php_info_print_table_row(2, "rules", vorq_host.loaded ? file : "not loaded");
    php_info_print_table_row(2, "signature", signature_state());
    php_info_print_table_row(2, "loaded at", when);
    number_row(vorq_get_loaded_engine() == VORQ_ENGINE_PATTERN_DB ? "detection entries" : "rule count",
               vorq_host.loaded ? (uint64_t)vorq_get_loaded_rule_count() : 0);
    number_row("watched functions", vorq_host.loaded ? vorq_host.watched_functions : 0);
    number_row("reloads", vorq_host.reloads);
    number_row("failed reloads", vorq_host.failed_reloads);
    number_row("verdicts blocked", vorq_host.blocked);
    number_row("verdicts that would block (monitor)", vorq_host.would_block);
    number_row("verdicts logged", vorq_host.logged);
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

/* vorq_status(): array, registered only with vorq.status_function=1: it
 * tells whoever runs code what is watched and whether it is enforced. */
PHP_FUNCTION(vorq_status) {
    ZEND_PARSE_PARAMETERS_NONE();
    char file[4200];
    loaded_file(file, sizeof file);
    array_init(return_value);
    add_assoc_bool(return_value, "enabled", vorq_host.started);
    add_assoc_bool(return_value, "unprotected", unprotected());
    add_assoc_string(return_value, "mode", vorq_host.monitor ? "monitor" : "enforce");
    add_assoc_string(return_value, "engine", vorq_host.loaded ? engine_name() : "none");
    add_assoc_string(return_value, "file", vorq_host.loaded ? file : "");
    add_assoc_string(return_value, "signature", signature_state());
    add_assoc_long(return_value, "loaded_at", vorq_host.loaded ? (zend_long)vorq_get_loaded_time() : 0);
    add_assoc_long(return_value, "rules", vorq_host.loaded ? (zend_long)vorq_get_loaded_rule_count() : 0);
    add_assoc_long(return_value, "watched_functions", vorq_host.loaded ? (zend_long)vorq_host.watched_functions : 0);
    add_assoc_long(return_value, "reloads", (zend_long)vorq_host.reloads);
    add_assoc_long(return_value, "failed_reloads", (zend_long)vorq_host.failed_reloads);
    add_assoc_long(return_value, "blocked", (zend_long)vorq_host.blocked);
    add_assoc_long(return_value, "would_block", (zend_long)vorq_host.would_block);
    add_assoc_long(return_value, "logged", (zend_long)vorq_host.logged);
}

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vorq_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

static const zend_function_entry status_functions[] = {
    ZEND_FE(vorq_status, arginfo_vorq_status)
    ZEND_FE_END
};
static bool status_registered;

/* ------------------------------------------------------------------------
 * Module and request life cycle
 * ------------------------------------------------------------------------ */

static PHP_GINIT_FUNCTION(vorq) {
#if defined(COMPILE_DL_VORQ) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    memset(vorq_globals, 0, sizeof *vorq_globals);
}

static PHP_MINIT_FUNCTION(vorq) {
    memset(&vorq_host, 0, sizeof vorq_host);
    if (type == MODULE_TEMPORARY) {
        /* Loaded by dl() in the middle of a request: the observer can't be
         * registered any more, so rules that count the other calls would
         * silently see another history. Nothing is hooked; a failed start
         * here would be a fatal error for the script, hence a warning. */
        php_error_docref(NULL, E_WARNING,
                         "vorq can't be loaded with dl(): load it with extension= in php.ini; it does nothing");
        return SUCCESS;
    }
    REGISTER_INI_ENTRIES();
    if (!VORQ_G(enabled)) return SUCCESS;
    vorq_host.started = true;
    check_mode();
    if (vorq_set_base_dir(VORQ_G(base_dir)) != 0) {
        vorq_log_event("setting", "vorq.base_dir does not fit: the library's default directory is used");
    }
    vorq_set_malware_directory_config(*VORQ_G(malware_dir) ? VORQ_G(malware_dir) : NULL);
    vorq_hooks_startup();
    initial_load();
    vorq_hooks_refresh();
    if (VORQ_G(status_function))
        status_registered = zend_register_functions(NULL, status_functions, NULL, MODULE_PERSISTENT) == SUCCESS;
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vorq) {
    if (type == MODULE_TEMPORARY) return SUCCESS;
    if (status_registered) {
        zend_unregister_functions(status_functions, -1, NULL);
        status_registered = false;
    }
    if (vorq_host.started) {
        vorq_hooks_shutdown();
        vorq_compile_shutdown();
        vorq_free_global_copy();
        vorq_free_exclude_list();
        vorq_set_malware_directory_config(NULL);
        vorq_log_close();
    }
    UNREGISTER_INI_ENTRIES();
    return SUCCESS;
}

/* The first request of a process (an FPM worker's first, after the fork):
 * the pool's own values, the compile hooks, and the functions of modules
 * that started after this one. */
static void first_request(void) {
    pool_app_pending |= pool_settings();
    if (pool_app_pending && vorq_host.loaded) {
        /* Another application: its rules whitelist is part of the copy. */
        int rc = vorq_reload_global_copy(&(vorq_copy_options){NULL, app_name()});
        if (rc == VORQ_LOADED) {
            vorq_host.reloads++;
            note_loaded();
        } else {
            vorq_host.failed_reloads++;
            char detail[4400];
            snprintf(detail, sizeof detail, "reload for application %.200s failed: %s (result %d); kept the rules of %s",
                     app_name() ? app_name() : "(none)", load_failure_text(rc), rc, vorq_get_current_db_path());
            vorq_log_event("reload_failed", detail);
        }
    }
    vorq_compile_install();
    vorq_hooks_refresh();
}

static PHP_RINIT_FUNCTION(vorq) {
#if defined(COMPILE_DL_VORQ) && defined(ZTS)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    if (!vorq_host.started) return SUCCESS;
    static bool first = true;
    if (first) {
        first = false;
        first_request();
    }
    /* After the pool's own log is known: the lines held since a root
     * master's module start go there. */
    vorq_log_request_start();
    vorq_reload_check();
    vorq_host.block_script = false;
    vorq_host.other_calls = 0;  /* calls between requests never count */
    vorq_host.request_active = true;
    ALLOC_HASHTABLE(vorq_host.names);
    zend_hash_init(vorq_host.names, 8, NULL, ZVAL_PTR_DTOR, 0);
    ALLOC_HASHTABLE(vorq_host.excluded);
    zend_hash_init(vorq_host.excluded, 8, NULL, NULL, 0);

    const char *script = SG(request_info).path_translated;
    script = script != NULL && *script != '\0' ? vorq_stable_name(script, strlen(script)) : NULL;
    begin_request(vorq_host.loaded ? script : NULL);
    vorq_host.last_set_name = vorq_host.loaded ? script : NULL;
    if (!vorq_host.loaded || script == NULL) return SUCCESS;
    if (vorq_host_excluded(script)) return SUCCESS;
    vorq_check_result res;
    vorq_flush_other_calls();
    vorq_check_chain_rinit(&res, VORQ_G(log_all), (int32_t)VORQ_G(min_level), (int32_t)VORQ_G(group), script);
    if (!res.has_result) return SUCCESS;
    bool blocking = res.block_mode != 0 && vorq_result_action(&res, 1) != 0;
    const char *action = !blocking ? "logged" : vorq_host.monitor ? "would_block" : "blocked";
    vorq_log_verdict("(request start)", &res, action);
    if (blocking && !vorq_host.monitor) {
        vorq_host.block_script = true;
        vorq_host.block_rule = res.rule_id;
        if (strcmp(sapi_module.name, "cli") != 0) SG(sapi_headers).http_response_code = 403;
    }
    return SUCCESS;
}

/* The request ends here, after every module's request shutdown and the
 * executor's: until then PHP still runs user code (a session's save
 * handler, a user stream's close, a stream filter, a header callback,
 * destructors of what statics held), and all of it is judged. The
 * per-request memory of PHP is still there at this point. */
static ZEND_MODULE_POST_ZEND_DEACTIVATE_D(vorq) {
    if (!vorq_host.started || !vorq_host.request_active) return SUCCESS;
    vorq_flush_other_calls();
    vorq_host.request_active = false;
    vorq_call_request_end();
    vorq_request_end();  /* per-script caches are keyed by this request's name pointers */
    if (vorq_host.excluded) {
        zend_hash_destroy(vorq_host.excluded);
        FREE_HASHTABLE(vorq_host.excluded);
        vorq_host.excluded = NULL;
    }
    if (vorq_host.names) {
        zend_hash_destroy(vorq_host.names);
        FREE_HASHTABLE(vorq_host.names);
        vorq_host.names = NULL;
    }
    vorq_host.block_script = false;
    return SUCCESS;
}

zend_module_entry vorq_module_entry = {
    STANDARD_MODULE_HEADER,
    "vorq",
    NULL,
    PHP_MINIT(vorq),
    PHP_MSHUTDOWN(vorq),
    PHP_RINIT(vorq),
    NULL,
    PHP_MINFO(vorq),
    PHP_VORQ_VERSION,
    PHP_MODULE_GLOBALS(vorq),
    PHP_GINIT(vorq),
    NULL,
    ZEND_MODULE_POST_ZEND_DEACTIVATE_N(vorq),
    STANDARD_MODULE_PROPERTIES_EX
};

#ifdef COMPILE_DL_VORQ
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_GET_MODULE(vorq)
#endif
