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
 * Parameters as the function will use them
 * ------------------------------------------------------------------------ */

/* A watched call's arguments are converted before they are judged, the way
 * PHP converts them for the function, and where the function would convert
 * them itself the converted value replaces the argument in the call frame:
 * a __toString runs once, and the function gets exactly the text that was
 * judged. Converting runs user code (__toString, destructors), which may
 * make watched calls of its own that fill the table; so every argument is
 * converted first, and the table is filled after, with no user code in
 * between. */

/* What a parameter's declared type (the internal function's arg_info)
 * lets an argument be. */
#define KEEPS_OBJECTS 1 /* untyped, mixed, object, a class, callable: the function may use the object itself */
#define TAKES_STRING 2  /* an object there is converted to its string by the function */
#define CALLABLE 4

static const zend_internal_arg_info *arg_info_at(const zend_internal_function *fn, uint32_t i) {
    if (fn->arg_info == NULL) return NULL;
    if (i < fn->num_args) return &fn->arg_info[i];
    if (fn->fn_flags & ZEND_ACC_VARIADIC) return &fn->arg_info[fn->num_args];
    return NULL;
}

static int param_kind(const zend_internal_function *fn, uint32_t i) {
    const zend_internal_arg_info *info = arg_info_at(fn, i);
    if (info == NULL || !ZEND_TYPE_IS_SET(info->type)) return KEEPS_OBJECTS;
    uint32_t mask = ZEND_TYPE_PURE_MASK(info->type);
    int kind = 0;
    if (ZEND_TYPE_IS_COMPLEX(info->type) || (mask & (MAY_BE_OBJECT | MAY_BE_CALLABLE))) kind |= KEEPS_OBJECTS;
    if (mask & MAY_BE_STRING) kind |= TAKES_STRING;
    if (mask & MAY_BE_CALLABLE) kind |= CALLABLE;
    return kind;
}

/* A function with a callable parameter passes array elements on to user
 * code as they are (array_map, usort, call_user_func_array): a watched
 * function they reach is judged at its own call. */
static bool takes_callable(const zend_internal_function *fn) {
    uint32_t n = fn->num_args + ((fn->fn_flags & ZEND_ACC_VARIADIC) ? 1 : 0);
    for (uint32_t i = 0; i < n && fn->arg_info != NULL; i++)
        if (ZEND_TYPE_PURE_MASK(fn->arg_info[i].type) & MAY_BE_CALLABLE) return true;
    return false;
}

/* An object's text as PHP makes it where a string is expected: the class's
 * cast (__toString for user classes), called once. False when there is
 * none, or when it threw (EG(exception) says which). */
static bool object_text(zend_object *obj, zval *out) {
    if (obj->handlers->cast_object == NULL || obj->handlers->cast_object(obj, out, IS_STRING) != SUCCESS) return false;
    if (Z_TYPE_P(out) == IS_STRING) return true;
    zval_ptr_dtor(out);
    return false;
}

/* Puts `value` in place of `*slot`; the old value is released after, so
 * that a destructor it runs sees the new one in place. */
static void replace(zval *slot, zval *value) {
    zval old;
    ZVAL_COPY_VALUE(&old, slot);
    ZVAL_COPY_VALUE(slot, value);
    zval_ptr_dtor(&old);
}

/* A copy of `ht` in which every Stringable element is its string, in
 * *copy; UNDEF when no element is an object. False when a __toString or a
 * destructor threw. The copy is nobody else's until it is placed, so user
 * code run by a conversion can't change it under the walk. */
