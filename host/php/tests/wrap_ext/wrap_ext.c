/* wrap_ext.c: a test extension of the vorq tests. At its module start it
 * does to system() and array_map() what phar does to the file functions: it
 * replaces their handlers with its own and keeps the handlers it found.
 * system() commands that start with "wrap:" it answers itself, without
 * calling what it kept; everything else goes to the kept handler.
 * wrap_ext_calls() tells how often its wrappers ran. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"

static zif_handler kept_system, kept_array_map;
static zend_long calls;

static ZEND_NAMED_FUNCTION(wrap_system) {
    calls++;
    zval *command = ZEND_CALL_NUM_ARGS(execute_data) > 0 ? ZEND_CALL_ARG(execute_data, 1) : NULL;
    if (command != NULL && Z_TYPE_P(command) == IS_STRING && strncmp(Z_STRVAL_P(command), "wrap:", 5) == 0) {
        RETURN_STRING("answered by wrap_ext");
    }
    kept_system(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

static ZEND_NAMED_FUNCTION(wrap_array_map) {
    calls++;
    kept_array_map(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_wrap_ext_calls, 0, 0, IS_LONG, 0)
ZEND_END_ARG_INFO()

static PHP_FUNCTION(wrap_ext_calls) {
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_LONG(calls);
}

static const zend_function_entry wrap_ext_functions[] = {
    PHP_FE(wrap_ext_calls, arginfo_wrap_ext_calls)
    PHP_FE_END
};

static void wrap(const char *name, zif_handler *kept, zif_handler ours) {
    zend_function *f = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
    if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return;
    *kept = f->internal_function.handler;
    f->internal_function.handler = ours;
}

static void unwrap(const char *name, zif_handler kept) {
    zend_function *f = zend_hash_str_find_ptr(CG(function_table), name, strlen(name));
    if (f != NULL && f->type == ZEND_INTERNAL_FUNCTION && kept != NULL) f->internal_function.handler = kept;
}

static PHP_MINIT_FUNCTION(wrap_ext) {
    wrap("system", &kept_system, wrap_system);
    wrap("array_map", &kept_array_map, wrap_array_map);
    return SUCCESS;
}

/* Gives back the handlers it kept, as phar does. */
static PHP_MSHUTDOWN_FUNCTION(wrap_ext) {
    unwrap("system", kept_system);
    unwrap("array_map", kept_array_map);
    return SUCCESS;
}

zend_module_entry wrap_ext_module_entry = {
    STANDARD_MODULE_HEADER,
    "wrap_ext",
    wrap_ext_functions,
    PHP_MINIT(wrap_ext),
    PHP_MSHUTDOWN(wrap_ext),
    NULL,
    NULL,
    NULL,
    "0.1.0",
    STANDARD_MODULE_PROPERTIES
};

#ifdef COMPILE_DL_WRAP_EXT
ZEND_GET_MODULE(wrap_ext)
#endif
