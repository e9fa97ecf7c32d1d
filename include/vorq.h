/* vorq.h: the public C interface of libvorq, the run-time library through
 * which a PHP extension evaluates compiled rule storages. Usable from C and
 * C++. Every entry point is safe to call in any order: nothing is printed
 * (apart from the debug log and the three dictionary printers), nothing
 * throws, and the per-call functions allocate nothing once rules are loaded.
 * The library keeps its state in process-wide variables: use it from one
 * thread per process.
 *
 * Build a host with:  cc host.c $(pkg-config --cflags --libs vorq)
 */
#ifndef VORQ_H
#define VORQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VORQ_API __attribute__((visibility("default")))
#define VORQ_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VORQ_API
#define VORQ_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Records exchanged with the host
 * ------------------------------------------------------------------------ */

/* Argument of vorq_make_global_copy; the pointer itself may be null. */
typedef struct vorq_copy_options {
    const char *rules_path; /* a storage file to restore instead of searching the installed ones, or null */
    const char *app_name;   /* application whose whitelist applies; null or "-1..." for none */
} vorq_copy_options;

/* Verdict of a chain, zeroed at the start of every chain. */
typedef struct vorq_check_result {
    uint32_t has_result;         /* 1 when the record holds a result */
    uint32_t recognizer;         /* 0 nothing, 2 log, 4 common, 5 internal recognizer */
    int32_t rule_id;             /* low 32 bits of the rule's identifier; 0 for the log recognizer */
    uint32_t reserved;           /* always 0 when a chain returns */
    const char *description;     /* the rule's description (inside the loaded storage) */
    const char *recognizer_name; /* "Common recognizer", "Internal recognizer" or "Log recognizer" */
    uint32_t block_mode;         /* 0 no blocking, 1 block, 2 block through an exclusion rule */
} vorq_check_result;

enum {
    VORQ_RECOGNIZER_NONE = 0,
    VORQ_RECOGNIZER_LOG = 2,
    VORQ_RECOGNIZER_COMMON = 4,
    VORQ_RECOGNIZER_INTERNAL = 5
};

/* Results of vorq_make_global_copy. */
enum {
    VORQ_LOADED = 0,
    VORQ_NO_LOCK_FILE = 1, /* rules_path given and the lock file can't be opened (also: a slot of the root is null) */
    VORQ_NO_STORAGE = 2,   /* no storage could be loaded */
    VORQ_NO_ROOT = 3,      /* the storage has no root record, or its pointers leave the area */
    VORQ_NO_LOCK = 4,      /* rules_path given and the shared lock can't be taken */
    VORQ_BAD_SIGNATURE = 5 /* a trusted key is installed, nothing could be loaded, and a file was
                              refused for its signature (vorq_get_signature_refusal says which) */
};

/* Why an installed file was refused for its signature (vorq_get_signature_refusal). */
enum {
    VORQ_SIGNATURE_OK = 0,       /* none was refused */
    VORQ_SIGNATURE_MISSING = 1,  /* NAME.sig is missing (or not a regular file) */
    VORQ_SIGNATURE_MISMATCH = 2, /* NAME.sig is not the key's signature of the bytes read */
    VORQ_SIGNATURE_BAD_KEY = 3   /* trusted-key.pem is installed but unusable: every file is refused */
};

/* Called once per watched function by vorq_func_foreach: the PHP function's
 * name, its 3-byte descriptor (letter, kind, params flag; null for a
 * write-logged function that is not watched), whether it is watched, whether
 * its calls are written to the log, and a pattern-database entry (null for a
 * storage). */
typedef void (*vorq_func_cb)(const char *name, const char *descriptor, int watched, int write_log,
                             const void *pd_entry);

/* A caller-owned list of parameters (the older capture interface). */
typedef struct vorq_func_param_node {
    char *value;                       /* heap copy, at most 1024 bytes, terminated */
    char *text;                        /* optional heap copy, or null */
    int32_t index;                     /* 1 for the first node */
    struct vorq_func_param_node *next;
    int32_t length;                    /* bytes of value */
} vorq_func_param_node;

typedef struct vorq_func_param_list {
    vorq_func_param_node *head;
    vorq_func_param_node *tail;
    int32_t count;
    int32_t error; /* 1 after an allocation failure */
} vorq_func_param_list;

/* One per-identifier timing record. */
typedef struct vorq_counter_record {
    uint32_t id;       /* nonzero; 0 marks an empty slot */
    uint32_t reserved;
    uint64_t total;    /* accumulated nanoseconds */
} vorq_counter_record;

/* ------------------------------------------------------------------------
 * Installed files and loading
 * ------------------------------------------------------------------------ */

/* Where the installed files live (default "/usr/share/vorq-php-opts/"); a
 * missing final "/" is added. 0, or -1 for NULL or a path that does not fit
 * (then the directory is unchanged). Takes effect at the next load. */
VORQ_API int vorq_set_base_dir(const char *dir);
VORQ_API const char *vorq_get_base_dir(void);

/* Loads the newest installed pattern database, else the newest installed
 * storage (or its image), or opts->rules_path. One of VORQ_LOADED ..
 * VORQ_BAD_SIGNATURE. What was loaded before is released first, so a failed load
 * leaves nothing loaded (but an explicit rules_path whose lock file is
 * missing or whose lock can't be taken, codes 1 and 4, changes nothing);
 * to replace loaded rules, vorq_reload_global_copy. A current script stays
 * set, its whitelist entry looked up in the new whitelist. */
