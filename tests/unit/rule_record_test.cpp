// Rule record: the one compile-and-copy path of patterns, compile_pcre's heap copies, and copy_rule moving a heap rule
// with everything it references into an area (completeness, pointers that
// stay inside the area, out-of-room results, same bytes in every pass).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "pattern_copy.h"
#include "records.h"
#include "rev_ordered_set.h"
#include "rule_record.h"

namespace {

// Packed fields are read as values before they are compared (the macros
// take references).
template <typename T>
T val(T x) {
    return x;
}

// Wraps a vector and sets up an area in its bytes. The handle given to the code under test is the
// buffer's own start address, so offsets from buf.data() are offsets into the area. The vector
// starts zeroed, so bytes that nobody writes are equal in two areas of the same size;
// SameBytesInEveryPass depends on that.
struct area_buf {
    std::vector<unsigned char> buf;
    explicit area_buf(size_t size) : buf(size) { EXPECT_EQ(brp_malloc_init2(buf.data(), size), 0); }
    brp_area *area() { return buf.data(); }
    // Half-open check of a single address: one past the end is outside. It says nothing about the
    // length of what lies there, so expect_block also tests the last byte.
    bool inside(const void *p) const {
        auto *c = static_cast<const unsigned char *>(p);
        return c >= buf.data() && c < buf.data() + buf.size();
    }
};

// Address of a field of a packed record, for compile_pcre's outputs.
unsigned char *at(void *record, size_t offset) { return static_cast<unsigned char *>(record) + offset; }

// Compiles into the regular-expression fields of a heap rule_re.
void set_re(rule_re *re, int32_t kind, const char *text) {
    // The text is stored for any kind, but only kind 2 is compiled. For another kind rc, code and
    // study keep the zeros of the caller's calloc, and the copy is expected to carry null blocks.
    re->kind = kind;
    re->text = strdup(text);
    re->len = static_cast<uint32_t>(strlen(text));
    if (kind == 2)
        re->rc = compile_pcre(text, at(re, offsetof(rule_re, code)), at(re, offsetof(rule_re, code_size)),
                              at(re, offsetof(rule_re, study)), at(re, offsetof(rule_re, study_size)));
}

// Because of calloc, everything but the detection pattern stays zero. expect_fp_copy relies on
// this when it demands a null function map and null private lists in the copy.
rule *heap_fp_rule(const char *detection) {
    auto *r = static_cast<rule *>(calloc(1, sizeof(rule)));
    r->detection = strdup(detection);
    r->detection_rc =
        compile_pcre(detection, at(r, offsetof(rule, detection_code)), at(r, offsetof(rule, detection_code_size)),
                     at(r, offsetof(rule, detection_study)), at(r, offsetof(rule, detection_study_size)));
    return r;
}

// The capacity may exceed the number of names: full_heap_rule(64) builds a file set of capacity 64
// with two entries. A negative insert result counts as a failure.
rev_ordered_set heap_set(std::initializer_list<const char *> names, int32_t capacity) {
    rev_ordered_set s{};
    vorq_initialize_rev_ordered_set(&s, capacity, nullptr);
    for (const char *n : names) EXPECT_GE(vorq_rev_ordered_set_insert(&s, n, static_cast<uint32_t>(strlen(n))), 0);
    return s;
}

const char *const function_names[] = {"system", "exec", "passthru", "shell_exec", "popen"};

// A heap rule with every field set, as the rule walk leaves it: two private
// false-positive lists, the first of two rules, the second empty.
rule *full_heap_rule(int32_t fp_slots = 2) {
    // fp_slots sets both the capacity of the private file set and the number of list slots. Only
    // slot 0 gets rules, so with the default of 2 the second slot is null, and with 64 there are
    // 63 null slots. The result goes to free_rule once the comparisons that read it are done.
    auto *r = static_cast<rule *>(calloc(1, sizeof(rule)));
    // As an unsigned 64-bit value, -2 has all bits but the lowest set, so a copy that cut the id
    // to 32 bits would compare unequal.
    r->id = static_cast<uint64_t>(int64_t{-2});
    r->description = strdup("remote shell download");
    r->detection = strdup("^wget\\s+http");
    r->detection_rc =
        compile_pcre(r->detection, at(r, offsetof(rule, detection_code)), at(r, offsetof(rule, detection_code_size)),
                     at(r, offsetof(rule, detection_study)), at(r, offsetof(rule, detection_study_size)));
    r->no_fp_check = 1;
    set_re(&r->check_buf, 2, "curl\\s+-o");
    set_re(&r->file_op_name, 1, "/tmp/");
    // The unclosed parenthesis makes the compile fail on purpose. The record then holds a text and
    // rc -1 but no code, and the copy must reproduce that state instead of giving up.
    set_re(&r->file_op_content, 2, "broken(");
    r->check_ext = strdup(".php");
    r->check_ext_len = 4;
    r->script_ext_kind = 2;
    r->script_ext = strdup("\\.inc$");
    // Six characters after C++ unescaping: backslash, dot, i, n, c and dollar sign.
    r->script_ext_len = 6;
    r->script_ext_rc = compile_pcre(r->script_ext, at(r, offsetof(rule, script_ext_code)),
                                    at(r, offsetof(rule, script_ext_code_size)), at(r, offsetof(rule, script_ext_study)),
                                    at(r, offsetof(rule, script_ext_study_size)));
    r->check_mail = -3;
    r->level = 7;
    r->group_id = 9;
    auto *map = static_cast<typed_map *>(calloc(1, sizeof(typed_map)));
    // Each name maps to a 4-byte value, passed as address and size. The copy test reads it back
    // with brp_load_u32 and expects 1.
    const uint32_t one = 1;
    for (const char *f : function_names) EXPECT_EQ(map_set_(tmap(map), f, &one, 4), 0);
    r->function_map = map;
    r->has_functions = 1;
    r->action = 2;
    r->check_block = 2;
    r->has_danger_files = 1;
    r->danger_files = heap_set({"/tmp/x.php", "shell.php"}, 2);
    r->fp.files = heap_set({"/a/first.php", "/b/second.php"}, fp_slots);
    r->fp.count = fp_slots;
    // Zeroed memory makes each slot a null pointer until one is stored. The array is handled as
    // raw bytes and its pointers go through brp_store_ptr and brp_load_ptr, the same way slot()
    // reads them.
    auto *slots = static_cast<unsigned char *>(calloc(fp_slots, sizeof(rule *)));
    rule *fp1 = heap_fp_rule("wget\\s+-q");
    // The two rules of slot 0 are chained through next, so the copy has to follow the chain and
    // keep its order, not just copy the head.
    fp1->next = heap_fp_rule("unzip -o");
    brp_store_ptr(slots, fp1);
    r->fp.rules = reinterpret_cast<rule **>(slots);
    // Three separate bits, 1 + 4 + 8 = 13, which is the number the copy test compares with.
    r->target = 1 | 4 | 8;
    r->detection_char = 'q';
    r->detection_string = strdup("eval(");
    r->detection_string_len = 5;
    r->detection_kind = 1;
    return r;
}

// Steps in bytes and not in elements: with 8-byte pointers, slot 1 is read from byte offset 8. The
// index is not checked against fp.count.
rule *slot(rule **slots, int i) {
    return static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(slots) + i * sizeof(rule *)));
}

