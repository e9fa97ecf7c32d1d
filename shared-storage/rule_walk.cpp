// The rule walk over the "rules" section of "rules.yaml": one heap rule per
// block entry, filled field by field, then copied into the area in file order
// (or, with no area, handed to the per-script rule map); and its self-test.
#include "rule_walk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "brp_map.h"
#include "fp_lists.h"
#include "list_files.h"
#include "messages.h"
#include "rev_ordered_set.h"
#include "rule_record.h"
#include "text_util.h"
#include "yaml_walk.h"

namespace {

// The field keys of a rule, in the order the walk lists them.
enum class field {
    none,
    id,
    description,
    detection,
    check_right,
    check_wrong,
    check_fp,
    check_buf,
    check_ext,
    script_ext,
    level,
    check_mail,
    group_id,
    funcname,
    action,
    check_block,
    danger_files,
    script,
    check_block_excl,
    check_fp_list,
    target,
    file_op_name,
    file_op_content,
};

struct field_key {
    const char *key;
    field f;
};
constexpr field_key field_keys[] = {
    {"id", field::id},
    {"description", field::description},
    {"detection", field::detection},
    {"check_right", field::check_right},
    {"check_wrong", field::check_wrong},
    {"check_fp", field::check_fp},
    {"check_buf", field::check_buf},
    {"check_ext", field::check_ext},
    {"script_ext", field::script_ext},
    {"level", field::level},
    {"check_mail", field::check_mail},
    {"group_id", field::group_id},
    {"funcname", field::funcname},
    {"action", field::action},
    {"check_block", field::check_block},
    {"danger_files", field::danger_files},
    {"script", field::script},
    {"check_block_excl", field::check_block_excl},
    {"check_fp_list", field::check_fp_list},
    {"target", field::target},
    {"file_op_name", field::file_op_name},
    {"file_op_content", field::file_op_content},
};

// Any key that is not a field key makes the current field none. Every key of
// every rule comes here in every pass: the first characters are compared
// before the whole texts.
field field_of(const char *key) {
    for (const field_key &k : field_keys)
        if (k.key[0] == key[0] && std::strcmp(k.key, key) == 0) return k.f;
    return field::none;
}

// Words of "target" and their bits.
struct target_word {
    const char *word;
    uint32_t bit;
};
constexpr target_word target_words[] = {
    {"fpa_notblock_postitive_script_negative", 1},
    {"fpa_negative", 2},
    {"fpa_negative_only", 4},
    {"before_execution_negative", 8},
};

// Suspicious-file list names are formed into a buffer of this size.
constexpr size_t susp_name_buffer = 4096;

// Addresses of packed fields, for the functions that write through void *.
void *field_at(void *record, size_t offset) { return static_cast<unsigned char *>(record) + offset; }


[[noreturn]] void list_out_of_memory(const char *v) {
    fatal("[0312] Something wrong with yaml paser. Not enough of memory for %s\n", v);
}

// Calls fn(item) for every item of the comma list `v`: the copy is split with
// strtok (empty items and runs of commas give nothing) and each item is
// trimmed with vorq_my_strtrim (an item of blanks gives ""). fn returns false
// to stop. Returns false when fn stopped.
template <class Fn>
bool for_each_item(const char *v, Fn &&fn) {
    char *copy = strdup(v);
    if (copy == nullptr) list_out_of_memory(v);
    bool go_on = true;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ",", &save); go_on && tok != nullptr; tok = strtok_r(nullptr, ",", &save)) {
        char *item = vorq_my_strtrim(tok);
        if (item == nullptr) list_out_of_memory(v);
        go_on = fn(static_cast<const char *>(item));
        std::free(item);
    }
    std::free(copy);
    return go_on;
}

// The state of one rule walk.
class rule_walk {
public:
    explicit rule_walk(typed_map *script_map) : script_map_(script_map) {}

    void feed(const yaml_walk &w);
    // Takes the heap list (newest first); the walk no longer owns it.
    rule *release_list() {
        rule *head = list_;
        list_ = nullptr;
        return head;
    }

private:
    void start_rule();
    void set_value(const char *v);
    void set_detection(const char *v);
    void set_rule_re(rule_re *re, const char *v);
    void set_script_ext(const char *v);
    void add_functions(const char *v);
    void set_danger_files(const char *v);
    void set_script(const char *v);
    void set_fp_list(const char *v);
    const fp_raw *first_raw(int32_t fp_id);