static bool freeze_elements(HashTable *ht, zval *copy) {
    zval *v;
    bool objects = false;
    ZVAL_UNDEF(copy);
    ZEND_HASH_FOREACH_VAL_IND(ht, v) {
        ZVAL_DEREF(v);
        if (Z_TYPE_P(v) == IS_OBJECT) {
            objects = true;
            break;
        }
    } ZEND_HASH_FOREACH_END();
    if (!objects) return true;
    zend_array *dup = zend_array_dup(ht);
    ZEND_HASH_FOREACH_VAL(dup, v) {
        zval *e = v, s;
        ZVAL_DEREF(e);
        if (Z_TYPE_P(e) != IS_OBJECT) continue;
        /* Held for the cast: a reference element's variable may be
         * assigned by the __toString it runs. */
        zend_object *obj = Z_OBJ_P(e);
        GC_ADDREF(obj);
        if (object_text(obj, &s)) replace(v, &s); /* a reference element leaves the copy, not its variable */
        OBJ_RELEASE(obj);
        if (EG(exception)) {
            zend_array_release(dup);
            return false;
        }
    } ZEND_HASH_FOREACH_END();
    ZVAL_ARR(copy, dup);
    return true;
}

/* Converts argument `i` of the call as the function will use it. The text
 * to judge is the argument itself afterwards, or *held when the argument
 * must stay as it is. False when a conversion threw: the call does not
 * proceed. */
static bool convert_param(const zend_internal_function *fn, uint32_t i, zval *arg, zval *held, bool strict) {
    /* A reference is the caller's own variable (an output of the
     * function, mostly): judged as it is, never changed, no user code run. */
    if (Z_ISREF_P(arg)) return true;
    zval s;
    if (Z_TYPE_P(arg) == IS_OBJECT) {
        int kind = param_kind(fn, i);
        if (kind & KEEPS_OBJECTS) {
            if (object_text(Z_OBJ_P(arg), &s)) ZVAL_COPY_VALUE(held, &s);
            return !EG(exception);
        }
        /* PHP refuses an object there (TypeError): nothing to run. */
        if (strict || !(kind & TAKES_STRING)) return true;
        if (object_text(Z_OBJ_P(arg), &s)) replace(arg, &s);
        return !EG(exception);
    }
    if (Z_TYPE_P(arg) == IS_ARRAY) {
        int kind = param_kind(fn, i);
        if ((kind & CALLABLE) || takes_callable(fn)) return true;
        if (!freeze_elements(Z_ARRVAL_P(arg), &s)) return false;
        if (Z_ISUNDEF(s)) return true;
        if (kind & KEEPS_OBJECTS) {
            ZVAL_COPY_VALUE(held, &s);
            return true;
        }
        replace(arg, &s);
        return !EG(exception);
    }
    return true;
}

/* ------------------------------------------------------------------------
 * Parameters as text in the library's table
 * ------------------------------------------------------------------------ */

/* The table keeps a parameter whole up to TABLE_KEEP bytes and cuts a
 * longer one to its first 1023, so that padding would push what matters
 * out of sight. A longer parameter is judged on a normalised text instead
 * (blank runs as one space, "/./" and "//" runs as "/"), and when that is
 * still longer, on its first HEAD_KEEP and last TAIL_KEEP bytes. Shorter
 * parameters are judged byte for byte; the function always gets the
 * original. The texts are built in static buffers: one thread per
 * process, and no user code runs while the table is filled. */
#define TABLE_KEEP 1024
#define HEAD_KEEP 511
#define TAIL_KEEP 512

static char judged[TABLE_KEEP + 1]; /* the text given to the table; the head of a normalised one */
static char tail_ring[TAIL_KEEP];   /* the last TAIL_KEEP bytes of a normalised text, by position */
static char num_text[64];

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/* The normalisation, byte by byte. After any byte that is not a blank, '/'
 * or '.', it is back in its first state, so the text from such a point on
 * normalises alone to the end of the whole. */
enum { N_PLAIN, N_BLANK, N_SLASH, N_SLASH_DOT };

typedef struct norm {
    int state;
    size_t out;      /* bytes made so far */
    size_t head_cap; /* the first bytes made go to judged[], up to this many */
    bool tail;       /* every byte made goes to tail_ring[] too */
} norm;

