/* vorq_compile.c: include, require (and their _once forms) and eval are no
 * functions: they are watched through PHP's compile hooks, which see the
 * file name or the code before PHP compiles it. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "SAPI.h"
#include "php_vorq.h"

enum { C_INCLUDE, C_INCLUDE_ONCE, C_REQUIRE, C_REQUIRE_ONCE, C_EVAL, C_COUNT };
static const char *const construct_names[C_COUNT] = {"include", "include_once", "require", "require_once", "eval"};
static vorq_construct constructs[C_COUNT];

static zend_op_array *(*original_compile_file)(zend_file_handle *, int);
static zend_op_array *(*original_compile_string)(zend_string *, const char *, zend_compile_position);
static bool compile_hooks_installed;

static int check_one(int c, const char *param, size_t len, int32_t *rule_id) {
    return vorq_call_construct(construct_names[c], &constructs[c], param, len, rule_id);
}

void vorq_compile_reset(void) { memset(constructs, 0, sizeof constructs); }

bool vorq_compile_watch(const char *name, const char *descriptor, bool watched, bool write_log,
                        const void *pd_entry) {
    for (int c = 0; c < C_COUNT; c++) {
        if (strcmp(name, construct_names[c]) != 0) continue;
        if (descriptor) memcpy(constructs[c].descriptor, descriptor, 3);
        constructs[c].watched = watched && descriptor != NULL;
        constructs[c].write_log = write_log;
        constructs[c].pd_entry = pd_entry;
        return true;
    }
    return false;
}

/* The construct that compiles a file right now. An include opcode of user
 * code names its own; a file compiled any other way (the default class
 * loader spl_autoload from its internal frame, auto_prepend_file and
 * auto_append_file, opcache_compile_file) is judged as the construct its
 * compile type says: every compiled file but the main script is judged as
 * an include. */
static int including_construct(int type) {
    zend_execute_data *ex = EG(current_execute_data);
    if (ex != NULL && ex->func != NULL && ZEND_USER_CODE(ex->func->type) && ex->opline != NULL &&
        ex->opline->opcode == ZEND_INCLUDE_OR_EVAL) {
        switch (ex->opline->extended_value) {
        case ZEND_INCLUDE: return C_INCLUDE;
        case ZEND_INCLUDE_ONCE: return C_INCLUDE_ONCE;
        case ZEND_REQUIRE: return C_REQUIRE;
        case ZEND_REQUIRE_ONCE: return C_REQUIRE_ONCE;
        default: break;
        }
    }
    return type == ZEND_REQUIRE ? C_REQUIRE : C_INCLUDE;
}

/* The request's own script: compiled outside any frame under the name the
 * server gave (PHP does not mark the handle as the primary script in every
 * server interface; a prepend or append file is compiled outside any frame
 * too, but under its own name). */
static bool is_main_script(const zend_file_handle *fh) {
    if (fh->primary_script) return true;
    const char *main = SG(request_info).path_translated;
    return EG(current_execute_data) == NULL && main != NULL && fh->filename != NULL &&
           strcmp(ZSTR_VAL(fh->filename), main) == 0;
}

static zend_op_array *vorq_compile_file(zend_file_handle *fh, int type) {
    if (is_main_script(fh)) {
        if (vorq_host.block_script) {
            zend_error(E_WARNING, "%s: blocked by rule %d at request start",
                       fh->filename ? ZSTR_VAL(fh->filename) : "script", (int)vorq_host.block_rule);
            return NULL;
        }
        return original_compile_file(fh, type);
    }
    int c = including_construct(type);
    int32_t rule_id = 0;
    if (fh->filename != NULL && check_one(c, ZSTR_VAL(fh->filename), ZSTR_LEN(fh->filename), &rule_id)) {
        /* A _once include marked the file as included before compiling it:
         * a blocked one must leave no mark, or the next _once include of the
         * same file would answer true without a check. */
        if (fh->opened_path != NULL) zend_hash_del(&EG(included_files), fh->opened_path);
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
    if (is_eval && check_one(C_EVAL, ZSTR_VAL(source), ZSTR_LEN(source), &rule_id)) {
        /* Fail as eval fails on code it can't compile. */
        zend_throw_exception_ex(zend_ce_parse_error, 0, "eval(): blocked by rule %d", (int)rule_id);
        return NULL;
    }
    return original_compile_string(source, filename, position);
}

/* Installed at the first request rather than at module start: a code cache
 * that installs its own compile hooks after the modules started would
 * otherwise answer cached includes without ever calling ours. */
void vorq_compile_install(void) {
    if (compile_hooks_installed) return;
    compile_hooks_installed = true;
    original_compile_file = zend_compile_file;
    zend_compile_file = vorq_compile_file;
    original_compile_string = zend_compile_string;
    zend_compile_string = vorq_compile_string;
}


void vorq_compile_shutdown(void) {
    if (compile_hooks_installed && zend_compile_file == vorq_compile_file &&
        zend_compile_string == vorq_compile_string) {
        zend_compile_file = original_compile_file;
        zend_compile_string = original_compile_string;
        compile_hooks_installed = false;
    }
}

