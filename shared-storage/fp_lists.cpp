// False-positive rule lists of the "fp_rules" section: the global list built
// into the area (file names, and per name a chain of compiled false-positive
// rules), the process-wide raw list, and the check of a restored list.
#include "fp_lists.h"

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "list_files.h"
#include "messages.h"
#include "pattern_copy.h"
#include "rule_record.h"
#include "rev_ordered_set.h"
#include "yaml_walk.h"

fp_raw *fp_raw_head = nullptr;
fp_raw *fp_raw_tail = nullptr;

namespace {

constexpr int fill_mode = 0;

// The fields of an "fp_rule" record. A key the walks do not know leaves the
// current field as it is, so its value counts as a further value of the
// field named last.
enum class fp_field { none, filename, detection, check_right, check_wrong, fp_id };

fp_field field_of(const char *key, fp_field current) {
    if (std::strcmp(key, "filename") == 0) return fp_field::filename;
    if (std::strcmp(key, "detection") == 0) return fp_field::detection;
    if (std::strcmp(key, "check_right") == 0) return fp_field::check_right;
    if (std::strcmp(key, "check_wrong") == 0) return fp_field::check_wrong;
    if (std::strcmp(key, "fp_id") == 0) return fp_field::fp_id;
    return current;
}

// The key that opens a record.
constexpr const char *fp_record_key = "fp_rule";

bool is_record_key(const yaml_walk &w) { return w.is_key() && std::strcmp(w.scalar(), fp_record_key) == 0; }

uint32_t text_len(const char *s) { return static_cast<uint32_t>(std::strlen(s)); }


// A heap copy of a scalar; every heap copy of the walk fails the same way.
char *heap_copy(const char *v) {
    char *copy = strdup(v);
    if (copy == nullptr) fatal("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules\n");
    return copy;
}

// Compiles the detection of a stored false-positive rule straight into the
// area. Any failure leaves detection_rc at -1 and no copies in the record.
void compile_into_area(rule *r, brp_area *area) {
    pattern_copy copy;
    const bool ok = compile_pattern_copy(r->detection, area, &copy);
    r->detection_code = copy.code;
    r->detection_code_size = copy.code_size;
    r->detection_study = copy.study;
    r->detection_study_size = copy.study_size;
    r->detection_rc = ok ? 1 : -1;
}

// Matches a sample against a stored rule from its first character: > 0 on a
// match. The stored study block is a prefix of an extra-data block of
// detection_study_size bytes; only its flags word matters, and only the
// study-data bit of it is passed on, with the study pointer null, so PCRE
// never reads past the stored bytes, never follows a pointer out of the
// storage and never writes through one (a mark or callout bit).
int match_sample(rule *r, const char *v) {
    unsigned char *code_bytes = r->detection_code;
    auto *code = reinterpret_cast<pcre *>(code_bytes);
    const unsigned char *stored = r->detection_study;
    const uint64_t stored_size = r->detection_study_size;
    pcre_extra extra{};
    pcre_extra *extra_arg = nullptr;
    if (stored != nullptr && stored_size != 0) {
        pcre_extra prefix{};
        std::memcpy(&prefix, stored, stored_size < sizeof prefix ? stored_size : sizeof prefix);
        extra.flags = prefix.flags & PCRE_EXTRA_STUDY_DATA;
        extra_arg = &extra;
    }
    // The byte-order step follows the study pointer of an extra block whose
    // study bit is set when it has to swap; it gets the block without it.
    pcre_extra order_extra{};
    (void)pcre_pattern_to_host_byte_order(code, extra_arg != nullptr ? &order_extra : nullptr, nullptr);
    int ovector[30];
    return pcre_exec(code, extra_arg, v, static_cast<int>(std::strlen(v)), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE,
                     ovector, 30);
}

void append_raw(fp_raw *e) {
    if (fp_raw_tail != nullptr)
        fp_raw_tail->next = e;
    else
        fp_raw_head = e;
    fp_raw_tail = e;
}

}  // namespace