static void put_byte(norm *n, char c) {
    if (n->out < n->head_cap) judged[n->out] = c;
    if (n->tail) tail_ring[n->out % TAIL_KEEP] = c;
    n->out++;
}

_Static_assert((TAIL_KEEP & (TAIL_KEEP - 1)) == 0, "the ring's positions are taken with a mask");

/* Bytes that leave the plain state as it is (all but the blanks and '/'). */
enum { K_KEPT, K_CHANGES };
static const unsigned char byte_kind[256] = {
    ['\t'] = K_CHANGES, ['\n'] = K_CHANGES, ['\v'] = K_CHANGES, ['\f'] = K_CHANGES,
    ['\r'] = K_CHANGES, [' '] = K_CHANGES,  ['/'] = K_CHANGES,
};

/* The normalisation of `len` bytes of `s` into the head (judged[], up to
 * head_cap bytes) or, when `tail`, into the ring; stops early once `stop`
 * bytes are made. Written once for both, each caller's copy made with its
 * own `tail`, and on locals: a store into a char buffer may alias anything,
 * so a loop that kept its state in `*n` reloaded it after every byte. */
static inline __attribute__((always_inline)) void norm_loop(norm *n, const char *s, size_t len, size_t stop,
                                                            bool tail) {
    int state = n->state;
    size_t out = n->out;
    const size_t cap = n->head_cap;
#define NORM_PUT(b)                                          \
    do {                                                     \
        if (tail)                                            \
            tail_ring[out & (TAIL_KEEP - 1)] = (b);          \
        else if (out < cap)                                  \
            judged[out] = (b);                               \
        out++;                                               \
    } while (0)
    for (size_t i = 0; i < len && out < stop; i++) {
        char c = s[i];
        /* Most bytes of a long text: kept as they are, the state unchanged. */
        if (state == N_PLAIN && byte_kind[(unsigned char)c] == K_KEPT) {
            NORM_PUT(c);
            continue;
        }
        switch (state) {
        case N_BLANK:
            if (is_blank(c)) continue;
            break;
        case N_SLASH:
            if (c == '/') continue;
            if (c == '.') {
                state = N_SLASH_DOT;
                continue;
            }
            break;
        case N_SLASH_DOT:
            if (c == '/') { /* "/./" */
                state = N_SLASH;
                continue;
            }
            NORM_PUT('.');
            break;
        }
        if (is_blank(c)) {
            NORM_PUT(' ');
            state = N_BLANK;
        } else {
            NORM_PUT(c);
            state = c == '/' ? N_SLASH : N_PLAIN;
        }
    }
#undef NORM_PUT
    n->state = state;
    n->out = out;
}

/* Feeds `len` bytes; stops early once `stop` bytes are made. A norm makes
 * either the head or the tail, never both. */
static void norm_feed(norm *n, const char *s, size_t len, size_t stop) {
    if (n->tail)
        norm_loop(n, s, len, stop, true);
    else
        norm_loop(n, s, len, stop, false);
}

static void norm_end(norm *n) {
    if (n->state == N_SLASH_DOT) put_byte(n, '.');
    n->state = N_PLAIN;
}

/* The head already in judged[], followed by the last TAIL_KEEP bytes of a
 * text of `out` bytes made into tail_ring[]. */
static void add_head_and_tail(size_t out) {
    for (size_t j = 0; j < TAIL_KEEP; j++) judged[HEAD_KEEP + j] = tail_ring[(out + j) % TAIL_KEEP];
    vorq_add_func_param_new(judged, HEAD_KEEP + TAIL_KEEP);
}