VORQ_API int vorq_make_global_copy(const vorq_copy_options *opts);
/* Replaces the loaded rules without ever leaving the process without them:
 * the same search as vorq_make_global_copy (or opts->rules_path) for the
 * pattern database, the storage file and its image, but the new copy (area,
 * root, rule index, compiled patterns, whitelist, pattern database,
 * database version, current path) is built beside the loaded one and put
 * in its place only when every check passed; the old copy is then released
 * and the per-script list read again (the per-script rule files loaded so
 * far are released, as by vorq_reset_script_rules). On any failure (a file
 * missing, cut, damaged or of another kind) nothing changes: the loaded
 * rules answer as before, vorq_get_current_db_path and
 * vorq_get_database_version are unchanged, and the result (VORQ_NO_STORAGE,
 * VORQ_NO_ROOT, VORQ_BAD_SIGNATURE, or for rules_path VORQ_NO_LOCK_FILE /
 * VORQ_NO_LOCK) says why. Like the loader, the search falls back: a pattern database that
 * fails gives way to an installed storage, a damaged image to its storage
 * file (also an image whose address the loaded copy holds). With nothing
 * loaded it is vorq_make_global_copy. The current script stays set; its
 * whitelist entry is looked up again in the new whitelist (by the name set
 * with vorq_set_cur_php_fname and a null map; a script set against a
 * caller's map loses its entry). A pattern database is mapped from its file:
 * see vorq_pd_set_v2_database_paths for how to publish one. */
VORQ_API int vorq_reload_global_copy(const vorq_copy_options *opts);
VORQ_API void vorq_free_global_copy(void);
/* The i-th installed file, relative to the base directory, whose change
 * (appearing, or a newer modification time) asks a host to reload: both
 * storage locations with their images, then both default pattern-database
 * candidates ("sigs/PA_RULES_VERSION/.rules", "sigs/PA_RULES_VERSION/.rulesdump",
 * ".rules", ".rulesdump", "sigs/PA_RULES_VERSION/.rules.v2", ".rules.v2"), the
 * loader's own names; null for i < 0 or past the end. Candidates named with
 * vorq_pd_set_v2_database_paths are the host's to watch. */
VORQ_API const char *vorq_installed_file_name(int i);
/* Path of the storage (or pattern database) chosen last by a load (also
 * one that then failed) or by a reload that succeeded; "" before. */
VORQ_API const char *vorq_get_current_db_path(void);
/* Signed installed files. When the base directory holds "trusted-key.pem"
 * (an Ed25519 public key in PEM, owned by root or by this process's user,
 * writable by nobody else), each load reads it once, and every installed
 * file read until the next load (storage, image, pattern database,
 * whitelist, per-script list and rule files and their images, exclude-list
 * pattern) must have beside it NAME.sig, the raw 64-byte Ed25519 signature
 * of its bytes; a file without one that verifies is refused as a damaged
 * file is. A key file that is there but unusable refuses every file. This
 * answers the reason (VORQ_SIGNATURE_*) of the last file refused for its
 * signature since the last load began, and its path into *path (when not
 * null; "" when none was refused). */
VORQ_API int vorq_get_signature_refusal(const char **path);
/* 1 when the last load read a usable trusted key, so that every installed
 * file in use was verified against it; 0 when no key was installed. */
VORQ_API int vorq_signatures_in_force(void);
/* The loaded root record (2392 bytes, see docs/formats.md), or null. */
VORQ_API void *vorq_get_global_data(void);

/* What the loaded copy is, for a host's status page (each answer is read
 * from what the last load recorded; no file is looked at):
 * vorq_get_loaded_engine answers VORQ_ENGINE_NONE (nothing loaded),
 * VORQ_ENGINE_STORAGE (a storage file restored), VORQ_ENGINE_IMAGE (its
 * mmap image) or VORQ_ENGINE_PATTERN_DB; vorq_get_loaded_time the
 * wall-clock seconds (time()) when the copy was put in use;
 * vorq_get_loaded_rule_count the rules of the storage's rule chain (the
 * per-script rule files not counted) or the detection entries of the
 * database. Both are 0 while nothing is loaded. */
#define VORQ_ENGINE_NONE 0
#define VORQ_ENGINE_STORAGE 1
#define VORQ_ENGINE_IMAGE 2
#define VORQ_ENGINE_PATTERN_DB 3
VORQ_API int vorq_get_loaded_engine(void);
VORQ_API int64_t vorq_get_loaded_time(void);
VORQ_API int64_t vorq_get_loaded_rule_count(void);

/* ------------------------------------------------------------------------
 * Chains
 * ------------------------------------------------------------------------ */

/* Evaluates the loaded rules for one watched call. `buf` is the queue
 * buffer (newest letter first); its first byte may be turned to upper case.
 * `ctx` is ignored. */
VORQ_API void vorq_check_chain(void *ctx, vorq_check_result *res, int log_all, const char *func_name, char *buf,
                               int buf_len, int32_t min_level, int32_t group);
/* One watched call, as a host hands it to vorq_check_call once the call's
 * parameters are in the table (vorq_add_func_param_new). Fields marked "in"
 * are read; `excluded` is also written. */