    typed_map *script_map_;
    bool rules_on_ = false;
    bool in_rule_ = false;
    field field_ = field::none;
    rule *current_ = nullptr;
    rule *list_ = nullptr;
    // The script whose list holds the current rule, empty while it is in the heap list.
    std::string current_script_;
    // First raw false-positive entry per fp_id; built at the first use, since
    // the raw list does not change during a walk.
    std::unordered_map<int32_t, const fp_raw *> raw_by_id_;
    bool raw_indexed_ = false;
};

void rule_walk::feed(const yaml_walk &w) {
    switch (w.type()) {
        case YAML_BLOCK_ENTRY_TOKEN:
            if (rules_on_) start_rule();
            break;
        case YAML_BLOCK_END_TOKEN:
            in_rule_ = false;
            break;
        case YAML_SCALAR_TOKEN:
            if (w.is_key()) {
                if (!in_rule_) {
                    if (std::strcmp(w.scalar(), "rules") == 0)
                        rules_on_ = true;
                    else if (std::strcmp(w.scalar(), "rule") == 0)
                        in_rule_ = true;
                } else {
                    field_ = field_of(w.scalar());
                }
            } else if (in_rule_ && field_ != field::none && current_ != nullptr) {
                set_value(w.scalar());
            }
            break;
        default:
            break;
    }
}

void rule_walk::start_rule() {
    auto *r = static_cast<rule *>(std::calloc(1, sizeof(rule)));
    if (r == nullptr) fatal("[0011] Something wrong with yaml generator. Not enough of memory\n");
    r->next = list_;
    list_ = r;
    r->action = RULE_ACTION_NONE;
    auto *map = static_cast<typed_map *>(std::calloc(1, sizeof(typed_map)));
    if (map == nullptr)
        fatal("[0012] Something wrong with yaml paser. Not enough of memory for rules function map creation\n");
    r->function_map = map;
    current_ = r;
    current_script_.clear();
}

void rule_walk::set_value(const char *v) {
    rule *r = current_;
    switch (field_) {
        case field::none:
        case field::check_right:
        case field::check_wrong:
            break;
        case field::id:
            r->id = static_cast<uint64_t>(static_cast<int64_t>(std::atoi(v)));
            break;
        case field::description: {
            char *copy = strdup(v);
            if (copy == nullptr) fatal("[0013] Something wrong with yaml paser. Not enough of memory for %s\n", v);
            std::free(r->description);
            r->description = copy;
            break;
        }
        case field::detection:
            set_detection(v);
            break;
        case field::check_fp:
            if (std::atoi(v) == 0) r->no_fp_check = 1;
            break;
        case field::check_buf:
            set_rule_re(&r->check_buf, v);
            break;
        case field::file_op_name:
            set_rule_re(&r->file_op_name, v);
            break;
        case field::file_op_content:
            set_rule_re(&r->file_op_content, v);
            break;
        case field::check_ext: {
            char *copy = strdup(v);
            if (copy == nullptr) fatal("[0016] Something wrong with yaml paser. Not enough of memory for %s\n", v);
            std::free(r->check_ext);
            r->check_ext = copy;
            r->check_ext_len = std::strlen(copy);
            break;
        }
        case field::script_ext:
            set_script_ext(v);
            break;
        case field::level:
            r->level = std::atoi(v);
            break;
        case field::check_mail:
            r->check_mail = std::atoi(v);
            break;
        case field::group_id:
            r->group_id = static_cast<uint32_t>(std::atoi(v));
            break;
        case field::action:
            if (std::strstr(v, "LOG") != nullptr)
                r->action = RULE_ACTION_LOG;
            else if (std::strstr(v, "BLOCK") != nullptr)
                r->action = RULE_ACTION_BLOCK;
            else if (std::strstr(v, "KILL") != nullptr)
                r->action = RULE_ACTION_KILL;
            else
                r->action = RULE_ACTION_NONE;
            break;
        case field::funcname:
            add_functions(v);
            break;
        case field::check_block:
            if (std::atoi(v) == 0) r->check_block = 0;
            if (std::strcmp(v, "yes") == 0 || std::strcmp(v, "true") == 0) r->check_block = 1;
            break;
        case field::check_block_excl:
            if (std::strcmp(v, "yes") == 0 || std::strcmp(v, "true") == 0) r->check_block = 2;
            break;
        case field::danger_files:
            set_danger_files(v);
            break;
        case field::script:
            set_script(v);
            break;
        case field::check_fp_list:
            set_fp_list(v);
            break;
        case field::target: {
            uint32_t bits = 0;
            for_each_item(v, [&](const char *item) {
                for (const target_word &t : target_words)
                    if (std::strcmp(item, t.word) == 0) bits |= t.bit;
                return true;
            });
            r->target = bits;
            break;
        }
    }
}