// The stored form of a study block: the flags word, then zeros.
void expect_stored_study(const unsigned char *study, uint64_t size) {
    // A fatal assertion here only leaves this helper; the calling test goes on. Both checks come
    // first because the next lines read through the pointer and need at least one full word.
    ASSERT_NE(study, nullptr);
    ASSERT_GE(size, sizeof(unsigned long));
    // Masked, so other flag bits may be set as well. The zeros after the word matter because the
    // in-memory pcre_extra holds pointers there, and those would be addresses of the compiling
    // process.
    EXPECT_EQ(brp_load_u64(study) & PCRE_EXTRA_STUDY_DATA, static_cast<uint64_t>(PCRE_EXTRA_STUDY_DATA));
    for (uint64_t i = sizeof(unsigned long); i < size; ++i) ASSERT_EQ(study[i], 0) << "byte " << i;
}

// Runs without study data, so the result depends on the copied code alone. A match gives a
// positive number, the highest captured group plus one; no match or an error is negative. PCRE
// uses two thirds of the 30 ints for offsets, which is room for 10 pairs.
int run(const unsigned char *code, const char *subject) {
    int ov[30];
    return pcre_exec(reinterpret_cast<const pcre *>(code), nullptr, subject, static_cast<int>(strlen(subject)), 0, 0,
                     ov, 30);
}

