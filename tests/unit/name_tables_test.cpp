// Unit tests of the name-table makers ("preffix", "danger", "groups",
// "writeloggers", "signs"): what fill mode stores in an area, what check mode
// reports against a restored table, and their failure messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "name_tables.h"
#include "records.h"
#include "test_util.h"

namespace {

// Feeds small YAML texts to the table makers and compares what they leave in a global data record
// with the expected contents. A test writes its text with rules(), hands the returned path to a
// maker together with a map or the signs slot of the record, and reads the result back through
// texts(), numbers() or signs(). The order of makers matters: make_danger only alters entries that
// make_transformators has already stored. Cases that end the process run in a child and are judged
// by exit status and stderr.
constexpr int fill = 0;
constexpr int check = 1;

// The packed `signs` field, addressed without a cast to an aligned type.
unsigned char *signs_slot(global_data *d) { return reinterpret_cast<unsigned char *>(d) + offsetof(global_data, signs); }

// An area holding one zero-filled global data record, and a rules.yaml in a
// scratch directory.
class NameTables : public ::testing::Test {
protected:
    static constexpr size_t area_size = 1 << 20;
    std::vector<unsigned char> buf = std::vector<unsigned char>(area_size);
    // Points into buf, so buf must stay declared before it: members are initialised in declaration
    // order. The path below depends on dir in the same way.
    brp_area *area = buf.data();
    global_data *g = nullptr;
    testutil::scratch_dir dir;
    std::string path = dir.file("rules.yaml");