typedef struct vorq_call {
    const char *func_name;   /* in: the function (or construct) called */
    const char *descriptor;  /* in: its 3-byte descriptor with a storage loaded (vorq_func_foreach,
                                vorq_is_function_hooked), or null: looked up by func_name */
    const void *pd_entry;    /* in: its entry with a pattern database loaded (vorq_func_foreach), or
                                null: looked up by func_name */
    const char *script;      /* in: the script running the call, or null to keep the current one; the
                                pointer is the per-script rules' cache key, so one name keeps one
                                address for the request (see vorq_get_script_rules) */
    uint64_t other_calls;    /* in: calls that added no letter since the last watched call (counted
                                by the host), handed to the queue first */
    int32_t excluded;        /* in: the host's known answer for `script` (1 never checked, 0 checked),
                                or -1 to ask the exclude-files set (vorq_script_excluded); out: the
                                answer used, for the host to keep */
    int32_t log_all;         /* in: the settings of the chain */
    int32_t min_level;
    int32_t group;
} vorq_call;
/* The whole sequence of one watched call: the other calls' count into the
 * queue; the call's letter (from the descriptor, or the database entry),
 * upper-cased when a parameter test that the function's list flags select
 * hits (4: an RCE pattern, which in "log" mode also sets the RCE logger
 * mode; 2: a black-listed domain), with either engine; the letter into the
 * queue; the current script; the exclusion answer (an excluded script: `res`
 * all zero); then the chain, or the database's entry, on the queue. A
 * function the loaded rules do not watch counts as one other call and
 * leaves `res` all zero. Allocates nothing once rules are loaded (the first
 * call of a per-script rule file loads it). */
VORQ_API void vorq_check_call(vorq_call *call, vorq_check_result *res);
/* The request-init chain: the rules that target the script before execution. */
VORQ_API void vorq_check_chain_rinit(vorq_check_result *res, int log_all, int32_t min_level, int32_t group,
                                     const char *script_path);
/* 0 for a result of the internal recognizer, else `action` unchanged. */
VORQ_API int vorq_result_action(const vorq_check_result *res, int action);
/* Reports every watched and every write-logged function. */
VORQ_API void vorq_func_foreach(vorq_func_cb cb);

/* The chain's steps, on records of the loaded storage (`rule` is a rule
 * record, `group` a rule group record, `rule_re` a secondary test record). */
VORQ_API const void *vorq_default_recognizer(const char *func_name, const char *buf, int buf_len, int32_t min_level,
                                             int32_t app_id, int32_t group);
VORQ_API const void *vorq_script_default_recognizer(const char *func_name, const char *buf, int buf_len);
VORQ_API int vorq_default_recognizer_rule_match(const void *rule, char *buf, int buf_len, const char *func_name);
VORQ_API const void *vorq_default_recognizer_rinit(int32_t min_level, int32_t app_id, int32_t group,
                                                   const char *script_path);
VORQ_API int vorq_target_before_execution_negative(const void *rule, const char *script_path);
VORQ_API int vorq_is_group_enabled(const void *group, int32_t app_id, int64_t group_requested);
VORQ_API int32_t vorq_get_app_id(void);

/* ------------------------------------------------------------------------
 * What a call was judged on, and why each rule did or did not fire
 * ------------------------------------------------------------------------ */

/* The queue text that the last judgement of a call (vorq_check_chain,
 * vorq_pd_database_check) started from, as it was before the judgement
 * upper-cased its newest letter; "" for the request-init chain. Copies at
 * most `cap` bytes to `out` (not terminated) and returns the text's whole
 * length, which may be more than `cap`. Returns -1 when the parameters now
 * in the table belong to a call that was not judged (the table was filled
 * again since), when the queue changed since, or when the judgement ran on
 * a text other than the library's queue buffer. `out` may be null when
 * `cap` is 0. */
VORQ_API int vorq_judged_queue(char *out, int cap);

/* The outcome of one rule in a traced walk of the call-time chain. */
enum {
    VORQ_TRACE_GROUP_DISABLED = 1,   /* its group takes no part in this call */
    VORQ_TRACE_LEVEL_BELOW = 2,      /* its level is below the call's minimum */
    VORQ_TRACE_REQUEST_INIT = 3,     /* a request-init rule: not tried at call time */
    VORQ_TRACE_INDEX_SKIPPED = 4,    /* its detection cannot begin with the text's first byte */
    VORQ_TRACE_DETECTION_UNUSABLE = 5, /* its regular expression did not compile: it never fires */
    VORQ_TRACE_WHITELISTED = 6,      /* the whitelist turns it off for the current script */
    VORQ_TRACE_NO_MATCH = 7,         /* its detection does not match `text` */
    VORQ_TRACE_PRECHECK_FAILED = 8,  /* a precheck or target said no: `check` says which */
    VORQ_TRACE_SECONDARY_FAILED = 9, /* a test of the parameters said no: `check` says which */
    VORQ_TRACE_FALSE_POSITIVE = 10,  /* an entry of a false-positive list matched: fp_* say which */
    VORQ_TRACE_FIRED = 11            /* the rule fired: the walk ends here */
};

/* Which precheck (VORQ_TRACE_PRECHECK_FAILED) or secondary test
 * (VORQ_TRACE_SECONDARY_FAILED) said no. */
enum {
    VORQ_CHECK_NONE = 0,
    VORQ_CHECK_SCRIPT_EXT = 1,     /* script_ext: the current script's name */
    VORQ_CHECK_PARAMS_EXT = 2,     /* check_ext: no parameter ends with it */
    VORQ_CHECK_FUNCTION_NAME = 3,  /* funcname: the function is not one of the rule's */
    VORQ_CHECK_DANGER_FILES = 4,   /* danger_files: no parameter is in the list */
    VORQ_CHECK_TARGET = 5,         /* target: the exclude-file targets */
    VORQ_CHECK_INCLUSION = 6,      /* a blocking-by-file rule: no parameter is a marked file */
    VORQ_CHECK_EXCLUDE_LIST = 7,   /* ... nor in the exclude list */
    VORQ_CHECK_MAIL = 8,           /* check_mail: the call sends no mail */
    VORQ_CHECK_BUF = 16,           /* check_buf: no parameter matches */
    VORQ_CHECK_FILE_OP_NAME = 17,  /* file_op_name: the first parameter does not match */
    VORQ_CHECK_FILE_OP_CONTENT = 18 /* file_op_content: the second parameter does not match */
};