// ---------------------------------------------------------------------------
// compile_pattern_copy: the one compile path of heap records (rule walk) and
// area records (false-positive rules, RCE patterns)
// ---------------------------------------------------------------------------

TEST(PatternCopy, AreaAndHeapCopiesHoldTheSameBytes) {
    // The patterns cover an anchor, an inline option, one with nothing to study ("a*") and
    // alternatives with a repeat. The subject used below is matched by each of them, for instance
    // "EVAL (" by the second.
    for (const char *text : {"^ab+c", "(?i)eval\\s*\\(", "a*", "x|y|z{2,5}"}) {
        SCOPED_TRACE(text);
        area_buf area(1 << 16);
        // A null area asks for heap copies, an area for copies placed inside it. Both come from
        // the same text, so any difference in bytes is due to the copying.
        pattern_copy heap, stored;
        ASSERT_TRUE(compile_pattern_copy(text, nullptr, &heap));
        ASSERT_TRUE(compile_pattern_copy(text, area.area(), &stored));
        EXPECT_TRUE(area.inside(stored.code));
        // Fatal on purpose: the memcmp below reads code_size bytes from both blocks, so unequal
        // sizes must stop the test first.
        ASSERT_EQ(heap.code_size, stored.code_size);
        EXPECT_EQ(std::memcmp(heap.code, stored.code, heap.code_size), 0);
        ASSERT_EQ(heap.study_size, stored.study_size);
        EXPECT_EQ(heap.study == nullptr, stored.study == nullptr);
        if (stored.study != nullptr) {
            EXPECT_TRUE(area.inside(stored.study));
            EXPECT_EQ(std::memcmp(heap.study, stored.study, heap.study_size), 0);
            expect_stored_study(stored.study, stored.study_size);
        }
        EXPECT_GT(run(stored.code, "abbbc xyzz EVAL (x"), 0);
        // Only the heap copies are released one by one; the stored ones live in the area's buffer
        // and go away with it. free accepts the null study of "a*".
        free(heap.code);
        free(heap.study);
    }
}

TEST(PatternCopy, FailuresLeaveNoCopies) {
    area_buf small(512);  // room for the area's bookkeeping, not for a large pattern
    // A valid pattern whose compiled form is far larger than the 512-byte area, so this row fails
    // for lack of room and not because of its syntax.
    const std::string large = "(" + std::string(4000, 'a') + ")+b";
    struct row {
        const char *text;
        brp_area *area;
    };
    area_buf roomy(1 << 16);
    // Two syntax errors, one without and one with an area that has plenty of room, then the valid
    // pattern that does not fit. Together they reach the compile failure and the allocation
    // failure.
    const row rows[] = {{"(", nullptr}, {"[a-", roomy.area()}, {large.c_str(), small.area()}};
    for (const row &r : rows) {
        pattern_copy out;
        out.code = reinterpret_cast<unsigned char *>(1);  // every field must be reset
        EXPECT_FALSE(compile_pattern_copy(r.text, r.area, &out));
        EXPECT_EQ(out.code, nullptr);
        EXPECT_EQ(out.code_size, 0u);
        EXPECT_EQ(out.study, nullptr);
        EXPECT_EQ(out.study_size, 0u);
    }
}

// ---------------------------------------------------------------------------
// compile_pcre
// ---------------------------------------------------------------------------

// The outputs are unaligned fields: the record sits at an odd address.
struct compile_out {
    unsigned char raw[1 + sizeof(rule_re)];
    rule_re *re() { return reinterpret_cast<rule_re *>(raw + 1); }
    int compile(const char *p) {
        rule_re *r = re();
        // The fill also turns the pointers into non-null garbage, so a null seen afterwards must
        // have been written by compile_pcre. release() may therefore only run after compile(): it
        // frees whatever the two fields hold, and null is fine there. The record's own rc keeps
        // the fill, since the result is only returned.
        std::memset(raw, 0xAB, sizeof raw);  // every output must be written
        return compile_pcre(p, at(r, offsetof(rule_re, code)), at(r, offsetof(rule_re, code_size)),
                            at(r, offsetof(rule_re, study)), at(r, offsetof(rule_re, study_size)));
    }
    void release() {
        free(re()->code);
        free(re()->study);
    }
};