int make_fp_list_count(const char *path) {
    yaml_walk w(path, "[0086] Failed to initialize parser!\n", "[0087] Failed to open file!\n",
                "[0305] %s: YAML error at line %lu, column %lu: %s\n");
    bool in_record = false;
    int count = 0;
    // Outside a record only the record key changes anything, here and in the
    // two walks below: they go from record key to record key.
    while (in_record ? w.next() : w.next_key({fp_record_key})) {
        if (w.is(YAML_BLOCK_END_TOKEN)) {
            in_record = false;
        } else if (!in_record && is_record_key(w)) {
            in_record = true;
            ++count;
        }
    }
    return count;
}

void make_fp_list_prepare_keys(const char *path, fp_rule_list *list, brp_area *area) {
    yaml_walk w(path, "[0089] Failed to initialize parser!\n", "[0090] Failed to open file!\n",
                "[0306] %s: YAML error at line %lu, column %lu: %s\n");
    const int32_t count = make_fp_list_count(path);
    list->count = count;
    vorq_initialize_rev_ordered_set(&list->files, count, area);
    auto **slots = static_cast<rule **>(brp_calloc(area, count, static_cast<int32_t>(sizeof(rule *))));
    if (slots == nullptr) fatal("[0091] Failed to create fp_rules array!\n");
    list->rules = slots;

    bool in_record = false;
    fp_field field = fp_field::none;
    while (in_record ? w.next() : w.next_key({fp_record_key})) {
        if (w.is(YAML_BLOCK_END_TOKEN)) {
            in_record = false;
        } else if (!in_record) {
            if (is_record_key(w)) {
                in_record = true;
                field = fp_field::none;
            }
        } else if (w.is_key()) {
            // The same fields as the list walk, so that a value is a file
            // name here exactly when it is one there: "fp_id" or a sample
            // after "filename" is not a second file name.
            field = field_of(w.scalar(), field);
        } else if (w.is_value() && field == fp_field::filename) {
            const char *v = w.scalar();
            // A full set refuses the name; the list walk then stops at its
            // detection with message 0100.
            if (vorq_rev_ordered_find(&list->files, v, text_len(v)) < 0)
                (void)vorq_rev_ordered_set_insert(&list->files, v, text_len(v));
        }
    }
}

namespace {

// What the fill and the check walk do with a record's values; the walk over
// the records, their raw entries and the current file name is the same.
struct fp_steps {
    // Before the first token (the fill walk: the file-name set and slots).
    void (*prepare)(const char *path, fp_rule_list *list, brp_area *area);
    // A "detection" value under the file name last given: the rule it names.
    rule *(*detection)(fp_rule_list *list, brp_area *area, const char *filename, const char *value);
    // A "check_right" / "check_wrong" sample of the current rule (the check walk only).
    void (*check_right)(const char *filename, rule *current, const char *value);
    void (*check_wrong)(const char *filename, rule *current, const char *value);
};

// The fill walk: a stored rule per detection, compiled into the area and put
// in front of its file's slot.
rule *fill_detection(fp_rule_list *list, brp_area *area, const char *filename, const char *v) {
    const int i = vorq_rev_ordered_find(&list->files, filename, text_len(filename));
    rule **slots = list->rules;
    if (i < 0 || i >= list->count || slots == nullptr)
        fatal("[0100] Something wrong with yaml generator. Can't find info for %s\n", filename);
    auto *r = static_cast<rule *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rule))));
    if (r == nullptr) fatal("[0101] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
    char *text = brp_strdup(area, v);
    if (text == nullptr) fatal("[0102] Something wrong with yaml paser. Not enough of memory for %s\n", v);
    r->detection = text;
    compile_into_area(r, area);
    r->next = load_slot(slots, i);
    store_slot(slots, i, r);
    return r;
}

// The check walk: the restored rule of each detection, and its samples.
rule *check_detection(fp_rule_list *list, brp_area * /*area*/, const char *filename, const char *v) {
    const int i = vorq_rev_ordered_find(&list->files, filename, text_len(filename));
    if (i < 0) fatal("[0097] Something wrong with yaml generator check. Can't find info for %s\n", filename);
    rule **slots = list->rules;
    rule *r = (i < list->count && slots != nullptr) ? load_slot(slots, i) : nullptr;
    if (r == nullptr)
        fatal("[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list\n", filename);
    while (r != nullptr && (r->detection == nullptr || std::strcmp(r->detection, v) != 0)) r = r->next;
    if (r == nullptr)
        fatal("[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s\n", filename, v);
    return r;
}