/* Where the rule of a step comes from. */
enum { VORQ_TRACE_FROM_GROUP = 0, VORQ_TRACE_FROM_SCRIPT = 1 };

/* One step of a traced walk: a rule and why it did or did not fire. The
 * pointers are valid during the callback only. */
typedef struct vorq_trace_step {
    uint32_t size;            /* sizeof(vorq_trace_step) of the library that made it */
    uint32_t outcome;         /* VORQ_TRACE_... */
    int64_t rule_id;          /* the rule's identifier */
    uint32_t group_id;        /* its group's identifier; 0 for a per-script rule */
    uint32_t origin;          /* VORQ_TRACE_FROM_GROUP or VORQ_TRACE_FROM_SCRIPT */
    int32_t level;            /* the rule's level */
    int32_t min_level;        /* the call's minimum level */
    uint32_t check;           /* VORQ_CHECK_...: the precheck or test that said no */
    uint32_t fp_list;         /* VORQ_TRACE_FALSE_POSITIVE: 1 the rule's own list, 2 the global list */
    const char *text;         /* the text the detection is matched against (the queue), `text_len` bytes,
                                 as it is at this step */
    int32_t text_len;
    int32_t fp_index;         /* VORQ_TRACE_FALSE_POSITIVE: the entry's position in its script's list */
    const char *fp_detection; /* ... and its detection text (terminated); else null */
    const char *script;       /* VORQ_TRACE_FROM_SCRIPT: the name whose rule file it is ("*" for all) */
    const char *description;  /* the rule's description, or null */
    uint32_t upper_cased;     /* 1: the rule passed its tests and turned the text's first byte to upper
                                 case (no false-positive check, or danger files): `text` shows it so, and
                                 so do the rules after it and the next call's queue */
    uint32_t reserved;        /* 0 */
} vorq_trace_step;

typedef void (*vorq_trace_cb)(const vorq_trace_step *step, void *user);

/* Asks for a trace of every following walk of the call-time chain
 * (vorq_check_chain, vorq_default_recognizer, and the per-script rules the
 * pattern database falls back to): `cb` is called once per rule the walk
 * reaches, in walk order, with `user`. A null `cb` ends the trace. The
 * callback must return normally (no exception, no longjmp) and must not call
 * back into the library's chains or load. Without a trace the walk runs as
 * if this entry point did not exist. Meant for tools, not for a host. */
VORQ_API void vorq_trace_set(vorq_trace_cb cb, void *user);

/* The pattern database's judgement of a call, traced: its own callback,
 * since its steps are bits of a match state rather than rules of a walk.
 * A judgement (vorq_pd_database_check, the database's request-init entry)
 * reports first the state after each scan, in scan order, then each entry
 * of the function's lists that it tested, in test order, then every entry
 * it did not test (filed under a bit no scan set), so that a tool can tell
 * which entries came nearest to firing. */
enum {
    VORQ_PD_STEP_SCAN = 1,  /* `scan`, `param`, `state` */
    VORQ_PD_STEP_ENTRY = 2  /* an entry: `outcome` and the fields after it */
};

/* Which scan a VORQ_PD_STEP_SCAN reports; `state` is the state after it. */
enum {
    VORQ_PD_SCAN_INITIAL = 1,  /* the initial state and the function's copied flags */
    VORQ_PD_SCAN_QUEUE = 2,    /* the queue text */
    VORQ_PD_SCAN_PARAMS = 3,   /* parameter `param`, by the database of all parameters */
    VORQ_PD_SCAN_SCRIPT = 4,   /* the current script's name */
    VORQ_PD_SCAN_PARAM0 = 5,   /* the first parameter, by its own database */
    VORQ_PD_SCAN_PARAM1 = 6,   /* the second parameter, by its own database */
    VORQ_PD_SCAN_EXCLUDE = 7,  /* the exclude list over the parameters and the script */
    VORQ_PD_SCAN_DOMAIN = 8,   /* the domain blacklist over the parameters' domains */
    VORQ_PD_SCAN_MARKS = 9     /* the prechecks that set or clear bits of word 0: mail,
                                  read mode, marked files, exclude check */
};

/* What became of an entry (VORQ_PD_STEP_ENTRY). */
enum {
    VORQ_PD_ENTRY_MISSING = 1,        /* bits of its mask are not set: `missing` */
    VORQ_PD_ENTRY_GROUP_DISABLED = 2, /* its group takes no part in this call */
    VORQ_PD_ENTRY_LEVEL_BELOW = 3,    /* its level is below the call's minimum */
    VORQ_PD_ENTRY_WHITELISTED = 4,    /* its mask is set, but the whitelist turns it off */
    VORQ_PD_ENTRY_CLEARED = 5,        /* a clearing entry whose mask is set: it cleared `cleared_bit` */
    VORQ_PD_ENTRY_FIRED = 6,          /* the detection entry that fired: the judgement ends here */
    VORQ_PD_ENTRY_UNTESTED = 7        /* not tested: it is filed under a bit of its mask that no
                                         scan set, or it comes after the entry that fired;
                                         `missing` against the final state */
};

/* One step. The arrays hold `words` words each, bit b at word b / 64, bit
 * b % 64; they and the step are valid during the callback only. */