static void add_text(const char *s, size_t len) {
    if (len <= TABLE_KEEP) {
        vorq_add_func_param_new(s, (int)len);
        return;
    }
    norm head = {N_PLAIN, 0, TABLE_KEEP + 1, false};
    norm_feed(&head, s, len, TABLE_KEEP + 1);
    if (head.out <= TABLE_KEEP) norm_end(&head);
    if (head.out <= TABLE_KEEP) { /* all of it fits once normalised */
        vorq_add_func_param_new(judged, (int)head.out);
        return;
    }
    /* The tail: normalise from a point where the normalisation starts
     * afresh, far enough back to make TAIL_KEEP bytes; a long run of
     * blanks or slashes at the end moves it back further. */
    for (size_t window = 2 * TAIL_KEEP;; window *= 2) {
        size_t k = len > window ? len - window : 0;
        while (k > 0 && (is_blank(s[k - 1]) || s[k - 1] == '/' || s[k - 1] == '.')) k--;
        norm tail = {N_PLAIN, 0, 0, true};
        norm_feed(&tail, s + k, len - k, SIZE_MAX);
        norm_end(&tail);
        if (tail.out >= TAIL_KEEP || k == 0) {
            add_head_and_tail(tail.out);
            return;
        }
    }
}

/* The text of a number or a boolean as PHP converts it; NULL for others. */
static const char *scalar_text(const zval *v, size_t *len) {
    int n;
    switch (Z_TYPE_P(v)) {
    case IS_LONG:
        n = snprintf(num_text, sizeof num_text, ZEND_LONG_FMT, Z_LVAL_P(v));
        break;
    case IS_DOUBLE:
        n = snprintf(num_text, sizeof num_text, "%.*G", (int)(EG(precision) > 0 ? EG(precision) : 17), Z_DVAL_P(v));
        break;
    case IS_TRUE:
        n = snprintf(num_text, sizeof num_text, "1");
        break;
    case IS_FALSE:
    case IS_NULL:
        n = 0;
        break;
    default:
        return NULL;
    }
    *len = n < 0 ? 0 : (n < (int)sizeof num_text ? (size_t)n : sizeof num_text - 1);
    return num_text;
}

/* The text of element `idx` of `ht` (by its place in the table): strings,
 * numbers, booleans and null as PHP converts them (Stringable objects were
 * converted before); NULL for a hole and the elements left out (arrays,
 * resources, other objects). */
static const char *element_text(HashTable *ht, uint32_t idx, size_t *len) {
    zval *v = ZEND_HASH_ELEMENT(ht, idx);
    if (Z_TYPE_P(v) == IS_INDIRECT) v = Z_INDIRECT_P(v);
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) == IS_STRING) {
        *len = Z_STRLEN_P(v);
        return Z_STRVAL_P(v);
    }
    return scalar_text(v, len);
}

/* Feeds the texts of the elements from place `from` on, joined by single
 * spaces, until `stop` bytes are made. */
static void feed_elements(HashTable *ht, uint32_t from, norm *n, size_t stop) {
    bool first = true;
    size_t len;
    for (uint32_t i = from; i < ht->nNumUsed && n->out < stop; i++) {
        const char *t = element_text(ht, i, &len);
        if (t == NULL) continue;
        if (!first) norm_feed(n, " ", 1, stop);
        norm_feed(n, t, len, stop);
        first = false;
    }
}

/* An array as the text of its elements joined by single spaces (for
 * proc_open's array, the command line it runs), judged as a string of
 * that text would be. Only the elements that make the judged text are
 * read, so a large array costs no more than a small one. */
