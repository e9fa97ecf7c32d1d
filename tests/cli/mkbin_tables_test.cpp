// The tables of a compiled storage, read back at their offsets from a ".rules"
// built by make-storage from a package with every source: function map with
// letters, danger marks and params flags, black URLs, RCE chain, exclude set,
// groups, writeloggers, signs, old-format tables and the environment table.
// Packed fields are passed to the checks as values (unary plus), never bound
// to references, since they may sit at any address.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brp_map.h"
#include "dumper.h"
#include "env_crc.h"
#include "records.h"
#include "rev_ordered_set.h"
#include "test_util.h"

namespace {

using testutil::copy_dir_files;
using testutil::fixture;
using testutil::run_make_storage;
using testutil::scratch_dir;

struct compiled {
    scratch_dir dir;
    void *area = nullptr;
    global_data *g = nullptr;
    explicit compiled(const std::string &package) {
        copy_dir_files(package, dir.path());
        auto r = run_make_storage({"mkbin"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        area = brp_restore_dump(dir.file(".rules").c_str(), dump_key);
        if (area) g = static_cast<global_data *>(brp_get_pointer_with_number(area, 0));
    }
    ~compiled() { free(area); }
};

std::map<std::string, std::string> text_map(typed_map *m) {
    std::map<std::string, std::string> out;
    map_cursor c = map_iter_();
    while (const char *k = map_next_(&m->map, &c)) out[k] = static_cast<const char *>(map_value_(&c));
    return out;
}

std::map<std::string, int32_t> int_map(typed_map *m) {
    std::map<std::string, int32_t> out;
    map_cursor c = map_iter_();
    while (const char *k = map_next_(&m->map, &c)) out[k] = static_cast<int32_t>(brp_load_u32(map_value_(&c)));
    return out;
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(CliMkbinTables, FullPackageIsStoredAsItsSourcesSay) {
    compiled c(fixture("packages/full"));
    ASSERT_NE(c.g, nullptr);
    global_data *g = c.g;

    // Letters from "preffix" (first listing wins), 'd' from "danger", the
    // params flag '0' + mask (system: 4 + 8, fopen: 1 + 2).
    const std::map<std::string, std::string> functions = {
        {"system", "ed<"}, {"exec", "es0"},  {"passthru", "es0"}, {"include", "is0"},
        {"require", "is0"}, {"fopen", "fs3"}, {"fwrite", "fs0"},   {"eval", "xd0"},
    };
    EXPECT_EQ(text_map(&g->func_dict), functions);

    EXPECT_EQ(int_map(&g->black_urls),
              (std::map<std::string, int32_t>{{"evil.example", 1}, {"spaced.example", 1}, {"#hash.example", 1}}));

    // RCE chain in file order; the blank first line makes no record.
    struct expect_rce {
        const char *pattern;
        int log, rc;
    };
    const expect_rce chain[] = {{"wget\\s+http", 1, 1}, {"curl -o", 0, 1}, {"(unclosed", 0, -1}};
    rce_pattern *r = g->rce_patterns;
    for (const expect_rce &e : chain) {
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->pattern, e.pattern);
        EXPECT_EQ(+r->log, e.log);
        EXPECT_EQ(+r->rc, e.rc);
        if (e.rc == 1) {
            ASSERT_NE(+r->code, nullptr);
            // The stored compiled form is usable by the same library.
            int ovector[30];
            const char *subject = e.log ? "wget  http://x" : "curl -o /tmp/x";
            EXPECT_GE(pcre_exec(reinterpret_cast<const pcre *>(r->code), nullptr, subject,
                                static_cast<int>(strlen(subject)), 0, 0, ovector, 30),
                      0);
        } else {
            EXPECT_EQ(+r->code, nullptr);
            EXPECT_EQ(+r->study, nullptr);
        }
        r = r->next;
    }
    EXPECT_EQ(r, nullptr);

    // Exclude list after the suffix reduction: "index.php" replaced both
    // longer names; "nodot" came after the first entry and was dropped.
    const rev_ordered_set &ex = g->exclude_files;
    ASSERT_EQ(+ex.count, 2u);
    EXPECT_EQ(+ex.capacity, 2u);
    EXPECT_EQ(+ex.area, c.area);
    EXPECT_STREQ(vorq_rev_ordered_item(&ex, 0), "cni.gifnoc/ppa/vrs/");
    EXPECT_STREQ(vorq_rev_ordered_item(&ex, 1), "php.xedni");

    EXPECT_EQ(text_map(&g->groups_map),
              (std::map<std::string, std::string>{{"system", "exec"}, {"exec", "exec"}, {"fopen", "file"}}));
    EXPECT_EQ(int_map(&g->writeloggers), (std::map<std::string, int32_t>{{"error_log", 1}, {"syslog", 1}}));
    int64_t signs;
    std::memcpy(&signs, reinterpret_cast<unsigned char *>(g) + offsetof(global_data, signs), 8);
    EXPECT_EQ(signs, 31);

    // Old format: the built-in numbers; the letter table leads each letter to
    // the first function with that letter in the function map's order.
    std::map<std::string, int32_t> old = int_map(&g->old_format_map);
    EXPECT_EQ(old.size(), 57u);
    EXPECT_EQ(old["exec"], 50);
    EXPECT_EQ(old["mail"], 53);
    EXPECT_EQ(old["NoCommand"], 255);
    std::map<std::string, std::string> first_of_letter;
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(&g->func_dict.map, &cur)) {
        std::string letter(1, static_cast<const char *>(map_value_(&cur))[0]);
        first_of_letter.emplace(letter, k);
    }
    EXPECT_EQ(text_map(&g->old_convert_map), first_of_letter);

    // Environment table: each name at the slot of its checksum.
    int names = 0;
    for (int i = 0; i < ENV_TABLE_SLOTS; ++i) {
        const char *name = static_cast<const char *>(
            brp_load_ptr(reinterpret_cast<unsigned char *>(g) + offsetof(global_data, env_table) + 8 * i));
        if (name == nullptr) continue;
        ++names;
        EXPECT_EQ(vorq_env_gencrc(name), i) << name;
    }
    EXPECT_EQ(names, 21);

    // Slots nobody fills at build time.
    EXPECT_TRUE(all_zero(g->reserved, sizeof g->reserved));
    EXPECT_TRUE(all_zero(&g->rules_whitelist_map, sizeof g->rules_whitelist_map));
}

// The detection texts of a chain of false-positive rules, in chain order.
std::vector<std::string> chain_of(rule *r) {
    std::vector<std::string> out;
    for (; r != nullptr; r = r->next) out.emplace_back(r->detection ? r->detection : "(none)");
    return out;
}

rule *fp_slot(const fp_rule_list &l, int i) {
    return static_cast<rule *>(brp_load_ptr(reinterpret_cast<const unsigned char *>(l.rules) + 8 * i));
}

std::vector<std::string> set_items(const rev_ordered_set &s) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < s.count; ++i) out.emplace_back(vorq_rev_ordered_item(&s, i));
    return out;
}