typedef struct vorq_pd_trace_step {
    uint32_t size;             /* sizeof(vorq_pd_trace_step) of the library that made it */
    uint32_t kind;             /* VORQ_PD_STEP_... */
    uint32_t words;            /* the match state's size in 64-bit words */
    uint32_t scan;             /* VORQ_PD_STEP_SCAN: VORQ_PD_SCAN_... */
    int32_t param;             /* VORQ_PD_SCAN_PARAMS: the parameter's position; else -1 */
    uint32_t outcome;          /* VORQ_PD_STEP_ENTRY: VORQ_PD_ENTRY_... */
    const uint64_t *state;     /* the state after the scan, or as the entry was tested (after its
                                  confirmations, before its own clearing) */
    uint32_t clearing;         /* 1 a clearing entry, 0 a detection entry */
    int32_t cleared_bit;       /* a clearing entry: the bit it clears; else -1 */
    int64_t rule_id;           /* a detection entry: its rule's identifier; a clearing entry: 0 */
    int32_t level;             /* a detection entry: its level */
    int32_t group_id;          /* a detection entry: its group's identifier */
    uint32_t position;         /* its position in its list (clearing or detection) */
    uint32_t reserved;         /* 0 */
    const uint64_t *mask;      /* the bits it needs */
    const uint64_t *missing;   /* mask & ~state */
    const uint64_t *pending;   /* of `missing`, the bits a PCRE confirmation could still set
                                  (a scan matched, the confirmation was not run) */
    const uint64_t *confirmed; /* bits of its mask whose PCRE confirmation ran for it and said yes */
    const uint64_t *refused;   /* ... ran and said no */
} vorq_pd_trace_step;

typedef void (*vorq_pd_trace_cb)(const vorq_pd_trace_step *step, void *user);

/* Asks for a trace of every following judgement by the pattern database:
 * `cb` is called once per step with `user`; a null `cb` ends the trace. The
 * callback must return normally (no exception, no longjmp) and must not call
 * back into the library. The library may allocate on the first traced
 * judgement (room for the entries already told of), never without a trace;
 * a judgement without a trace tests one flag more. Meant for tools, not for
 * a host. The per-script rules that the database falls back to are the
 * chain's: vorq_trace_set traces them. */
VORQ_API void vorq_pd_trace_set(vorq_pd_trace_cb cb, void *user);

/* ------------------------------------------------------------------------
 * Prechecks and targets: 1 pass, 0 fail
 * ------------------------------------------------------------------------ */

VORQ_API int vorq_precheck_script_ext(const void *rule);
VORQ_API int vorq_precheck_params_ext(const void *rule);
VORQ_API int vorq_precheck_params(int64_t target, const void *rule_re);
VORQ_API int vorq_precheck_param_fop(const void *rule_re, int index);
VORQ_API int vorq_precheck_function_name(const void *rule, const char *func_name);
VORQ_API int vorq_precheck_susp_file_list(const void *rule);
VORQ_API int vorq_precheck_params_for_inclusion(void);
VORQ_API int vorq_precheck_params_for_inclusion_rinit(const char *script_path);
VORQ_API int vorq_check_exclude_list(void);
VORQ_API int vorq_check_mail_heuristic(const char *func_name);
/* `set` is a reverse-ordered set record of the loaded storage. */
VORQ_API int vorq_target_detection_by_map_reverse(const char *path, const void *set);
VORQ_API int vorq_target_fpa_positive(const void *rule, const char *script_path);
VORQ_API int vorq_target_fpa_postivie_detection_by_map_reverse(void);
VORQ_API int vorq_target_wp_core_check_fopen(const char *func_name);
VORQ_API int vorq_target_wp_core_protect(const void *rule, const char *func_name);
/* 1 when a false positive is found; `list` is a false-positive list record. */
VORQ_API int vorq_check_fp_inner(const char *buf, int len, int wildcard, const void *list);
VORQ_API int vorq_check_fp(const char *buf, int len, int wildcard);
VORQ_API int vorq_check_null_file_size(const char *path);
/* The directory of files marked as dangerous; null or "" for none. */
VORQ_API void vorq_set_malware_directory_config(const char *path);
/* The exclude-list option (initially 1). */
VORQ_API void vorq_set_exclude_list_opt(int value);

/* ------------------------------------------------------------------------
 * Parameters of the current call
 * ------------------------------------------------------------------------ */

/* Appends one parameter (cut to 1023 bytes above 1024): 0, or -1 when ten
 * are held. */
VORQ_API int vorq_add_func_param_new(const char *value, int len);
VORQ_API int vorq_add_func_param_value_new(const char *value, int len);
VORQ_API int vorq_add_func_param_value_add_new(const char *value, int len);
VORQ_API void vorq_free_func_params_new(void);
VORQ_API int vorq_get_params_new_numb(void);
/* Value at *index and its length; past the end *index is -1, *len 0, null. */
VORQ_API const char *vorq_get_params_index_new(int *index, int *len);
/* The same, then advances *index unless it became -1. */
VORQ_API const char *vorq_get_params_new(int *index, int *len);
/* The whole slot text "PHPFP_A=value" (A..J), or null past the count. */
VORQ_API const char *vorq_get_params_new_raw(int index);

VORQ_API int vorq_add_func_param_value_add(vorq_func_param_list *list, const char *value, const char *text, int len,
                                           int ignored);
VORQ_API int vorq_add_func_param_value(vorq_func_param_list *list, const char *value, const void *ignored, int len);
VORQ_API int vorq_add_func_param(vorq_func_param_list *params, const char *value, int len);
VORQ_API void vorq_free_func_params(vorq_func_param_list *params);

