// Process-wide state of the run-time library: the loaded storage and the
// shortcuts into its root record, the installed-file paths, and the small
// internal interfaces between the library's modules. One instance per
// process, no lock: the host uses the library from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "records.h"
#include "storage_check.h"
#include "storage_file.h"
#include "vorq.h"

constexpr size_t VORQ_PATH_MAX = 4096;  // every path buffer of the library

// ---- installed files, relative to the base directory ------------------------
// The loader's names (load.cpp, pattern_db.cpp); vorq_installed_file_name
// reports those whose change asks a host to reload.
inline constexpr char VORQ_LOCK_FILE[] = ".vorq-lock";
inline constexpr char VORQ_STORAGE_A[] = "sigs/PA_RULES_VERSION/.rules";
inline constexpr char VORQ_IMAGE_A[] = "sigs/PA_RULES_VERSION/.rulesdump";
inline constexpr char VORQ_STORAGE_B[] = ".rules";
inline constexpr char VORQ_IMAGE_B[] = ".rulesdump";
inline constexpr char VORQ_PD_FIRST[] = "sigs/PA_RULES_VERSION/.rules.v2";  // default candidates of
inline constexpr char VORQ_PD_SECOND[] = ".rules.v2";                       // vorq_pd_set_v2_database_paths

// ---- loaded storage (load.cpp) -------------------------------------------
// The loaded copy is spread over the modules that use it: the area, its
// root and the shortcuts here, its compiled patterns (load.cpp), the rule
// index (rule_index.cpp), the whitelist reader's buffer (rules_whitelist.cpp),
// the pattern database (pd, pattern_db_load.cpp) and the database version
// (pattern_db.cpp). A load builds all of them beside the loaded ones and
// exchanges them in one step (see vorq_reload_global_copy in load.cpp).

extern void *restored_storage;               // the area in use, or null
extern area_free_cb global_storage_free_cb;  // releases restored_storage
extern global_data *global_data_ptr;         // root record in use (an all-zero one in pattern-database mode), or null
extern char current_db_path[VORQ_PATH_MAX];  // storage or database chosen last

// Shortcuts to slots of the root record; null when absent.
extern typed_map *func_dict_ptr;
extern typed_map *black_urls_ptr;
extern unsigned char *reserved_slot_ptr;
extern typed_map *old_format_map_ptr;
extern typed_map *old_convert_map_ptr;
extern typed_map *writeloggers_ptr;
extern fp_rule_list *fp_list_ptr;
extern rev_ordered_set *exclude_files_ptr;

// Releases an image that brp_map_image read, silently (the library prints
// nothing); the release function of every image the library loads.
void vorq_release_image(void *area);

// Records what the copy just put in use is (load_status.cpp): its time and
// its rule count, for the status getters of vorq.h.
void vorq_note_loaded(void);

// Of two installed candidates, the one in use: `a` when it exists and `b`
// does not or is not newer (whole seconds), else `b`. 0 for a, 1 for b, -1
// when neither exists; *chosen receives the chosen file's status.
int vorq_newer_of(const char *a, const char *b, struct stat *chosen);

// "<base directory><relative>" into out (VORQ_PATH_MAX bytes); false when it
// does not fit (out is then the empty string).
bool vorq_installed_path(const char *relative, char *out);

// The file-status call, passed through (utilities.cpp).
extern "C" int stat_wrap(const char *path, void *status);

// ---- current script (current_script.cpp) ----------------------------------

// The cleaned current script name (empty when none) and its length.
const char *vorq_cur_script(uint32_t *len);
// The host's pointer for the current script, as last passed (a cache key).
const char *vorq_cur_script_host_ptr(void);
// Looks the current script's whitelist entry up again, in the whitelist now
// loaded (called after a load, a reload or a release exchanged it); null
// when no script is set or it was set against a caller's map.
void vorq_rebind_current_script(void);

// ---- parameters (params.cpp) -----------------------------------------------

// The value of parameter i (i < count) and its recorded length; no checks.
const char *vorq_param_at(int i, uint32_t *len);
// Whether the loaded pattern of a storage's code slot value `code` matches
// parameter i (i < count) anywhere, or from its first byte when the pattern
// is matched from there: 1 on a hit. Passes over a parameter that the
// pattern's filter rules out without running PCRE; never allocates but for
// the pattern's own first use.
//
// A load of the main storage remembers each pattern's answer by the
// parameter's text (the memo of stored_regex.h), so that a text an earlier
// call had is answered without running PCRE; the slot of each parameter's
// text is found once per table state. vorq_param_memo_answers counts the
// answers it gave, vorq_param_memo_set is the set a text is looked up in
// (both for the tests).
int vorq_param_pattern_hits(const unsigned char *code, int i);
extern uint64_t vorq_param_memo_answers;
// True when the memo already says that the parameter test of pattern field
// `ref` fails on this call (no parameter, or the memo's answer for the text
// of each parameter it looks at, the first only when `first_only`, is a
// miss); false when a run would have to tell. Reads the field's reference
// and the memo alone, never the pattern.
bool vorq_param_test_known_miss(const struct vorq_pattern_ref *ref, bool first_only);
uint32_t vorq_param_memo_set(const char *s, uint32_t len);

// ---- pattern database (pattern_db.cpp) --------------------------------------
// Its entry points are public (vorq.h): _check_rinit and _func_foreach for
// the chains, the database version; the loader builds a database beside the
// loaded one through pattern_db_state.h.

// ---- per-script rules and exclude list (script_rules.cpp) -------------------

// The rules of one script as loaded from its rule file (a heap record).
struct script_rule_record {
    rule *first;             // slot 0 of the script's rule file
    void *storage;           // its restored area
    area_free_cb release;    // releases the area
    pattern_owner patterns;  // the patterns compiled for it at load
};
// The rules of `name` ("*" for every script), cached by the host's pointer;
// null when the script has none.
script_rule_record *vorq_script_rules_of(const char *name, const char *host_ptr);
// Empties the current script's one-entry cache; called whenever the current
// script changes, so a host buffer reused for another name can't be answered
// with the previous script's rules.
void vorq_forget_script_cache(void);
// The compiled exclude-list pattern, or null; and the option that enables it.
const void *vorq_exclude_list_pattern(void);
int vorq_exclude_list_opt(void);

// ---- check chain (check_chain.cpp) -------------------------------------------

int vorq_group_enabled(const rules_group *g, int32_t app_id, int64_t requested);
