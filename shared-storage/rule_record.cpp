// The rule record's regular expressions and copies: compile_pcre makes heap
// copies of a compiled pattern and its study block, copy_rule moves a finished
// heap rule with everything it references into the area of a build pass.
#include "rule_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "list_files.h"
#include "messages.h"
#include "pattern_copy.h"
#include "rev_ordered_set.h"

namespace {

// A text copy in the area; true when there was nothing to copy or the copy
// was made.
bool copy_text(brp_area *area, const char *src, char **out) {
    *out = nullptr;
    // A null source counts as success with *out null, so callers must judge by the return value: a
    // null *out alone does not tell an absent text from a failed allocation.
    if (src == nullptr) return true;
    *out = brp_strdup(area, src);
    return *out != nullptr;
}

// A compiled pattern duplicated byte for byte; nothing to do unless both the
// pointer and the size are set.
bool copy_code(brp_area *area, const unsigned char *src, uint64_t size, unsigned char **out) {
    *out = nullptr;
    if (src == nullptr || size == 0) return true;
    *out = static_cast<unsigned char *>(brp_dup(area, src, size));
    return *out != nullptr;
}

// A study block in its stored form (the flags word, every other byte zero).
// The source is already in that form when it comes from compile_pcre; it is
// rewritten all the same so that no heap address can reach the area.
bool copy_study(brp_area *area, const unsigned char *src, uint64_t size, unsigned char **out) {
    *out = nullptr;
    if (src == nullptr || size == 0) return true;
    // brp_calloc takes a signed 32-bit size, so a larger value is refused here before the cast
    // could change it.
    if (size > INT32_MAX) return false;
    auto *copy = static_cast<unsigned char *>(brp_calloc(area, 1, static_cast<int32_t>(size)));
    if (copy == nullptr) return false;
    // The source may be shorter than a pcre_extra, so it is read through a zeroed local: at most
    // sizeof prefix bytes are taken and the fields beyond them stay zero. With a size of 44 and an
    // 8-byte unsigned long, the stored block is the 8 flag bytes followed by 36 zero bytes.
    pcre_extra prefix{};
    std::memcpy(&prefix, src, size < sizeof prefix ? size : sizeof prefix);
    vorq_copy_study_block(copy, &prefix, size);
    *out = copy;
    return true;
}

// The function map: every key of the heap map, in its iteration order, with
// the 32-bit value 1, into a new map in the area.
typed_map *copy_function_map(brp_area *area, typed_map *src) {
    auto *map = static_cast<typed_map *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(typed_map))));
    if (map == nullptr) return nullptr;
    // A null source gives an empty map, not null, which leaves null to mean that an allocation or
    // an insertion failed.
    if (src == nullptr) return map;
    const uint32_t one = 1;
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(src), &cur)) {
        if (brp_map_set_(tmap(map), key, &one, static_cast<int32_t>(sizeof one), area) != 0) return nullptr;
    }
    return map;
}


}  // namespace

// The results go out through untyped addresses and the brp_store helpers. When compiling fails the
// copy is empty, so the four outputs are overwritten with null and 0 and keep no earlier value. On
// success the two blocks are on the heap and belong to the caller. The return value is 1 or -1,
// never 0, so it cannot be tested as a plain truth value.
int compile_pcre(const char *pattern, void *code, void *code_size, void *study, void *study_size) {
    pattern_copy copy;
    const bool ok = compile_pattern_copy(pattern, nullptr, &copy);
    brp_store_ptr(code, copy.code);
    brp_store_u64(code_size, copy.code_size);
    brp_store_ptr(study, copy.study);
    brp_store_u64(study_size, copy.study_size);
    return ok ? 1 : -1;
}

// Fills a record embedded in a rule, so only the text, code and study blocks are allocated. A null
// return leaves dest partly filled, and copies already made stay in the area.
rule_re *copy_rule_re(brp_area *area, rule_re *dest, const rule_re *src) {
    dest->len = src->len;
    char *text = nullptr;
    if (!copy_text(area, src->text, &text)) return nullptr;
    dest->text = text;
    dest->kind = src->kind;
    dest->rc = src->rc;
    unsigned char *block = nullptr;
    dest->code_size = src->code_size;
    if (!copy_code(area, src->code, src->code_size, &block)) return nullptr;
    dest->code = block;
    dest->study_size = src->study_size;
    if (!copy_study(area, src->study, src->study_size, &block)) return nullptr;
    dest->study = block;
    return dest;
}