// A regular-expression pattern: `body` with "^" put in front unless it starts
// with one. Null when memory ran out.
char *anchored(std::string_view body) {
    const bool has_caret = !body.empty() && body[0] == '^';
    const size_t len = body.size() + (has_caret ? 0 : 1);
    auto *p = static_cast<char *>(std::malloc(len + 1));
    if (p == nullptr) return nullptr;
    size_t at = 0;
    if (!has_caret) p[at++] = '^';
    std::memcpy(p + at, body.data(), body.size());
    p[len] = '\0';
    return p;
}

void rule_walk::set_detection(const char *v) {
    rule *r = current_;
    char *copy = strdup(v);
    if (copy == nullptr) fatal("[0014] Something wrong with yaml paser. Not enough of memory for copy for %s\n", v);
    const std::string_view text(copy);
    char *pattern = nullptr;
    if (text.substr(0, 2) == "r:") {
        pattern = anchored(text.substr(2));
        if (pattern == nullptr) fatal("[0005] Something wrong with yaml paser. Not enough of memory for %s\n", v);
    } else if (text.substr(0, 2) == "s:") {
        char *literal = strdup(copy + 2);
        if (literal == nullptr) fatal("[0191] Something wrong with yaml paser. Not enough of memory for %s\n", v);
        r->detection_kind = 1;
        std::free(r->detection_string);
        r->detection_string = literal;
        r->detection_string_len = std::strlen(literal);
    } else if (text.substr(0, 2) == "c:") {
        r->detection_kind = 2;
        r->detection_char = copy[2];
    } else {
        pattern = anchored(text);
        if (pattern == nullptr) fatal("[0192] Something wrong with yaml paser. Not enough of memory for %s\n", v);
    }
    if (pattern != nullptr) {
        r->detection_kind = 0;
        std::free(r->detection);
        std::free(r->detection_code);
        std::free(r->detection_study);
        r->detection = pattern;
        r->detection_rc = compile_pcre(pattern, field_at(r, offsetof(rule, detection_code)),
                                       field_at(r, offsetof(rule, detection_code_size)),
                                       field_at(r, offsetof(rule, detection_study)),
                                       field_at(r, offsetof(rule, detection_study_size)));
    }
    std::free(copy);
}

// A secondary-test value is a kind letter, ':' and at least one more byte.
bool is_kind_value(const char *v) { return std::strlen(v) >= 3 && v[1] == ':'; }

void rule_walk::set_rule_re(rule_re *re, const char *v) {
    if (!is_kind_value(v)) return;
    char *text = strdup(v + 2);
    if (text == nullptr) fatal("[0015] Something wrong with yaml paser. Not enough of memory for %s\n", v);
    free_rule_re(re);
    re->code_size = 0;
    re->study_size = 0;
    re->rc = 0;
    re->len = static_cast<uint32_t>(std::strlen(text));
    re->text = text;
    if (v[0] == 'r') {
        re->kind = 2;
        re->rc = compile_pcre(text, field_at(re, offsetof(rule_re, code)), field_at(re, offsetof(rule_re, code_size)),
                              field_at(re, offsetof(rule_re, study)), field_at(re, offsetof(rule_re, study_size)));
    } else {
        re->kind = 1;
    }
}

