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
}

}  // namespace