/* When `name` is watched: its 3-byte descriptor copied to `out`, and `out`. */
VORQ_API const char *vorq_is_function_hooked(const char *name, char out[3]);
/* The params list mask of a descriptor (byte 2 minus '0'). */
VORQ_API int vorq_get_params_flags(const char *descriptor);
/* Parameter tests; `first` is an RCE pattern record, `map` a map record and
 * `set` a reverse-ordered set record of the loaded storage. */
VORQ_API int vorq_fast_bad_syscall_detection_files(const void *ignored, const void *first);
VORQ_API int vorq_fast_bad_syscall_detection_by_map_domain(const void *ignored, const void *map);
VORQ_API int vorq_fast_bad_syscall_detection_by_map_reverse(const void *set);
VORQ_API void vorq_extract_domain_name(const char *text, char *out, int out_size);
/* Upper-cases *letter when a test selected by `flags` (4 RCE, 2 domains) hits. */
VORQ_API void vorq_param_check(char *letter, const void *ignored, int flags);

/* ------------------------------------------------------------------------
 * Current script
 * ------------------------------------------------------------------------ */

/* Sets the script being executed; `whitelist_map` (a map record) or null for
 * the loaded whitelist. A name starting with "[" only counts with `force`. */
VORQ_API void vorq_set_cur_php_fname(const char *name, void *whitelist_map, int force);
VORQ_API void vorq_reset_cur_php_fname(void);
VORQ_API int vorq_free_cur_php_fname(void);
VORQ_API int vorq_isset_cur_php_fname(void);
VORQ_API const char *vorq_get_cur_php_fname(void);
/* Cuts "path(12) : eval()'d code" to "path", in place. */
VORQ_API void vorq_extract_correct_php_script_name(char *name);
/* 1 when the loaded storage's exclude-files set (the scripts the module
 * never checks) holds `name`, matched as vorq_target_detection_by_map_reverse
 * matches (a relative name resolved against the current script's directory,
 * then the name or its directory by its end), or with a pattern database
 * made by make-patterndb its copy of that set, looked up the same way; 0
 * otherwise: a null name, nothing loaded, or another pattern database. The
 * test resolves the path: ask once per script change. */
VORQ_API int vorq_script_excluded(const char *name);

/* ------------------------------------------------------------------------
 * Pattern database
 * ------------------------------------------------------------------------ */

/* The candidate ".rules.v2" files (defaults "<base>sigs/PA_RULES_VERSION/.rules.v2"
 * and "<base>.rules.v2"); a null argument leaves that one unchanged.
 * Publish by rename only: the loaded database stays mapped from its file
 * (unlike storage files and images, which are copied into the process), so
 * an installed ".rules.v2" is only ever replaced by renaming a complete new
 * file over it; truncating or rewriting it in place kills the processes that
 * have it loaded (SIGBUS) or changes their rules unchecked. */
VORQ_API void vorq_pd_set_v2_database_paths(const char *first, const char *second);
/* 1 when the newer candidate passed every check and is loaded, else 0. */
VORQ_API int vorq_pd_database_init(void);
VORQ_API void vorq_pd_database_deinit(void);
/* Evaluates one call of the function `entry` (reported by vorq_func_foreach). */
VORQ_API void vorq_pd_database_check(vorq_check_result *res, const void *entry, char *buf, int buf_len, int log_all,
                                     int32_t min_level, int32_t group);
/* 0 when no database is loaded, else 1 (whether or not an entry fired). */
VORQ_API int vorq_pd_database_check_rinit(vorq_check_result *res, int32_t min_level, int32_t group, const char *buf,
                                          int buf_len);
/* 0 when no database is loaded; else reports every function entry, returns 1. */
VORQ_API int vorq_pd_database_func_foreach(vorq_func_cb cb);
/* The entry's 3-byte descriptor (letter, kind, params flag) in `out`, and `out`. */
VORQ_API const char *vorq_pd_database_make_info(const void *entry, char out[3]);
VORQ_API int vorq_pd_database_is_write_log(const void *entry);
VORQ_API int vorq_pd_database_is_args_requirde(const void *entry);
/* The loaded database's signature, else the storage's, else 0. */
VORQ_API int64_t vorq_get_current_db_sig(void);
/* 0 storage, 1 pattern database (set by the loader). */
VORQ_API void vorq_set_database_version(int version);
VORQ_API int vorq_get_database_version(void);

/* ------------------------------------------------------------------------
 * Per-script rules, exclude list, internal configuration, environment
 * ------------------------------------------------------------------------ */

/* Loads the script list "<base>phpzelta.compiled.rules/autorules.slistdump"
 * (image), else "autorules.slist" (storage file) beside it; a list that fails
 * its check at load is not used. vorq_make_global_copy calls it. */
VORQ_API void vorq_load_script_rules(void);
/* Releases every per-script rule file loaded so far and forgets the scripts
 * known to have none; the list stays. vorq_free_queue does the same. */
VORQ_API void vorq_reset_script_rules(void);
VORQ_API void vorq_free_queue(void);
/* Resets and then releases the script list. */
VORQ_API void vorq_free_script_rules(void);
/* The first per-script rule of `name` ("*": every script), cached by the
 * host's pointer `host_ptr`; null when the script has none, when `host_ptr`
 * is null and when no current script is set (vorq_set_cur_php_fname): "*"
 * rules too apply only while a script runs. The first lookup
 * of a name loads its rule file (image, else storage file); later lookups
 * answer from the caches. */
VORQ_API const void *vorq_get_script_rules(const char *name, const char *host_ptr);