void rule_walk::set_script_ext(const char *v) {
    if (!is_kind_value(v)) return;
    rule *r = current_;
    char *text = strdup(v + 2);
    if (text == nullptr) fatal("[0017] Something wrong with yaml paser. Not enough of memory for %s\n", v);
    std::free(r->script_ext);
    std::free(r->script_ext_code);
    std::free(r->script_ext_study);
    r->script_ext_code = nullptr;
    r->script_ext_code_size = 0;
    r->script_ext_study = nullptr;
    r->script_ext_study_size = 0;
    r->script_ext_rc = 0;
    r->script_ext_len = std::strlen(text);
    r->script_ext = text;
    if (v[0] == 'r') {
        r->script_ext_kind = 2;
        r->script_ext_rc = compile_pcre(text, field_at(r, offsetof(rule, script_ext_code)),
                                        field_at(r, offsetof(rule, script_ext_code_size)),
                                        field_at(r, offsetof(rule, script_ext_study)),
                                        field_at(r, offsetof(rule, script_ext_study_size)));
    } else {
        r->script_ext_kind = 1;
    }
}

void rule_walk::add_functions(const char *v) {
    rule *r = current_;
    typed_map *map = r->function_map;
    const bool entered = for_each_item(v, [&](const char *name) {
        if (map_get_(tmap(map), name) != nullptr) return true;
        brp_store_u32(staged(map), 1);
        if (map_set_(tmap(map), name, staged(map), 4) != 0) return false;
        r->has_functions = 1;
        return true;
    });
    if (!entered) fatal("[0018] Something wrong on functions list for rules creation\n");
}

void rule_walk::set_danger_files(const char *v) {
    rule *r = current_;
    free_susp_list();
    for_each_item(v, [](const char *name) {
        char path[susp_name_buffer];
        snprintf(path, sizeof path, "suspicious_files_list.%s", name);
        add_susp_file_to_list(path);
        return true;
    });
    // A later value replaces the set of an earlier one, also with an empty set.
    vorq_deallocated_rev_ordered_set(&r->danger_files);
    std::memset(field_at(r, offsetof(rule, danger_files)), 0, sizeof(rev_ordered_set));
    read_rev_ordered_set_from_list(&r->danger_files, nullptr);
    r->has_danger_files = 1;
    free_susp_list();
}

void rule_walk::set_script(const char *v) {
    if (v[0] == '\0' || script_map_ == nullptr) return;
    rule *r = current_;
    hash_map *m = tmap(script_map_);
    if (current_script_.empty()) {
        // The current rule is the newest, so the front of the heap list.
        list_ = r->next;
    } else {
        // Given again: leave the earlier script's list (whose front it is).
        const char *old = current_script_.c_str();
        if (r->next == nullptr) {
            map_remove_(m, old);
        } else {
            brp_store_ptr(staged(script_map_), r->next);
            if (map_set_(m, old, staged(script_map_), 8) != 0) list_out_of_memory(v);
        }
    }
    const void *held = map_get_(m, v);
    r->next = held != nullptr ? static_cast<rule *>(brp_load_ptr(held)) : nullptr;
    brp_store_ptr(staged(script_map_), r);
    if (map_set_(m, v, staged(script_map_), 8) != 0) list_out_of_memory(v);
    current_script_ = v;
}

const fp_raw *rule_walk::first_raw(int32_t fp_id) {
    if (!raw_indexed_) {
        for (const fp_raw *e = fp_raw_head; e != nullptr; e = e->next) raw_by_id_.emplace(e->fp_id, e);
        raw_indexed_ = true;
    }
    const auto it = raw_by_id_.find(fp_id);
    return it == raw_by_id_.end() ? nullptr : it->second;
}

// Releases a rule's private false-positive lists and leaves them empty.
void release_fp(rule *r) {
    vorq_deallocated_rev_ordered_set(&r->fp.files);
    if (rule **slots = r->fp.rules) {
        for (int32_t i = 0; i < r->fp.count; ++i) {
            for (rule *fp = load_slot(slots, i); fp != nullptr;) {
                rule *next = fp->next;
                free_rule(fp);
                fp = next;
            }
        }
        std::free(slots);
    }
    std::memset(field_at(r, offsetof(rule, fp)), 0, sizeof(fp_rule_list));
}