using strings = std::vector<std::string>;

TEST(CliMkbinTables, RulesGroupsAndFalsePositiveListsAreStoredInOrder) {
    compiled c(fixture("packages/rules"));
    ASSERT_NE(c.g, nullptr);
    global_data *g = c.g;

    // Rules in file order.
    std::vector<rule *> rules;
    for (rule *r = g->detectors; r != nullptr; r = r->next) rules.push_back(r);
    ASSERT_EQ(rules.size(), 3u);
    rule *r1 = rules[0], *r2 = rules[1], *r3 = rules[2];
    EXPECT_EQ(+r1->id, 1u);
    EXPECT_EQ(+r2->id, 2u);
    EXPECT_EQ(+r3->id, 3u);

    // A regular expression, anchored, compiled; functions; its own
    // false-positive list: both items name /site/b.php, the later item first.
    EXPECT_STREQ(r1->description, "regex rule");
    EXPECT_STREQ(r1->detection, "^wget\\s");
    EXPECT_EQ(+r1->detection_kind, 0);
    EXPECT_EQ(+r1->detection_rc, 1);
    EXPECT_NE(+r1->detection_code, nullptr);
    EXPECT_EQ(int_map(r1->function_map), (std::map<std::string, int32_t>{{"system", 1}, {"exec", 1}}));
    EXPECT_EQ(+r1->has_functions, 1);
    EXPECT_EQ(+r1->action, 1);
    EXPECT_EQ(+r1->level, 5);
    EXPECT_EQ(+r1->group_id, 10u);
    EXPECT_EQ(+r1->fp.count, 2);
    EXPECT_EQ(set_items(r1->fp.files), strings{"php.b/etis/"});
    EXPECT_EQ(chain_of(fp_slot(r1->fp, 0)), (strings{"three\\d", "one\\d"}));
    EXPECT_EQ(fp_slot(r1->fp, 1), nullptr);

    // A literal prefix with a plain secondary test and danger files reduced
    // by their endings ("/x/c99.php" ends with "c99.php").
    EXPECT_EQ(+r2->detection_kind, 1);
    EXPECT_EQ(std::string(r2->detection_string, r2->detection_string_len), "/bin/sh");
    EXPECT_EQ(+r2->detection, nullptr);
    EXPECT_EQ(+r2->check_buf.kind, 1);
    EXPECT_EQ(std::string(r2->check_buf.text, r2->check_buf.len), "-c");
    EXPECT_EQ(+r2->check_buf.rc, 0);
    EXPECT_EQ(+r2->action, 2);
    EXPECT_EQ(+r2->has_danger_files, 1);
    EXPECT_EQ(set_items(r2->danger_files), (strings{"php.75r", "php.99c"}));
    EXPECT_EQ(+r2->function_map->map.entry_count, 0u);

    // A first-character detection with a compiled secondary test.
    EXPECT_EQ(+r3->detection_kind, 2);
    EXPECT_EQ(r3->detection_char, ';');
    EXPECT_EQ(+r3->file_op_name.kind, 2);
    EXPECT_EQ(+r3->file_op_name.rc, 1);
    EXPECT_STREQ(r3->file_op_name.text, "\\.php$");
    EXPECT_EQ(+r3->action, 0);
    EXPECT_EQ(+r3->target, 2u | 8u);

    // Groups in file order; a rule joins every group carrying its id, and
    // members keep the rules' order.
    struct expect_group {
        uint32_t id;
        const char *name;
        uint32_t app;
        int enabled;
        std::vector<uint64_t> members;
    };
    const expect_group groups[] = {
        {10, "first", 2, 1, {1, 3}}, {20, "second", 0, 0, {2}}, {10, "first again", 0, 1, {1, 3}}};
    rules_group *grp = g->group_detectors;
    for (const expect_group &e : groups) {
        ASSERT_NE(grp, nullptr);
        EXPECT_EQ(+grp->group_id, e.id);
        EXPECT_STREQ(grp->group_name, e.name);
        EXPECT_EQ(+grp->app_name_id, e.app);
        EXPECT_EQ(+grp->enabled, e.enabled);
        std::vector<uint64_t> ids;
        for (struct group_member *m = grp->members; m != nullptr; m = m->next) ids.push_back(+m->rule->id);
        EXPECT_EQ(ids, e.members) << e.name;
        grp = grp->next;
    }
    EXPECT_EQ(grp, nullptr);

    // The global list: one slot per record, the names in the set's order,
    // each chain with the record written last first.
    const fp_rule_list &fp = g->fp_list;
    EXPECT_EQ(+fp.count, 3);
    EXPECT_EQ(+fp.files.capacity, 3u);
    EXPECT_EQ(set_items(fp.files), (strings{"php.a/etis/", "php.b/etis/"}));
    EXPECT_EQ(chain_of(fp_slot(fp, 0)), strings{"two\\d"});
    EXPECT_EQ(chain_of(fp_slot(fp, 1)), (strings{"three\\d", "one\\d"}));
    EXPECT_EQ(fp_slot(fp, 2), nullptr);
}