/* Reloads "<base>pd-combined-compiled", a compiled PCRE pattern, when its
 * modification time moved forward; `root` plays no part. A file that is not
 * a sound compiled pattern of exactly its size is not used. */
VORQ_API void vorq_load_exclude_list(const char *root);
VORQ_API void vorq_free_exclude_list(void);

/* Reads "key = value" lines (at most 30000 bytes each; key and value trimmed;
 * the last occurrence of a key wins) into the configuration, replacing what
 * was read before. A file that can't be opened leaves it empty. */
VORQ_API void vorq_read_internal_config(const char *path);
VORQ_API void vorq_free_internal_config(void);
/* The value of `key`, or null. */
VORQ_API const char *vorq_get_config_key(const char *key);

/* A heap copy (free with free()) of the variable `name` when it is set and
 * made only of letters, digits, "_" and "-"; else a copy of `def` when that
 * is not empty; else null. */
VORQ_API char *vorq_getenv(const char *name, const char *def);
/* The test flag: cleared by the first, read by the second; nothing sets it. */
VORQ_API void vorq_check_test_enabled(void);
VORQ_API int vorq_is_test_env_enabled(void);

/* ------------------------------------------------------------------------
 * Request environment and buffers
 * ------------------------------------------------------------------------ */

/* 1 when the name of "NAME=value" is one of the request variables kept. */
VORQ_API int vorq_need_save_env_variable(const char *entry, int len);
/* The i-th of the 21 request variables kept ("HTTP_HOST", "SERVER_NAME", ...),
 * the names of the environment filter; null for i < 0 or past the end. */
VORQ_API const char *vorq_request_var_name(int i);
/* The stored name equal to the `len` bytes at `name`, or null. */
VORQ_API const char *vorq_env_filter_check(const char *name, int len);
/* The request's environment, reduced to the kept variables: a list of
 * "NAME=value" texts rebuilt per request. */
VORQ_API void vorq_init_global_server(void);
VORQ_API void vorq_init_global_server_no_env(void);
VORQ_API int vorq_add_value_to_global_server(const char *text, int len);
VORQ_API void vorq_clean_global_server(void);
VORQ_API vorq_func_param_list *vorq_get_global_server(void);

/* Up to 80 request texts, then (after fixing) up to 100 with per-call texts;
 * each at most 4095 bytes. Adding: 1, 0 for a null text, -1 when full. */
VORQ_API void vorq_clear_prepared_buffer(void);
VORQ_API int vorq_add_prepared_buffer_req_data(const char *text);
VORQ_API void vorq_fix_prepared_buffer(void);
VORQ_API void vorq_restore_buffer_for_dynamic(void);
VORQ_API int vorq_add_prepared_buffer_dyn_data(const char *text);
VORQ_API int vorq_is_prepared_buffer_fixed(void);
VORQ_API int vorq_prepared_buffer_length(void);
VORQ_API const char *vorq_prepared_buffer_get(int index);

/* The queue of the request's watched calls, newest first ("e|i|"): what rule
 * detections match. vorq_queue_buffer_anyop counts one other operation (a
 * call that adds no letter); vorq_queue_buffer_anyops(n) counts n at once,
 * with the same queue and repeat-limit result as n single ones, so a host
 * may count other calls itself and hand the count over before it adds a
 * letter or reads the queue. */
VORQ_API void vorq_queue_buffer_init(uint64_t repeat_limit);
VORQ_API void vorq_queue_buffer_add(char letter);
VORQ_API void vorq_queue_buffer_anyop(void);
VORQ_API void vorq_queue_buffer_anyops(uint64_t n);
VORQ_API void vorq_queue_buffer_uppercase_last(void);
VORQ_API char *vorq_queue_buffer_string(void);
VORQ_API int vorq_queue_buffer_string_len(void);

/* The request lifecycle: what a host does at each end of a request. */
typedef struct vorq_request_info {
    uint64_t repeat_limit;   /* the queue buffer's repeat limit */
    const char *script_path; /* the script about to run (a pointer the host keeps stable for the
                                request), or null (also "") for none */
    /* Request variables: null to take the process environment (CLI); else
     * called once per kept name (vorq_request_var_name), answering its
     * value (a NUL-terminated text the library copies at once) or null. */
    const char *(*get_var)(void *ctx, const char *name, size_t name_len);
    void *ctx; /* passed to get_var */
} vorq_request_info;
/* Request start: the queue buffer initialised with repeat_limit, the RCE
 * logger mode reset, the parameter table emptied, the request environment
 * rebuilt (the process environment's kept variables when get_var is null,
 * else "NAME=value" for each kept name that get_var answers, each entry cut
 * to the library's 1024 bytes), the per-request packet count reset, and
 * the current script set from script_path (vorq_set_cur_php_fname(script,
 * NULL, 0)) when given. A null info is all zero. Allocates the environment's
 * entries (as vorq_add_value_to_global_server does); prints nothing. */
VORQ_API void vorq_request_begin(const vorq_request_info *info);
/* Request end: the parameter table emptied, the per-script rule files
 * released and their caches cleared (vorq_free_queue: they are keyed by
 * this request's name pointers), the current script reset, the request
 * environment released, and the queue buffer initialised again with the
 * repeat limit of the last vorq_request_begin. Frees what begin allocated. */
VORQ_API void vorq_request_end(void);

/* 1 when a blocking verdict of rule `rule_id` concerns a read-only open. */
VORQ_API int vorq_check_open_read(const char *func_name, char ignored, uint32_t recognizer, int32_t rule_id);

/* ------------------------------------------------------------------------
 * Counters and statistics
 * ------------------------------------------------------------------------ */