void check_right_sample(const char *filename, rule *current, const char *v) {
    if (current == nullptr)
        fatal("[0104] Something wrong with yaml generator check. Can't find info for %s:      %s\n", filename, v);
    if (current->detection_rc < 0)
        fatal("[0106] Something wrong with yaml generator check. Can't find info for %s:        %s\n",
              current->detection, v);
    if (match_sample(current, v) <= 0)
        fatal("[0105] Something wrong with yaml generator check. Can't find info for %s:        %s\n",
              current->detection, v);
}

void check_wrong_sample(const char *filename, rule *current, const char *v) {
    if (current == nullptr)
        fatal("[0107] Something wrong with yaml generator check. Can't find info for (right) %s:       %s\n",
              filename, v);
    if (current->detection_rc < 0)
        fatal("[0109] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s\n",
              current->detection, v);
    if (match_sample(current, v) > 0)
        fatal("[0108] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s\n",
              current->detection, v);
}

constexpr fp_steps fill_steps{make_fp_list_prepare_keys, fill_detection, nullptr, nullptr};
constexpr fp_steps check_steps{nullptr, check_detection, check_right_sample, check_wrong_sample};

// The walk of both: one raw entry per record; a detection needs a file name
// before it, and a "check_wrong" sample ends that file name.
void walk_fp_records(const char *path, fp_rule_list *list, brp_area *area, const fp_steps &steps) {
    yaml_walk w(path, "[0092] Failed to initialize parser!\n", "[0093] Failed to open file!\n",
                "[0307] %s: YAML error at line %lu, column %lu: %s\n");
    if (steps.prepare != nullptr) steps.prepare(path, list, area);

    bool in_record = false;
    fp_field field = fp_field::none;
    char *filename = nullptr;  // lives across records, until the next filename or check_wrong
    fp_raw *raw = nullptr;
    rule *current = nullptr;

    while (in_record ? w.next() : w.next_key({fp_record_key})) {
        if (w.is(YAML_BLOCK_END_TOKEN)) {
            in_record = false;
            continue;
        }
        if (!in_record) {
            if (is_record_key(w)) {
                in_record = true;
                field = fp_field::none;
                raw = static_cast<fp_raw *>(std::calloc(1, sizeof(fp_raw)));
                if (raw == nullptr)
                    fatal("[0094] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
                append_raw(raw);
            }
            continue;
        }
        if (w.is_key()) {
            field = field_of(w.scalar(), field);
            continue;
        }
        if (!w.is_value()) continue;
        const char *v = w.scalar();

        switch (field) {
        case fp_field::none:
            break;
        case fp_field::filename:
            current = nullptr;
            std::free(filename);
            filename = heap_copy(v);
            if (raw == nullptr) fatal("[0096] Something wrong with yaml generator. Not found fp rule info\n");
            std::free(raw->filename);
            raw->filename = heap_copy(v);
            break;
        case fp_field::detection:
            if (filename != nullptr) current = steps.detection(list, area, filename, v);
            if (raw == nullptr) fatal("[0103] Something wrong with yaml generator. Not found fp rule info\n");
            std::free(raw->detection);
            raw->detection = heap_copy(v);
            break;
        case fp_field::check_right:
            if (steps.check_right != nullptr && filename != nullptr) steps.check_right(filename, current, v);
            break;
        case fp_field::check_wrong:
            if (filename == nullptr) break;
            if (steps.check_wrong != nullptr) steps.check_wrong(filename, current, v);
            std::free(filename);
            filename = nullptr;
            break;
        case fp_field::fp_id:
            if (raw == nullptr) fatal("[0110] Something wrong with yaml generator. Not found fp rule info\n");
            raw->fp_id = std::atoi(v);
            break;
        }
    }
    std::free(filename);
}

}  // namespace

int make_fp_list(const char *path, fp_rule_list *list, brp_area *area, int mode) {
    walk_fp_records(path, list, area, mode == fill_mode ? fill_steps : check_steps);
    return 0;
}