    void SetUp() override {
        // The area has to be initialised before anything is allocated from it, the record on the
        // next line included.
        ASSERT_EQ(brp_malloc_init2(area, area_size), 0);
        g = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
        ASSERT_NE(g, nullptr);
    }
    // Every call overwrites the same file, so a maker must be done with one text before the next
    // is written. The returned pointer belongs to path and stays good for the whole test.
    const char *rules(const std::string &text) {
        testutil::write_file(path, text);
        return path.c_str();
    }
    // Every key of a map with its value read as text.
    static std::map<std::string, std::string> texts(typed_map *t) {
        // Sorted by key, so a comparison with a literal does not depend on the order in which the
        // cursor yields the entries.
        std::map<std::string, std::string> out;
        map_cursor cur = map_iter_();
        while (const char *k = map_next_(tmap(t), &cur)) out[k] = static_cast<const char *>(map_get_(tmap(t), k));
        return out;
    }
    // For maps whose values are 32-bit numbers, as in "writeloggers"; texts() would take those
    // bytes for a string.
    static std::map<std::string, uint32_t> numbers(typed_map *t) {
        std::map<std::string, uint32_t> out;
        map_cursor cur = map_iter_();
        while (const char *k = map_next_(tmap(t), &cur)) out[k] = brp_load_u32(map_get_(tmap(t), k));
        return out;
    }
    // The slot is loaded as unsigned and converted, so a stored -42 compares as -42.
    int64_t signs() const { return static_cast<int64_t>(brp_load_u64(signs_slot(g))); }
};

TEST_F(NameTables, TransformatorsGiveEachFunctionTheLetterOfItsFirstListing) {
    const char *p = rules(
        "signs: 5\n"
        "danger:\n"
        "  - x: [eval]\n"
        "preffix:\n"
        "  - e: [system, exec]\n"
        "  - f: [fopen, system]\n"
        "  - url: [include]\n"
        "other: [stray]\n");
    EXPECT_EQ(make_transformators(p, &g->func_dict, area, fill), 0);
    // A value is the listing key followed by "s0", so "url" gives "urls0". "system" is listed
    // under e and then f, and keeps "es0". Comparing the whole map also shows that "eval" and
    // "stray", from other sections, were not entered.
    const std::map<std::string, std::string> want{
        {"system", "es0"}, {"exec", "es0"}, {"fopen", "fs0"}, {"include", "urls0"}};
    EXPECT_EQ(texts(&g->func_dict), want);
    // Entered with the terminating zero.
    EXPECT_EQ(std::memcmp(map_get_(tmap(&g->func_dict), "system"), "es0", 4), 0);
}

// The dashes stand in the column of the section key, so the sequence has no block end of its own.
// The first one met closes the mapping "a: [one]" and ends the section there, which leaves out
// "two" and, in the same way, "mysql".
TEST_F(NameTables, IndentlessSequenceIsReadUpToTheEndOfItsFirstEntry) {
    const char *p = rules(
        "preffix:\n"
        "- a: [one]\n"
        "- b: [two]\n"
        "groups:\n"
        "- web: [nginx]\n"
        "- db: [mysql]\n");
    make_transformators(p, &g->func_dict, area, fill);
    make_groups(p, &g->groups_map, area, fill);
    EXPECT_EQ(texts(&g->func_dict), (std::map<std::string, std::string>{{"one", "as0"}}));
    EXPECT_EQ(texts(&g->groups_map), (std::map<std::string, std::string>{{"nginx", "web"}}));
}

TEST_F(NameTables, KeysLongerThanTheBufferAreCutAt4095Characters) {
    // Keys this long are written as explicit keys: a plain key stops at 1024 characters.
    const std::string key(5000, 'k');
    const char *p = rules("preffix:\n  - ? " + key + "\n    : [f]\ngroups:\n  - ? " + key + "\n    : [n]\n");
    make_transformators(p, &g->func_dict, area, fill);
    make_groups(p, &g->groups_map, area, fill);
    // The cut applies to the key alone: "s0" is added after it, so this value has 4097 characters
    // while the group value has 4095.
    EXPECT_EQ(texts(&g->func_dict)["f"], key.substr(0, 4095) + "s0");
    EXPECT_EQ(texts(&g->groups_map)["n"], key.substr(0, 4095));
}

TEST_F(NameTables, DangerMarksListedFunctionsAndEntersNothingElse) {
    const char *p = rules(
        "preffix:\n"
        "  - e: [system, exec]\n"
        "  - url: [include]\n"
        "danger:\n"
        "  - e: [system, eval]\n"
        "  - u: [include]\n");
    make_transformators(p, &g->func_dict, area, fill);
    EXPECT_EQ(make_danger(p, &g->func_dict, area, fill), 0);
    // The mark overwrites the second character whatever the key length: "es0" becomes "ed0" and
    // "urls0" becomes "udls0". The key used under "danger" plays no part, as "include" is listed
    // under u there and under url in "preffix".
    const std::map<std::string, std::string> want{{"system", "ed0"}, {"exec", "es0"}, {"include", "udls0"}};
    EXPECT_EQ(texts(&g->func_dict), want);  // "eval" is not in "preffix": not entered
}

TEST_F(NameTables, GroupsMapEachNameToTheKeyItIsFirstListedUnder) {
    const char *p = rules(
        "groups:\n"
        "  - web: [nginx, apache]\n"
        "  - db: [mysql, nginx]\n"
        "writeloggers:\n"
        "  - fwrite\n");
    EXPECT_EQ(make_groups(p, &g->groups_map, area, fill), 0);
    // Here the value is the bare key, without a suffix. "nginx" stays with "web" although "db"
    // lists it again, and "fwrite" from the following section is not entered.
    const std::map<std::string, std::string> want{{"nginx", "web"}, {"apache", "web"}, {"mysql", "db"}};
    EXPECT_EQ(texts(&g->groups_map), want);
}

// A block sequence ends the section with its own end; a flow sequence leaves
// it on until the next block end, here the end of the enclosing mapping.
TEST_F(NameTables, WriteloggersSectionEndsAtTheFirstBlockEnd) {
    struct row {
        const char *text;
        std::map<std::string, uint32_t> want;
    };
    // In the second row "error_log" is taken as a value while its key "extra" is not, and "syslog"
    // comes after the block end. The third row shows that a repeated name gives one entry with the
    // value 1, not a count.
    const row rows[] = {
        {"writeloggers:\n  - fwrite\n  - fputs\nextra: error_log\n", {{"fwrite", 1}, {"fputs", 1}}},
        {"top:\n  writeloggers: [fwrite, fputs]\n  extra: error_log\nafter: syslog\n",
         {{"fwrite", 1}, {"fputs", 1}, {"error_log", 1}}},
        {"writeloggers:\n  - fwrite\n  - fwrite\n", {{"fwrite", 1}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // A new empty map for each row keeps the names of earlier rows out of the comparison,
        // although the area is shared.
        typed_map t{};
        EXPECT_EQ(make_writeloggers(rules(r.text), &t, area, fill), 0);
        EXPECT_EQ(numbers(&t), r.want);
        EXPECT_EQ(brp_load_u32(reinterpret_cast<unsigned char *>(&t) + offsetof(typed_map, staged)), 1u);
    }
}

TEST_F(NameTables, SignsTakesTheFirstValueAndStopsReading) {
    struct row {
        const char *text;
        int64_t want;
    };
    // The prefix selects the base: 0x10 is read as hexadecimal 16 and 010 as octal 8.
    const row rows[] = {
        {"signs: 0x10\n", 16},
        {"signs: 010\n", 8},
        {"signs: -42\n", -42},
        {"signs: [7, 8]\n", 7},
        {"preffix:\n  - a: [x]\n", 99},  // no "signs" key: the slot is left as it was
        {"signs: 3\nother: 4\n", 3},  // the section is still on at 4, but the walk has ended
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // A nonzero start value tells a slot that was left alone from one that was set to 0, and
        // it clears the result of the row before.
        brp_store_u64(signs_slot(g), 99);
        EXPECT_EQ(make_signs(rules(r.text), signs_slot(g), area, fill), 0);
        EXPECT_EQ(signs(), r.want);
    }
}

// The walk ends at the value, before the malformed rest of the file (run in
// a child, since reading on would end the process).
TEST_F(NameTables, SignsStopsReadingAtItsValue) {
    const char *p = rules("signs: 3\nrest: ]\n");
    // What the maker stores exists only in the child, so signs() has to be tested there; the
    // outcome comes back as exit status 0 or 1.
    EXPECT_EXIT(
        {
            const int rc = make_signs(p, signs_slot(g), area, fill);
            exit(rc == 0 && signs() == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(NameTables, SignsThatIsNotANumberStopsTheBuild) {
    const char *p = rules("signs: abc\n");
    // The errno value and its text are matched loosely, while the anchors demand that this message
    // is all that reaches stderr.
    EXPECT_EXIT(make_signs(p, signs_slot(g), area, fill), testing::ExitedWithCode(255),
                "^\\[0200\\] Can't convert a abc signed long \\(Errno:[0-9]+, [^)]*\\)\n$");
}

// Check mode against a storage built from `base`: the first disagreement
// answers 1, and the check writes no entry.
TEST_F(NameTables, CheckModeReportsTheFirstDisagreement) {
    const std::string base =
        "signs: 77\n"
        "preffix:\n"
        "  - e: [system, exec]\n"
        "  - f: [fopen]\n"
        "danger:\n"
        "  - e: [system]\n"
        "groups:\n"
        "  - web: [nginx]\n"
        "writeloggers:\n"
        "  - fwrite\n";
    using maker = std::function<int(const char *, global_data *, brp_area *)>;
    // These wrappers give the makers one common signature, so that a row can name any of them:
    // each fixes the mode to check and picks the part of the record its maker works on.
    const maker transformators = [](const char *p, global_data *d, brp_area *a) {
        return make_transformators(p, &d->func_dict, a, check);
    };
    const maker danger = [](const char *p, global_data *d, brp_area *a) { return make_danger(p, &d->func_dict, a, check); };
    const maker groups = [](const char *p, global_data *d, brp_area *a) { return make_groups(p, &d->groups_map, a, check); };
    const maker writeloggers = [](const char *p, global_data *d, brp_area *a) {
        return make_writeloggers(p, &d->writeloggers, a, check);
    };
    const maker signs_check = [](const char *p, global_data *d, brp_area *a) { return make_signs(p, signs_slot(d), a, check); };
    struct row {
        const char *what;
        std::string build;  // source of the storage
        std::string source; // source checked against it
        const maker *check;
        int want;
    };
    // Built from this, "system" is stored as "es0" without the mark, which the danger check has to
    // report.
    const std::string no_danger = "preffix:\n  - e: [system, exec]\n  - f: [fopen]\n";
    // In the first row "system" is stored as "ed0" because base also lists it under "danger", and
    // the "preffix" check must still agree. Listing "fopen" under g disagrees with the stored
    // "fs0". A name missing from the storage is accepted for "preffix" and "danger", but answers 1
    // for "writeloggers".
    const row rows[] = {
        {"preffix agrees", base, base, &transformators, 0},
        {"preffix letter differs", base, "preffix:\n  - e: [system]\n  - g: [fopen]\n", &transformators, 1},
        {"preffix function missing from storage", base, "preffix:\n  - e: [system, passthru]\n", &transformators, 0},
        {"danger agrees", base, base, &danger, 0},
        {"danger mark missing", no_danger, "danger:\n  - e: [system]\n", &danger, 1},
        {"danger name not in preffix", base, "danger:\n  - e: [system, eval]\n", &danger, 0},
        {"groups agree", base, base, &groups, 0},
        {"group key differs", base, "groups:\n  - db: [nginx]\n", &groups, 1},
        {"writeloggers agree", base, base, &writeloggers, 0},
        {"writelogger absent", base, "writeloggers:\n  - fwrite\n  - fputs\n", &writeloggers, 1},
        {"signs equal", base, base, &signs_check, 0},
        {"signs differ", base, "signs: 78\n", &signs_check, 1},
        {"no signs key", base, "preffix:\n  - e: [system]\n", &signs_check, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row builds its storage in an area of its own, so entries of one build cannot affect
        // the check of the next.
        std::vector<unsigned char> b(area_size);
        ASSERT_EQ(brp_malloc_init2(b.data(), area_size), 0);
        auto *d = static_cast<global_data *>(brp_calloc(b.data(), 1, GLOBAL_DATA_SIZE));
        const char *p = rules(r.build);
        make_transformators(p, &d->func_dict, b.data(), fill);
        make_danger(p, &d->func_dict, b.data(), fill);
        make_groups(p, &d->groups_map, b.data(), fill);
        make_writeloggers(p, &d->writeloggers, b.data(), fill);
        make_signs(p, signs_slot(d), b.data(), fill);
        // The helpers copy keys and values into standard containers, so this snapshot does not
        // change if the check writes to the area.
        const auto before = std::make_tuple(texts(&d->func_dict), texts(&d->groups_map), numbers(&d->writeloggers),
                                            brp_load_u64(signs_slot(d)));
        // This replaces the file that p names, so all the fill calls have to come before it.
        EXPECT_EQ((*r.check)(rules(r.source), d, b.data()), r.want);
        EXPECT_EQ(std::make_tuple(texts(&d->func_dict), texts(&d->groups_map), numbers(&d->writeloggers),
                                  brp_load_u64(signs_slot(d))),
                  before);
    }
}

// Each maker has its own code for the same failure, so the message tells which one stopped. Groups
// and signs are run in check mode and the others in fill mode.
TEST_F(NameTables, MissingFileStopsEveryMakerWithItsOwnMessage) {
    const std::string missing = dir.file("absent.yaml");
    const char *p = missing.c_str();
    EXPECT_EXIT(make_transformators(p, &g->func_dict, area, fill), testing::ExitedWithCode(255),
                "^\\[0085\\] Failed to open file!\n$");
    EXPECT_EXIT(make_danger(p, &g->func_dict, area, fill), testing::ExitedWithCode(255),
                "^\\[0115\\] Failed to open file!\n$");
    EXPECT_EXIT(make_groups(p, &g->groups_map, area, check), testing::ExitedWithCode(255),
                "^\\[0112\\] Failed to open file!\n$");
    EXPECT_EXIT(make_writeloggers(p, &g->writeloggers, area, fill), testing::ExitedWithCode(255),
                "^\\[0117\\] Failed to open file!\n$");
    EXPECT_EXIT(make_signs(p, signs_slot(g), area, check), testing::ExitedWithCode(255),
                "^\\[0181\\] Failed to open file!\n$");
}

}  // namespace