TEST(CliMkbinTables, OnlyRulesYamlGivesEmptyListSlots) {
    compiled c(fixture("packages/minimal"));
    ASSERT_NE(c.g, nullptr);
    EXPECT_EQ(+c.g->rce_patterns, nullptr);
    EXPECT_TRUE(all_zero(&c.g->black_urls, sizeof c.g->black_urls));
    EXPECT_TRUE(all_zero(&c.g->exclude_files, sizeof c.g->exclude_files));
    for (const auto &[name, descriptor] : text_map(&c.g->func_dict)) EXPECT_EQ(descriptor[2], '0') << name;
}

TEST(CliMkbinTables, ExamplePackageCompiles) {
    compiled c(std::string(SOURCE_ROOT) + "/examples");
    ASSERT_NE(c.g, nullptr);
    EXPECT_GT(+c.g->func_dict.map.entry_count, 30u);
    EXPECT_NE(+c.g->rce_patterns, nullptr);
    EXPECT_GT(+c.g->exclude_files.count, 0u);
    int rules = 0;
    for (rule *r = c.g->detectors; r != nullptr; r = r->next) ++rules;
    EXPECT_GE(rules, 20);
    EXPECT_NE(+c.g->group_detectors, nullptr);
    EXPECT_GT(+c.g->fp_list.count, 0);
}

}  // namespace