static void add_array_text(HashTable *ht) {
    size_t total = 0, len;
    bool first = true;
    for (uint32_t i = 0; i < ht->nNumUsed && total <= TABLE_KEEP; i++) {
        const char *t = element_text(ht, i, &len);
        if (t == NULL) continue;
        if (!first) judged[total++] = ' ';
        first = false;
        size_t room = TABLE_KEEP + 1 - total;
        memcpy(judged + total, t, len < room ? len : room);
        total += len < room ? len : room;
    }
    if (total <= TABLE_KEEP) {
        vorq_add_func_param_new(judged, (int)total);
        return;
    }
    norm head = {N_PLAIN, 0, TABLE_KEEP + 1, false};
    feed_elements(ht, 0, &head, TABLE_KEEP + 1);
    if (head.out <= TABLE_KEEP) norm_end(&head);
    if (head.out <= TABLE_KEEP) {
        vorq_add_func_param_new(judged, (int)head.out);
        return;
    }
    /* The tail from the last elements. A text normalised from a point
     * within it differs from the whole's end only in its first two bytes
     * (a blank or a "./" run cut at that point), so two more are made. */
    for (size_t window = 2 * TAIL_KEEP;; window *= 2) {
        uint32_t from = ht->nNumUsed;
        for (size_t got = 0; from > 0 && got < window; from--)
            if (element_text(ht, from - 1, &len) != NULL) got += len + 1;
        norm tail = {N_PLAIN, 0, 0, true};
        feed_elements(ht, from, &tail, SIZE_MAX);
        norm_end(&tail);
        if (tail.out >= TAIL_KEEP + 2 || from == 0) {
            add_head_and_tail(tail.out);
            return;
        }
    }
}

/* One parameter's text. Resources and objects that are no Stringable keep
 * an empty slot, so that the parameters after them keep their positions. */