// With is_fp 0 this copies a whole rule and calls itself with is_fp 1 for each rule in its fp
// slots. The source's next is not copied: it stays null from brp_calloc, and linking the copy into
// a list is the caller's job. A null return means that a copy failed, but a failure while copying
// the fp slots ends the process instead.
rule *copy_rule(brp_area *area, const rule *src, int is_fp) {
    auto *r = static_cast<rule *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rule))));
    if (r == nullptr) return nullptr;
    // Each copy lands in one of these locals first and is then assigned, because the fields of a
    // rule are packed and their addresses should not be passed as ordinary pointers to pointers.
    char *text = nullptr;
    unsigned char *block = nullptr;

    r->id = src->id;
    // With is_fp 1 a failed description copy is tolerated and the field stays null; otherwise it
    // fails the whole rule.
    if (copy_text(area, src->description, &text))
        r->description = text;
    else if (is_fp != 1)
        return nullptr;

    r->detection_kind = src->detection_kind;
    if (!copy_text(area, src->detection_string, &text)) return nullptr;
    r->detection_string = text;
    r->detection_string_len = src->detection_string_len;
    r->detection_char = src->detection_char;

    if (!copy_text(area, src->detection, &text)) return nullptr;
    r->detection = text;
    r->detection_rc = src->detection_rc;
    r->detection_code_size = src->detection_code_size;
    if (!copy_code(area, src->detection_code, src->detection_code_size, &block)) return nullptr;
    r->detection_code = block;
    r->detection_study_size = src->detection_study_size;
    if (!copy_study(area, src->detection_study, src->detection_study_size, &block)) return nullptr;
    r->detection_study = block;

    r->no_fp_check = src->no_fp_check;
    if (copy_rule_re(area, &r->check_buf, &src->check_buf) == nullptr) return nullptr;
    if (copy_rule_re(area, &r->file_op_name, &src->file_op_name) == nullptr) return nullptr;
    if (copy_rule_re(area, &r->file_op_content, &src->file_op_content) == nullptr) return nullptr;

    r->check_ext_len = src->check_ext_len;
    if (!copy_text(area, src->check_ext, &text)) return nullptr;
    r->check_ext = text;
    r->script_ext_len = src->script_ext_len;
    if (!copy_text(area, src->script_ext, &text)) return nullptr;
    r->script_ext = text;
    r->script_ext_kind = src->script_ext_kind;
    r->script_ext_rc = src->script_ext_rc;
    r->script_ext_code_size = src->script_ext_code_size;
    if (!copy_code(area, src->script_ext_code, src->script_ext_code_size, &block)) return nullptr;
    r->script_ext_code = block;
    r->script_ext_study_size = src->script_ext_study_size;
    if (!copy_study(area, src->script_ext_study, src->script_ext_study_size, &block)) return nullptr;
    r->script_ext_study = block;

    r->check_mail = src->check_mail;
    r->level = src->level;
    r->group_id = src->group_id;

    // With is_fp 0 the copy gets a map even when the source has none, so its function_map is never
    // null. A nested rule without a map keeps null.
    if (src->function_map != nullptr || is_fp == 0) {
        typed_map *map = copy_function_map(area, src->function_map);
        if (map == nullptr) return nullptr;
        r->function_map = map;
    }

    r->has_functions = src->has_functions;
    r->action = src->action;
    r->check_block = src->check_block;
    r->has_danger_files = src->has_danger_files;
    r->target = src->target;
    if (copy_rev_ordered_set_from_list(&r->danger_files, &src->danger_files, area) != 0) return nullptr;
    const int32_t count = src->fp.count;
    r->fp.count = count;

    // A nested copy ends here, which limits the recursion to one level. It carries the source's
    // fp.count, but its fp.files and fp.rules stay zeroed.
    if (is_fp == 1) return r;

    if (copy_rev_ordered_set_from_list(&r->fp.files, &src->fp.files, area) != 0) return nullptr;
    auto **slots = static_cast<rule **>(brp_calloc(area, count, static_cast<int32_t>(sizeof(rule *))));
    if (slots == nullptr) fatal("[0007] Failed to create fp_rules private array for copy\n");
    r->fp.rules = slots;
    rule **src_slots = src->fp.rules;
    // Each slot holds the head of a list linked by next, and last restarts at null for each slot.
    // For a slot i with A then B, the copy of A goes into slot i and the copy of B is appended to
    // it, so the order is kept. A null source array leaves every new slot null.
    for (int32_t i = 0; src_slots != nullptr && i < count; ++i) {
        rule *last = nullptr;
        for (const rule *fp = load_slot(src_slots, i); fp != nullptr; fp = fp->next) {
            rule *copy = copy_rule(area, fp, 1);
            if (copy == nullptr) fatal("[0008] Failed to create fp_rules private array for copy\n");
            if (last == nullptr)
                store_slot(slots, i, copy);
            else
                last->next = copy;
            last = copy;
        }
    }
    return r;
}

// The record is part of its rule, so only its blocks are released. Clearing the pointers makes a
// second call harmless; the sizes keep their old values.
void free_rule_re(rule_re *re) {
    std::free(re->text);
    std::free(re->code);
    std::free(re->study);
    re->text = nullptr;
    re->code = nullptr;
    re->study = nullptr;
}

// For heap rules only: every block goes to std::free, which must not be given pointers into an
// area. The rule's own next is not followed, so whoever walks a list has to read it before the
// call.
void free_rule(rule *r) {
    if (r == nullptr) return;
    std::free(r->description);
    std::free(r->detection);
    std::free(r->detection_code);
    std::free(r->detection_study);
    free_rule_re(&r->check_buf);
    free_rule_re(&r->file_op_name);
    free_rule_re(&r->file_op_content);
    std::free(r->check_ext);
    std::free(r->script_ext);
    std::free(r->script_ext_code);
    std::free(r->script_ext_study);
    std::free(r->detection_string);
    if (typed_map *map = r->function_map) {
        // The map's contents go first, since map_deinit_ still needs the structure that the next
        // line frees.
        map_deinit_(tmap(map));
        std::free(map);
    }
    vorq_deallocated_rev_ordered_set(&r->danger_files);
    vorq_deallocated_rev_ordered_set(&r->fp.files);
    if (rule **slots = r->fp.rules) {
        for (int32_t i = 0; i < r->fp.count; ++i) {
            rule *fp = load_slot(slots, i);
            while (fp != nullptr) {
                // Read before free_rule, which releases fp and its next field with it.
                rule *next = fp->next;
                free_rule(fp);
                fp = next;
            }
        }
        // The slot array is released only after the loop has read each list head from it.
        std::free(slots);
    }
    std::free(r);
}