TEST(RuleRecordCompilePcre, CompiledPatternCopyMatchesLikeTheOriginal) {
    compile_out out;
    ASSERT_EQ(out.compile("^ab+c"), 1);
    rule_re *re = out.re();
    unsigned char *code = re->code;
    ASSERT_NE(code, nullptr);

    // Compiles the same text directly with PCRE to learn the size the library reports, so the
    // expected code_size does not depend on a fixed number.
    const char *error = nullptr;
    int offset = 0;
    pcre *fresh = pcre_compile("^ab+c", 0, &error, &offset, nullptr);
    size_t size = 0;
    ASSERT_EQ(pcre_fullinfo(fresh, nullptr, PCRE_INFO_SIZE, &size), 0);
    pcre_free(fresh);
    EXPECT_EQ(val(re->code_size), size);

    EXPECT_GT(run(code, "abbbc"), 0);
    // The anchor must survive the copy: "abc" occurs in the subject, but not at its start.
    EXPECT_EQ(run(code, "xabc"), PCRE_ERROR_NOMATCH);
    EXPECT_EQ(val(re->study_size), 44u);  // PCRE 8's study data of an 8-bit pattern
    expect_stored_study(re->study, re->study_size);
    out.release();
}

// Separates two cases that both lack study data: a failed compile returns -1 and leaves no code,
// while a pattern with nothing to study returns 1 and has code. "a{2,1}" fails because its minimum
// exceeds its maximum.
TEST(RuleRecordCompilePcre, FailureAndEmptyStudy) {
    struct row {
        const char *pattern;
        int rc;
        bool code;
    };
    // "a*" and "" have nothing to study (pcre_study answers null for them).
    const row rows[] = {{"(", -1, false}, {"[a-", -1, false}, {"a{2,1}", -1, false}, {"a*", 1, true}, {"", 1, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        compile_out out;
        EXPECT_EQ(out.compile(val(r.pattern)), val(r.rc));
        rule_re *re = out.re();
        EXPECT_EQ(val(re->code) != nullptr, val(r.code));
        EXPECT_EQ(val(re->code_size) != 0, val(r.code));
        EXPECT_EQ(val(re->study), nullptr);
        EXPECT_EQ(val(re->study_size), 0u);
        out.release();
    }
}

// ---------------------------------------------------------------------------
// copy_rule
// ---------------------------------------------------------------------------

void expect_text(const area_buf &a, const char *copy, const char *src) {
    // A null source text must stay null in the copy and not become an empty string.
    if (src == nullptr) {
        EXPECT_EQ(copy, nullptr);
        return;
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(a.inside(copy));
    EXPECT_NE(copy, src);
    EXPECT_STREQ(copy, src);
}

void expect_block(const area_buf &a, const unsigned char *copy, uint64_t copy_size, const unsigned char *src,
                  uint64_t size) {
    // Sizes are compared before the null check, so an absent block must also have the same size as
    // its source, which is 0 for the zeroed fields of these rules.
    EXPECT_EQ(copy_size, size);
    if (src == nullptr) {
        EXPECT_EQ(copy, nullptr);
        return;
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(a.inside(copy));
    // With the first and the last byte inside the buffer, the whole block is. This needs a size
    // above 0, which holds for a block that exists.
    EXPECT_TRUE(a.inside(copy + size - 1));
    EXPECT_EQ(std::memcmp(copy, src, size), 0);
}

void expect_re(const area_buf &a, const rule_re &c, const rule_re &s) {
    EXPECT_EQ(val(c.kind), val(s.kind));
    EXPECT_EQ(val(c.len), val(s.len));
    expect_text(a, c.text, s.text);
    EXPECT_EQ(val(c.rc), val(s.rc));
    expect_block(a, c.code, c.code_size, s.code, s.code_size);
    expect_block(a, c.study, c.study_size, s.study, s.study_size);
}

void expect_set(const area_buf &a, const rev_ordered_set &c, std::initializer_list<const char *> names) {
    // Count and capacity are both held to the number of names, so this helper only suits sets that
    // are full, like the two default ones with 2 entries of 2.
    EXPECT_EQ(val(c.count), names.size());
    EXPECT_EQ(val(c.capacity), names.size());
    // The source set was made with a null area, so this field has to be replaced during the copy
    // and not carried over.
    EXPECT_EQ(val(c.area), a.buf.data());
    EXPECT_TRUE(a.inside(c.items));
    for (uint32_t i = 0; i < c.count; ++i) EXPECT_TRUE(a.inside(vorq_rev_ordered_item(&c, i)));
    // Looks the names up through the copied set, which shows that its items are still in an order
    // the search can use, whatever that order is.
    for (const char *n : names) EXPECT_GE(vorq_rev_ordered_find(&c, n, static_cast<uint32_t>(strlen(n))), 0) << n;
}

// Used for rules inside a private list and for one copied directly with is_fp 1. Neither has a
// function map in its source, so none may be created, and private lists do not nest.
void expect_fp_copy(const area_buf &a, const rule *c, const rule *s) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(a.inside(c));
    expect_text(a, c->detection, s->detection);
    EXPECT_EQ(val(c->detection_rc), val(s->detection_rc));
    expect_block(a, c->detection_code, c->detection_code_size, s->detection_code, s->detection_code_size);
    expect_block(a, c->detection_study, c->detection_study_size, s->detection_study, s->detection_study_size);
    EXPECT_EQ(val(c->function_map), nullptr);
    rule **rules = c->fp.rules;
    EXPECT_EQ(rules, nullptr);
}

TEST(RuleRecordCopy, EveryFieldIsCopiedIntoTheArea) {
    rule *src = full_heap_rule();
    area_buf a(1 << 16);
    rule *c = copy_rule(a.area(), src, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(a.inside(c));

    EXPECT_EQ(val(c->id), val(src->id));
    expect_text(a, c->description, src->description);
    expect_text(a, c->detection, src->detection);
    EXPECT_EQ(val(c->detection_rc), 1);
    expect_block(a, c->detection_code, c->detection_code_size, src->detection_code, src->detection_code_size);
    expect_block(a, c->detection_study, c->detection_study_size, src->detection_study, src->detection_study_size);
    expect_stored_study(c->detection_study, c->detection_study_size);
    EXPECT_EQ(val(c->no_fp_check), 1);
    expect_re(a, c->check_buf, src->check_buf);
    expect_re(a, c->file_op_name, src->file_op_name);
    expect_re(a, c->file_op_content, src->file_op_content);
    EXPECT_EQ(val(c->file_op_content.rc), -1);
    EXPECT_EQ(val(c->check_ext_len), 4u);
    expect_text(a, c->check_ext, src->check_ext);
    EXPECT_EQ(val(c->script_ext_kind), 2);
    EXPECT_EQ(val(c->script_ext_len), 6u);
    expect_text(a, c->script_ext, src->script_ext);
    EXPECT_EQ(val(c->script_ext_rc), 1);
    expect_block(a, c->script_ext_code, c->script_ext_code_size, src->script_ext_code, src->script_ext_code_size);
    expect_block(a, c->script_ext_study, c->script_ext_study_size, src->script_ext_study,
                 src->script_ext_study_size);
    EXPECT_EQ(val(c->check_mail), -3);
    EXPECT_EQ(val(c->level), 7);
    EXPECT_EQ(val(c->group_id), 9u);

    typed_map *map = c->function_map;
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(a.inside(map));
    // Copied into a local first, since the comparison macros cannot bind a reference to a packed
    // field.
    const uint32_t entries = map->map.entry_count;
    EXPECT_EQ(entries, std::size(function_names));
    for (const char *f : function_names) {
        void *v = map_get_(tmap(map), f);
        ASSERT_NE(v, nullptr) << f;
        EXPECT_TRUE(a.inside(v));
        EXPECT_EQ(brp_load_u32(v), 1u);
    }
    // The lookups above check where the values live; this walk checks the keys, which are separate
    // addresses handed out by the map.
    map_cursor cur = map_iter_();
    while (const char *key = map_next_(tmap(map), &cur)) EXPECT_TRUE(a.inside(key));

    EXPECT_EQ(val(c->has_functions), 1);
    EXPECT_EQ(val(c->action), 2);
    EXPECT_EQ(val(c->check_block), 2);
    EXPECT_EQ(val(c->has_danger_files), 1);
    expect_set(a, c->danger_files, {"/tmp/x.php", "shell.php"});
    expect_set(a, c->fp.files, {"/a/first.php", "/b/second.php"});
    EXPECT_EQ(val(c->fp.count), 2);
    EXPECT_EQ(val(c->target), 13u);
    EXPECT_EQ(val(c->detection_char), 'q');
    expect_text(a, c->detection_string, src->detection_string);
    EXPECT_EQ(val(c->detection_string_len), 5u);
    EXPECT_EQ(val(c->detection_kind), 1);
    rule *next = c->next;
    EXPECT_EQ(next, nullptr);

    // Two slots: the first with copies of both rules in their order, the second none.
    rule **slots = c->fp.rules;
    ASSERT_NE(slots, nullptr);
    EXPECT_TRUE(a.inside(slots));
    rule *first = slot(slots, 0);
    // The source lists are compared in step with the copies, so src has to stay alive until the
    // end of the test.
    rule *src_first = slot(src->fp.rules, 0);
    expect_fp_copy(a, first, src_first);
    rule *second = first->next;
    expect_fp_copy(a, second, src_first->next);
    rule *after = second->next;
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(slot(slots, 1), nullptr);

    free_rule(src);
}

TEST(RuleRecordCopy, FunctionMapOnlyWhereTheRuleNeedsOne) {
    struct row {
        bool source_map;
        int is_fp;
        bool copy_map;
    };
    // The copy lacks a map only when the source has none and the rule is a false-positive one. A
    // normal rule without a map still gets an empty one, and a map present in the source is copied
    // whatever is_fp says.
    const row rows[] = {{false, 0, true}, {false, 1, false}, {true, 1, true}, {true, 0, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "source map " << r.source_map << ", is_fp " << r.is_fp);
        auto *src = static_cast<rule *>(calloc(1, sizeof(rule)));
        // A zeroed typed_map serves as a valid empty map, so the copy must report 0 entries in
        // this case too.
        if (r.source_map) src->function_map = static_cast<typed_map *>(calloc(1, sizeof(typed_map)));
        area_buf a(8192);
        rule *c = copy_rule(a.area(), src, r.is_fp);
        ASSERT_NE(c, nullptr);
        typed_map *map = c->function_map;
        EXPECT_EQ(map != nullptr, val(r.copy_map));
        if (map != nullptr) {
            EXPECT_TRUE(a.inside(map));
            const uint32_t entries = map->map.entry_count;
            EXPECT_EQ(entries, 0u);
        }
        free_rule(src);
    }
}

TEST(RuleRecordCopy, TooSmallAreaGivesNull) {
    // A false-positive rule stops before the private lists, so every size
    // that cannot hold all of it must answer null (never write past the area).
    rule *fp = heap_fp_rule("unzip\\s+-o");
    bool copied = false;
    // Grows the area one byte at a time, so each allocation inside the copy gets its turn to be
    // the one that fails. The loop ends at the first size that works, where the result is checked
    // in full.
    for (size_t size = BRP_MIN_AREA; size < 4096 && !copied; ++size) {
        area_buf a(size);
        rule *c = copy_rule(a.area(), fp, 1);
        if (c != nullptr) {
            copied = true;
            expect_fp_copy(a, c, fp);
        }
    }
    // Without this the loop could run up to 4096 on nulls alone and the test would still pass.
    EXPECT_TRUE(copied);
    free_rule(fp);

    rule *src = full_heap_rule();
    // These sizes must run out before the private lists are reached. From there on a lack of room
    // ends the process instead of returning null, as the death test below shows.
    for (size_t size : {size_t{200}, sizeof(rule) + 100, sizeof(rule) + 300}) {
        area_buf a(size);
        EXPECT_EQ(copy_rule(a.area(), src, 0), nullptr) << size;
    }
    free_rule(src);
}

// Exit status of copying `src` into a fresh area of `size` bytes, in a
// child: 0 copied, 1 null, 255 a message ended it.
int copy_status(const rule *src, size_t size) {
    // The copy may end its process, so it runs in a child and the parent only reads the exit
    // status. The child inherits src through fork and needs no setup of its own.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        // Silences the message on stderr, as the searches below run this many times with sizes
        // that fail.
        dup2(null_fd, 2);
        area_buf a(size);
        // _exit skips the exit handlers and does not flush stdio buffers inherited from the
        // parent, which would otherwise be printed twice.
        _exit(copy_rule(a.area(), src, 0) != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which differs from the three expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first size in [lo, hi) for which `ok` holds (it holds from there on).
template <typename F>
size_t first_size(size_t lo, size_t hi, F ok) {
    // Binary search that keeps the answer within [lo, hi]. With [10, 20) and a limit of 13 it
    // tries 15 (fits), 12 (does not), 14 and 13 (both fit) and returns 13. If no size passes, the
    // result is hi, so callers must know that a passing size exists. For the 65536-byte range this
    // means about 16 child processes instead of thousands.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (ok(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The smallest area that holds everything up to the private array (of 64
// slots, larger than any hole the map copy leaves) stops at the array; the
// largest area that still cannot hold the whole rule stops at the last
// private rule.
TEST(RuleRecordCopyDeathTest, PrivateListsThatDoNotFitEndTheProcess) {
    rule *src = full_heap_rule(64);
    constexpr size_t big = 1 << 16;
    // Confirms that the upper bound really works; otherwise the searches could return it without
    // having found anything.
    ASSERT_EQ(copy_status(src, big), 0);
    // Below this size the copy returns null; at this size it gets as far as the private array and
    // stops there. The second search can start here because smaller sizes are known not to copy.
    const size_t past_null = first_size(BRP_MIN_AREA, big, [&](size_t n) { return copy_status(src, n) != 1; });
    const size_t copied = first_size(past_null, big, [&](size_t n) { return copy_status(src, n) == 0; });
    // Ensures that copied - 1 is larger than past_null, so the two death tests use different sizes
    // and can reach different messages.
    ASSERT_LT(past_null + 1, copied);

    // The statement runs in a child process. If the copy returned, std::exit(0) would give status
    // 0 and fail the expected 255. The anchored pattern also demands that the message is the whole
    // stderr output.
    EXPECT_EXIT(
        {
            area_buf a(past_null);
            copy_rule(a.area(), src, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(255), "^\\[0007\\] Failed to create fp_rules private array for copy\n$");
    // One byte less than the smallest working size: the array fits, and the last rule copied into
    // it does not, hence the other message number.
    EXPECT_EXIT(
        {
            area_buf a(copied - 1);
            copy_rule(a.area(), src, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(255), "^\\[0008\\] Failed to create fp_rules private array for copy\n$");
    free_rule(src);
}

// Two passes copy two separately built heap rules into two areas of the same
// size: the bytes must be the same except for addresses into the own area,
// which must point at the same offset. A heap address or any other process
// memory stored into the area shows as a difference.
TEST(RuleRecordCopy, SameBytesInEveryPass) {
    constexpr size_t size = 1 << 15;
    area_buf a(size), b(size);
    // Both sources are alive at the same time, so their heap blocks have different addresses and a
    // leaked heap pointer cannot happen to be equal in both areas.
    rule *src_a = full_heap_rule();
    rule *src_b = full_heap_rule();
    rule *ca = copy_rule(a.area(), src_a, 0);
    rule *cb = copy_rule(b.area(), src_b, 0);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(ca) - a.buf.data(), reinterpret_cast<unsigned char *>(cb) - b.buf.data());

    // True if the 8 bytes at this offset are an address into the own area on both sides with the
    // same distance from the base, for example base_a + 288 and base_b + 288.
    auto in_area_word = [&](size_t off) {
        const uint64_t base_a = reinterpret_cast<uintptr_t>(a.buf.data());
        const uint64_t base_b = reinterpret_cast<uintptr_t>(b.buf.data());
        const uint64_t wa = brp_load_u64(a.buf.data() + off);
        const uint64_t wb = brp_load_u64(b.buf.data() + off);
        return wa >= base_a && wa < base_a + size && wb >= base_b && wb < base_b + size && wa - base_a == wb - base_b;
    };
    size_t pointer_words = 0;
    for (size_t i = 0; i < size;) {
        if (a.buf[i] == b.buf[i]) {
            ++i;
            continue;
        }
        bool explained = false;
        // Two addresses often share some of their bytes, so the first difference may lie in the
        // middle of a word, and packed fields give no alignment to go by. Each start that covers
        // byte i is tried: for i = 100 these are 93 to 100. The condition on i keeps the unsigned
        // subtraction from wrapping near the start.
        for (size_t off = i >= 7 ? i - 7 : 0; off <= i && off + 8 <= size; ++off) {
            if (in_area_word(off)) {
                explained = true;
                ++pointer_words;
                // Continues after the whole word, so its remaining bytes are not examined again or
                // counted as another pointer.
                i = off + 8;
                break;
            }
        }
        ASSERT_TRUE(explained) << "byte " << i << " differs and is not part of an address into the area";
    }
    // Guards against a pass that proves nothing, such as two areas left almost empty: a full rule
    // has to contribute more than 20 differing addresses.
    EXPECT_GT(pointer_words, 20u);
    free_rule(src_a);
    free_rule(src_b);
}

}  // namespace