static void add_param(zval *arg) {
    size_t len;
    ZVAL_DEREF(arg);
    if (Z_TYPE_P(arg) == IS_STRING) {
        add_text(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
    } else if (Z_TYPE_P(arg) == IS_ARRAY) {
        add_array_text(Z_ARRVAL_P(arg));
    } else {
        const char *t = scalar_text(arg, &len);
        vorq_add_func_param_new(t ? t : "", t ? (int)len : 0);
    }
}

/* Converts the first MAX_PARAMS arguments, then puts their texts into the
 * table. False, with the table untouched, when a conversion threw. */
static bool fill_params(zend_execute_data *execute_data) {
    const zend_internal_function *fn = &execute_data->func->internal_function;
    uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
    if (argc > MAX_PARAMS) argc = MAX_PARAMS;
    bool strict = ZEND_ARG_USES_STRICT_TYPES();
    zval held[MAX_PARAMS];
    bool ok = true;
    for (uint32_t i = 0; i < argc; i++) ZVAL_UNDEF(&held[i]);
    for (uint32_t i = 0; i < argc && ok; i++) ok = convert_param(fn, i, ZEND_CALL_ARG(execute_data, i + 1), &held[i], strict);
    if (ok) {
        vorq_free_func_params_new();
        for (uint32_t i = 0; i < argc; i++) add_param(Z_ISUNDEF(held[i]) ? ZEND_CALL_ARG(execute_data, i + 1) : &held[i]);
    }
    /* Strings, and copies whose objects the arguments still hold: releasing
     * them runs no user code. */
    for (uint32_t i = 0; i < argc; i++) zval_ptr_dtor(&held[i]);
    return ok;
}

/* The library resolves the name's path (a system call per component) for
 * every question, and code alternates between files (a class's method, its
 * caller), so each distinct name is asked once per request (and again
 * after a reload, whose list may differ): the answer is kept by the stable
 * name's address, which no other name gets during the request. */
static int known_excluded(const char *name) {
    if (name == NULL) return 0; /* no script is never one of the set's (the cache's NULL means "none asked") */
    if (name == vorq_host.excluded_name) return vorq_host.excluded_value;
    zval *known = name != NULL && vorq_host.excluded != NULL
                      ? zend_hash_index_find(vorq_host.excluded, (zend_ulong)(uintptr_t)name)
                      : NULL;
    if (known == NULL) return -1;
    vorq_host.excluded_name = name;
    vorq_host.excluded_value = Z_TYPE_P(known) == IS_TRUE;
    return vorq_host.excluded_value;
}

/* Keeps the library's answer for `name` (a stable name) unless it was known. */
static void keep_excluded(const char *name, bool excluded) {
    if (name == vorq_host.excluded_name) return;
    if (name != NULL && vorq_host.excluded != NULL) {
        zval v;
        ZVAL_BOOL(&v, excluded);
        zend_hash_index_add(vorq_host.excluded, (zend_ulong)(uintptr_t)name, &v);
    }
    vorq_host.excluded_name = name;
    vorq_host.excluded_value = excluded;
}

bool vorq_host_excluded(const char *name) {
    int known = known_excluded(name);
    if (known >= 0) return known != 0;
    bool excluded = vorq_script_excluded(name) != 0;
    keep_excluded(name, excluded);
    return excluded;
}

/* The executing file of the last watched call is held by a reference so
 * that its address can't be reused for another name meanwhile: a loop of
 * calls in one file costs no lookup and no comparison. */
void vorq_set_script(const char *stable) {
    if (stable == vorq_host.last_set_name) return;
    vorq_host.last_set_name = stable;
    vorq_set_cur_php_fname(stable, NULL, 0);
}

static const char *executing_script(void) {
    zend_string *file = zend_get_executed_filename_ex();
    if (file == NULL) return NULL;
    if (file != vorq_host.last_file) {
        if (vorq_host.last_file) zend_string_release(vorq_host.last_file);
        vorq_host.last_file = zend_string_copy(file);
        vorq_host.last_file_name = vorq_stable_name(ZSTR_VAL(file), ZSTR_LEN(file));
    }
    return vorq_host.last_file_name;
}

void vorq_call_request_end(void) {
    vorq_host.excluded_name = NULL;
    if (vorq_host.excluded != NULL) zend_hash_clean(vorq_host.excluded);
    vorq_host.last_set_name = NULL;
    if (vorq_host.last_file) zend_string_release(vorq_host.last_file);
    vorq_host.last_file = NULL;
    vorq_host.last_file_name = NULL;
}

/* Runs the chain for one watched call whose parameters are already in the
 * table; fills `res` (nothing fired when the script is one never checked).
 * The library does the whole sequence (other calls, the letter and its
 * mark, the queue, the current script, the exclusion, the engine); the
 * host hands it its count of other calls and its known exclusion answer. */
static void check_call(const char *func, const char descriptor[3], const void *pd_entry, vorq_check_result *res) {
    const char *script = executing_script();
    if (script != NULL) vorq_host.last_set_name = script;
    int excluded = known_excluded(script);
    vorq_call call = {func, descriptor, pd_entry, script, vorq_host.other_calls, excluded,
                      VORQ_G(log_all), (int32_t)VORQ_G(min_level), (int32_t)VORQ_G(group)};
    vorq_host.other_calls = 0;
    vorq_check_call(&call, res);
    if (excluded < 0) keep_excluded(script, call.excluded != 0);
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
        vorq_host.other_calls++;
        return true;
    }
    /* Every call that is logged fills the table, so that its line shows its
     * own parameters, not another call's. */
    if (!fill_params(execute_data)) return false;  /* a __toString threw: its exception goes on */
    if (!vorq_checking()) return true;              /* a reload meanwhile left no rules */
    vorq_check_result res;
    if (!h->watched) { /* write-logged only */
        vorq_host.other_calls++;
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
int vorq_call_construct(const char *name, const vorq_construct *k, const char *param, size_t len, int32_t *rule_id) {
    /* A reload replaces the database that k->pd_entry points into. */
    if (vorq_host.request_active) vorq_reload_check();
    if (!vorq_checking() || (!k->watched && !k->write_log)) return 0;
    vorq_check_result res;
    vorq_free_func_params_new();
    add_text(param, len);
    if (!k->watched) { /* write-logged only: the line shows this construct's parameter */
        memset(&res, 0, sizeof res);
        vorq_log_verdict(name, &res, "call");
        return 0;
    }
    check_call(name, k->descriptor, k->pd_entry, &res);
    if (!act_on(name, &res)) return 0;
    *rule_id = res.rule_id;
    zend_error(E_WARNING, "%s(): blocked by rule %d (%s)", name, res.rule_id, res.description ? res.description : "");
    return 1;
}