VORQ_API uint64_t vorq_rdtsc(void);
VORQ_API void vorq_counter_saver_set_active(int a, int b);
VORQ_API int vorq_counter_saver_is_active(void);
VORQ_API void vorq_counter_saver_reset(void);
VORQ_API uint64_t *vorq_counter_saver_savetimer(uint64_t *out);
VORQ_API uint64_t *vorq_counter_saver_savetimer_alltime(uint64_t *out);
VORQ_API uint64_t vorq_counter_saver_get_differ(uint64_t start);
VORQ_API int vorq_counter_saver_add_rule(uint32_t id, uint64_t start);
VORQ_API int vorq_dbgcounter_saver_add_rule(uint32_t id, uint64_t start, int ignored);
VORQ_API void vorq_counter_saver_add_pd(uint64_t *timer);
VORQ_API void vorq_counter_saver_add_script(uint64_t *timer);
VORQ_API uint64_t vorq_counter_saver_global_counter_get(void);
VORQ_API uint64_t vorq_counter_saver_global_counter_in_pd_get(void);
VORQ_API const vorq_counter_record *vorq_counter_saver_iterate(int *position);
VORQ_API const vorq_counter_record *vorq_counter_saver_index(int i);
VORQ_API const vorq_counter_record *vorq_dbgcounter_saver_iterate(int *position);
VORQ_API const vorq_counter_record *vorq_dbgcounter_saver_index(int i);
VORQ_API int vorq_counter_saver_get_items(void);
VORQ_API int vorq_dbgcounter_saver_get_items(void);
VORQ_API uint32_t vorq_counter_saver_hash_long(uint32_t x);
VORQ_API void vorq_packets_stats_rinit(void);
VORQ_API void vorq_packets_stats_new_sent(void);
VORQ_API uint64_t vorq_packets_stats_get_rinit_cnt(void);
/* 0: packets of this request, 1: in total; any other index answers 0. */
VORQ_API uint64_t vorq_packets_stats_by_id(int i);
VORQ_API void vorq_connections_stats_new_conn(void);
VORQ_API uint64_t vorq_connections_stats_get_total(void);

/* ------------------------------------------------------------------------
 * Debug log, printers, RCE-logger mode
 * ------------------------------------------------------------------------ */

/* Appends to "<base>.<pid>": mode 1 time stamp and line end, 2 time stamp
 * only, 0 the message alone, other: message and line end. Returns 0. */
VORQ_API int vorq_write_debug_log(const char *base, int mode, const char *fmt, ...) VORQ_PRINTF(3, 4);
VORQ_API void vorq_print_params(const vorq_func_param_list *list, const char *title, const char *log_path);
VORQ_API void vorq_print_params_new(const char *title, const char *log_path);
VORQ_API void vorq_print_func_dict_letter(void);
VORQ_API void vorq_print_func_dict(void);
VORQ_API void vorq_print_groups_dict(void);
VORQ_API void vorq_reset_logger_rce(void);
VORQ_API void vorq_set_logger_rce(void);
VORQ_API int vorq_is_rce_logger_log_mode(void);
VORQ_API int vorq_is_eval_in_func_list(void);
/* The 4-byte record (1, 0, a, b) read as a little-endian value. */
VORQ_API uint32_t vorq_make_anyop_old(uint8_t a, uint8_t b);

/* ------------------------------------------------------------------------
 * Utilities
 * ------------------------------------------------------------------------ */

VORQ_API char *vorq_inner_strdup(const char *text);
VORQ_API char *vorq_inner_strndup(const char *text, size_t max);
/* Lexical normalisation into `out` (4096 bytes); null when it does not fit. */
VORQ_API char *vorq_resolve_path(const char *path, char *out);
VORQ_API char *vorq_realpath_local(const char *path, const char *base, char *out, int out_size);
/* 0 with the real path in `out`, 1 on failure. */
VORQ_API int vorq_translate_to_real_path(const char *path, const char *base, char *out, int out_size);
VORQ_API int vorq_check_if_file_marked_as_danger(const char *path, const char *script_path, int dir_fd);
/* 64 hexadecimal digits, not terminated. */
VORQ_API void vorq_make_sha256_ex(const void *data, size_t len, char *out);
/* 64 hexadecimal digits and a NUL (65 bytes). */
VORQ_API char *vorq_get_sha256(const char *text, char *out);
/* Appends at most *remaining bytes of text at buf + size - *remaining. */
VORQ_API void vorq_strnadd(char *buf, const char *text, size_t len, size_t size, size_t *remaining);
VORQ_API int vorq_itoa(int value, char *out, int base);
VORQ_API int vorq_ltoa(long value, char *out, int base);
VORQ_API int vorq_lltoa(long long value, char *out, int base);
VORQ_API void vorq_reverse(char *buf, int count);
VORQ_API void vorq_swap(char *a, char *b);
VORQ_API int vorq_hex(uint64_t value, char *out);
VORQ_API int vorq_has_prefix(const char *text, const char *prefix);
VORQ_API int vorq_is_valid_ptr(const void *address);

/* ------------------------------------------------------------------------
 * Data
 * ------------------------------------------------------------------------ */

/* Texts for the host's messages about a whitelist file (printf formats). */
VORQ_API extern const char *const STR_WL_INCOMPATIBLE;
VORQ_API extern const char *const STR_WL_CORRUPTED;

/* Modification time of the exclude-list pattern file as last loaded. */
typedef struct vorq_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
} vorq_timespec;
VORQ_API extern vorq_timespec stat_rgx_time;

#ifdef __cplusplus
}
#endif

#endif /* VORQ_H */