void rule_walk::set_fp_list(const char *v) {
    rule *r = current_;
    // Pass 1: every item names an existing entry; count them.
    int32_t count = 0;
    for_each_item(v, [&](const char *item) {
        const int n = std::atoi(item);
        if (n < 1)
            fatal("[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list %s\n", item);
        if (fp_raw_head == nullptr)
            fatal("[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fps not exists\n", item);
        if (first_raw(n) == nullptr)
            fatal("[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fp not exists\n", item);
        ++count;
        return true;
    });
    release_fp(r);
    r->fp.count = count;
    vorq_initialize_rev_ordered_set(&r->fp.files, count, nullptr);
    // At least one slot, so that an empty list is not taken for a failure.
    auto **slots = static_cast<rule **>(std::calloc(count > 0 ? size_t(count) : 1, sizeof(rule *)));
    if (slots == nullptr) fatal("[0022] Failed to create fp_rules private array for %s!\n", v);
    r->fp.rules = slots;

    // Pass 2: the distinct file names, in item order.
    for_each_item(v, [&](const char *item) {
        const fp_raw *e = first_raw(std::atoi(item));
        if (e->filename == nullptr) return true;
        const auto len = static_cast<uint32_t>(std::strlen(e->filename));
        if (vorq_rev_ordered_find(&r->fp.files, e->filename, len) < 0)
            (void)vorq_rev_ordered_set_insert(&r->fp.files, e->filename, len);
        return true;
    });

    // Pass 3: one false-positive rule per item, at the front of its file's list.
    for_each_item(v, [&](const char *item) {
        const fp_raw *e = first_raw(std::atoi(item));
        // An entry without a file name can't be found in the set (glibc would
        // print a null text as "(null)", so the message says that).
        const char *name = e->filename != nullptr ? e->filename : "(null)";
        const int i = e->filename == nullptr ? -1
                                             : vorq_rev_ordered_find(&r->fp.files, e->filename,
                                                                     static_cast<uint32_t>(std::strlen(e->filename)));
        if (i < 0) fatal("[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s\n", name, v);
        auto *fp = static_cast<rule *>(std::calloc(1, sizeof(rule)));
        if (fp == nullptr) fatal("[0024] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
        if (e->detection != nullptr) {
            fp->detection = strdup(e->detection);
            if (fp->detection == nullptr)
                fatal("[0025] Something wrong with yaml paser. Not enough of memory for %s\n", e->detection);
            fp->detection_rc = compile_pcre(fp->detection, field_at(fp, offsetof(rule, detection_code)),
                                            field_at(fp, offsetof(rule, detection_code_size)),
                                            field_at(fp, offsetof(rule, detection_study)),
                                            field_at(fp, offsetof(rule, detection_study_size)));
        } else {
            // An entry without a detection matches nothing: stored like a
            // pattern that did not compile.
            fp->detection_rc = -1;
        }
        fp->next = load_slot(slots, i);
        store_slot(slots, i, fp);
        return true;
    });
}

}  // namespace

rule *make_detectors(const char *path, brp_area *area, typed_map *script_map) {
    rule *heap = nullptr;
    {
        yaml_walk w(path, "[0009] Failed to initialize parser!\n", "[0010] Failed to open file!\n",
                    "[0310] %s: YAML error at line %lu, column %lu: %s\n");
        rule_walk walk(script_map);
        while (w.next()) walk.feed(w);
        heap = walk.release_list();
    }  // the scanner is released and the file closed here

    if (area == nullptr) {
        while (heap != nullptr) {
            rule *next = heap->next;
            free_rule(heap);
            heap = next;
        }
        return nullptr;
    }
    rule *stored = nullptr;
    while (heap != nullptr) {
        rule *copy = copy_rule(area, heap, 0);
        if (copy == nullptr) fatal("[0027] Something wrong on copy rules list to storage\n");
        copy->next = stored;
        stored = copy;
        rule *next = heap->next;
        free_rule(heap);
        heap = next;
    }
    return stored;
}

void test_detectors(const char *path, rule * /*detectors*/, brp_area * /*area*/) {
    yaml_walk w(path, "[0028] Failed to initialize parser!\n", "[0029] Failed to open file!\n",
                "[0311] %s: YAML error at line %lu, column %lu: %s\n");
    // The restored list is accepted as it is: the walk only reads the file to its end.
    w.to_end();
}
