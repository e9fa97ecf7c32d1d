// False-positive lists: the global list built from "fp_rules" (file names,
// chains of compiled rules, newest first), the raw list of every walk, and
// the check of a restored list against the section and its samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "fp_lists.h"
#include "records.h"
#include "rev_ordered_set.h"
#include "test_util.h"

namespace {

// Packed fields are read as values before they are compared (the macros
// take references).
template <typename T>
T val(T x) {
    return x;
}

// The entries and their two strings come from the C heap, not from the area, so they are released
// with free. A record without a file name has a null string here, which free accepts.
void clear_raw_list() {
    while (fp_raw *e = fp_raw_head) {
        // The head moves on before the entry is freed, since its next pointer cannot be read
        // afterwards.
        fp_raw_head = e->next;
        free(e->filename);
        free(e->detection);
        free(e);
    }
    // The loop leaves the head null but the tail would still point at a freed entry.
    fp_raw_tail = nullptr;
}

// Collects the entries in list order. The pointers still belong to the list and dangle once
// clear_raw_list has run.
std::vector<fp_raw *> raw_entries() {
    std::vector<fp_raw *> out;
    for (fp_raw *e = fp_raw_head; e != nullptr; e = e->next) out.push_back(e);
    return out;
}

// Every test starts and ends with an empty raw list.
class FpList : public testing::Test {
protected:
    // The list is global to the process, so entries left by an earlier test would spoil the
    // counts. The buffer starts zeroed and is set up as the area that receives rules, compiled
    // code and the name set.
    FpList() : buf(1 << 20) {
        clear_raw_list();
        EXPECT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    }
    ~FpList() override { clear_raw_list(); }

    // Each call uses the same path, so a second write replaces the first file. A test that checks
    // a list against other content must build the list before writing that content.
    std::string write(const std::string &yaml) {
        const std::string path = dir.file("rules.yaml");
        testutil::write_file(path, yaml);
        return path;
    }
    // The range is half open: the address just past the last byte counts as outside.
    bool inside(const void *p) const {
        auto *c = static_cast<const unsigned char *>(p);
        return c >= buf.data() && c < buf.data() + buf.size();
    }
    // The index found in the name set also selects the slot of that file's chain in list.rules.
    // Callers test it for a negative result before using it.
    int index_of(const char *name) {
        return vorq_rev_ordered_find(&list.files, name, static_cast<uint32_t>(strlen(name)));
    }
    // The pointer is loaded from a byte address because data in the area need not be aligned. The
    // index is not checked, so it must lie within the array.
    rule *slot(int i) {
        rule **rules = list.rules;
        return static_cast<rule *>(brp_load_ptr(reinterpret_cast<unsigned char *>(rules) + i * sizeof(rule *)));
    }
    std::vector<std::string> chain(int i) {
        std::vector<std::string> out;
        for (rule *r = slot(i); r != nullptr; r = r->next) {
            // The packed field is copied to a local first because emplace_back takes its argument
            // by reference.
            const char *detection = r->detection;
            out.emplace_back(detection);
        }
        return out;
    }

    testutil::scratch_dir dir;
    std::vector<unsigned char> buf;
    // Holds pointers into buf, so it must be reset whenever the area is set up again.
    fp_rule_list list{};
};

// The fields must be indented deeper than the "fp_rule" key, six spaces here, and end with a line
// feed so that records can be joined.
std::string record(const std::string &fields) { return "  - fp_rule:\n" + fields; }

// The samples agree with their expressions, so this text also passes the check of mode 1: 'a*$'
// matches "aaa" but fails on "b", where zero letters are not followed by the end. The closing
// "rules" section must not add to the count of three.
const std::string three_same_file =
    "fp_rules:\n" +
    record("      filename: /inc/upgrade.php\n      fp_id: 1\n      detection: 'wget\\s+-q'\n"
           "      check_right: wget -q http://x\n      check_wrong: curl http://x\n") +
    record("      filename: /inc/upgrade.php\n      fp_id: 2\n      detection: 'unzip\\s+-o'\n"
           "      check_right: unzip -o a.zip\n      check_wrong: unzip a.zip\n") +
    record("      fp_id: 3\n      filename: /inc/upgrade.php\n      detection: 'a*$'\n"
           "      check_right: aaa\n      check_wrong: b\n") +
    "rules:\n  - rule:\n      id: 1\n";

TEST_F(FpList, NoSectionGivesAnEmptyList) {
    const std::string path = write("signs: 5\nwriteloggers:\n  - fwrite\nrules:\n  - rule:\n      id: 1\n");
    // A missing section is an empty list and not an error, unlike a missing file, which ends the
    // process.
    EXPECT_EQ(make_fp_list_count(path.c_str()), 0);
    EXPECT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);
    EXPECT_EQ(val(list.count), 0);
    const uint32_t files = list.files.count;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(fp_raw_head, nullptr);
    EXPECT_EQ(fp_raw_tail, nullptr);
}

TEST_F(FpList, RecordsOfOneFileChainNewestFirst) {
    const std::string path = write(three_same_file);
    EXPECT_EQ(make_fp_list_count(path.c_str()), 3);
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);

    EXPECT_EQ(val(list.count), 3);
    const uint32_t files = list.files.count;
    EXPECT_EQ(files, 1u);  // "fp_id" after "filename" is no second file name
    ASSERT_EQ(index_of("/inc/upgrade.php"), 0);
    // Each new rule goes to the front of its chain, so the third record is met first.
    EXPECT_EQ(chain(0), (std::vector<std::string>{"a*$", "unzip\\s+-o", "wget\\s+-q"}));
    // Slots follow file names, not records: three records share index 0 and the other two slots
    // stay null.
    EXPECT_EQ(slot(1), nullptr);
    EXPECT_EQ(slot(2), nullptr);

    for (rule *r = slot(0); r != nullptr; r = r->next) {
        SCOPED_TRACE(val(r->detection));
        EXPECT_TRUE(inside(r));
        EXPECT_TRUE(inside(r->detection));
        EXPECT_EQ(val(r->detection_rc), 1);
        unsigned char *code = r->detection_code;
        ASSERT_NE(code, nullptr);
        EXPECT_TRUE(inside(code));
        EXPECT_GT(val(r->detection_code_size), 0u);
        // The rest of the record stays zero.
        EXPECT_EQ(val(r->description), nullptr);
        EXPECT_EQ(val(r->function_map), nullptr);
        EXPECT_EQ(val(r->id), 0u);
        EXPECT_EQ(val(r->detection_kind), 0);
    }
    // "a*$" has nothing to study; the others have a study block of flags only.
    rule *unstudied = slot(0);
    EXPECT_EQ(val(unstudied->detection_study), nullptr);
    EXPECT_EQ(val(unstudied->detection_study_size), 0u);
    rule *studied = unstudied->next;
    const unsigned char *study = studied->detection_study;
    ASSERT_NE(study, nullptr);
    EXPECT_TRUE(inside(study));
    // The loop starts after the flags word, at byte 8 where unsigned long has eight bytes.
    for (uint64_t i = sizeof(unsigned long); i < studied->detection_study_size; ++i) EXPECT_EQ(study[i], 0);

    // The raw list keeps file order, the reverse of the chain above.
    const auto raw = raw_entries();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(fp_raw_tail, raw.back());
    const char *detections[] = {"wget\\s+-q", "unzip\\s+-o", "a*$"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(raw[i]->filename, "/inc/upgrade.php");
        EXPECT_EQ(val(raw[i]->fp_id), static_cast<int32_t>(i + 1));
        EXPECT_STREQ(raw[i]->detection, detections[i]);
    }
}

// A record without "filename" after one without "check_wrong" belongs to the
// previous file name; a record without "fp_id" has identifier 0.
TEST_F(FpList, RecordWithoutFilenameJoinsThePreviousFile) {
    // The first record has no "check_wrong", so /a.php stays current and "two" joins it. The third
    // has one, which closes /b.php and leaves "four" without a file.
    const std::string path =
        write("fp_rules:\n" + record("      filename: /a.php\n      detection: one\n      check_right: one\n") +
              record("      detection: two\n      fp_id: ' 12x'\n") +
              record("      filename: /b.php\n      detection: three\n      check_wrong: x\n") +
              record("      detection: four\n"));
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);
    // The count covers records read, so it includes "four" although no chain holds it.
    EXPECT_EQ(val(list.count), 4);
    const uint32_t files = list.files.count;
    EXPECT_EQ(files, 2u);
    const int a = index_of("/a.php");
    const int b = index_of("/b.php");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(chain(a), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(chain(b), (std::vector<std::string>{"three"}));  // "four" follows a closed record

    const auto raw = raw_entries();
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(val(raw[0]->fp_id), 0);
    // The identifier is read as a leading number: the blank is skipped and reading stops at "x".
    EXPECT_EQ(val(raw[1]->fp_id), 12);
    // The raw entry shows the record as written, so the name is null even though the rule joined
    // /a.php.
    EXPECT_EQ(val(raw[1]->filename), nullptr);
    EXPECT_STREQ(raw[1]->detection, "two");
    EXPECT_STREQ(raw[3]->detection, "four");
    EXPECT_EQ(val(raw[3]->filename), nullptr);
}

TEST_F(FpList, RawListGrowsWithEveryWalk) {
    const std::string path = write(three_same_file);
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 1), 0);
    fp_rule_list second{};
    ASSERT_EQ(make_fp_list(path.c_str(), &second, buf.data(), 0), 0);
    const auto raw = raw_entries();
    // Three walks of three records give nine entries, the walk in mode 1 included. Entry 4 is the
    // second record of the second walk: 4 % 3 + 1 = 2.
    ASSERT_EQ(raw.size(), 9u);
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(val(raw[i]->fp_id), static_cast<int32_t>(i % 3 + 1)) << i;
}

// The unclosed group does not stop the build. The text is kept with result -1, so a later check
// can still find the rule by its expression.
TEST_F(FpList, UncompilableExpressionIsStoredWithoutCode) {
    const std::string path = write("fp_rules:\n" + record("      filename: /a.php\n      detection: 'x('\n"));
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);
    rule *r = slot(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->detection, "x(");
    EXPECT_EQ(val(r->detection_rc), -1);
    EXPECT_EQ(val(r->detection_code), nullptr);
    EXPECT_EQ(val(r->detection_study), nullptr);
}

TEST_F(FpList, CheckPassesOnTheExamplePackage) {
    const std::string path = std::string(SOURCE_ROOT) + "/examples/rules.yaml";
    ASSERT_TRUE(testutil::file_exists(path)) << path;
    ASSERT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 0), 0);
    // Without this an example file with no records would pass the check with nothing compared.
    EXPECT_GT(val(list.count), 0);
    EXPECT_EQ(val(list.count), make_fp_list_count(path.c_str()));
    // A disagreement would not return an error here but end the whole test program with code 255.
    EXPECT_EQ(make_fp_list(path.c_str(), &list, buf.data(), 1), 0);
}

// Regular expression matching `text` literally.
std::string literal(const std::string &text) {
    // The anchors make the message the entire error output. Special characters go into brackets,
    // so "[0087]" becomes "[[]0087[]]"; a caret needs a backslash because it would negate a
    // bracket.
    std::string out = "^";
    for (char c : text) {
        if (c == ']')
            out += "[]]";
        else if (c == '^')
            out += "\\^";
        else if (std::strchr(".[()*+?{}|$\\", c) != nullptr)
            out += std::string("[") + c + "]";
        else
            out += c;
    }
    return out + "$";
}

struct check_case {
    const char *name;
    std::string built;    // the file the list is built from (mode 0)
    std::string checked;  // the file it is checked against (mode 1); empty: the same
    std::string message;
};

TEST_F(FpList, CheckStopsAtEveryDisagreement) {
    const std::string ok = "      filename: /a.php\n      detection: 'ab+c'\n";
    // Samples are matched at their first character but not to their end: "xabbc" fails for 'ab+c',
    // while "abbbcz" counts as a match. An uncompiled expression fails both kinds of sample.
    const check_case cases[] = {
        {"right sample does not match from its start", "fp_rules:\n" + record(ok + "      check_right: xabbc\n"), "",
         "[0105] Something wrong with yaml generator check. Can't find info for ab+c:        xabbc\n"},
        {"wrong sample matches", "fp_rules:\n" + record(ok + "      check_right: abc\n      check_wrong: abbbcz\n"), "",
         "[0108] Something wrong with yaml generator check. Can't find info for (wrong) ab+c:        abbbcz\n"},
        {"right sample of an uncompiled expression",
         "fp_rules:\n" + record("      filename: /a.php\n      detection: 'x('\n      check_right: x\n"), "",
         "[0106] Something wrong with yaml generator check. Can't find info for x(:        x\n"},
        {"wrong sample of an uncompiled expression",
         "fp_rules:\n" + record("      filename: /a.php\n      detection: 'x('\n      check_wrong: y\n"), "",
         "[0109] Something wrong with yaml generator check. Can't find info for (wrong) x(:        y\n"},
        {"right sample before the detection", "fp_rules:\n" + record("      filename: /a.php\n      check_right: q\n"),
         "", "[0104] Something wrong with yaml generator check. Can't find info for /a.php:      q\n"},
        {"wrong sample before the detection", "fp_rules:\n" + record("      filename: /a.php\n      check_wrong: q\n"),
         "", "[0107] Something wrong with yaml generator check. Can't find info for (right) /a.php:       q\n"},
        {"file name not stored", "fp_rules:\n" + record(ok),
         "fp_rules:\n" + record("      filename: /b.php\n      detection: 'ab+c'\n"),
         "[0097] Something wrong with yaml generator check. Can't find info for /b.php\n"},
        {"file name stored without rules", "fp_rules:\n" + record("      filename: /a.php\n"), "fp_rules:\n" + record(ok),
         "[0098] Something wrong with yaml generator check. Can't find info for /a.php. Empty list\n"},
        {"expression not stored", "fp_rules:\n" + record(ok),
         "fp_rules:\n" + record("      filename: /a.php\n      detection: 'ab*c'\n"),
         "[0099] Something wrong with yaml generator check. Can't find info for /a.php. Rule ab*c\n"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_raw_list();
        // The old list points into the area, so it is dropped before the buffer is cleared and set
        // up again for the next case.
        list = fp_rule_list{};
        std::fill(buf.begin(), buf.end(), 0);
        ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
        const std::string built = write(c.built);
        // Building does not look at the samples, so even records with bad ones must succeed here.
        ASSERT_EQ(make_fp_list(built.c_str(), &list, buf.data(), 0), 0);
        const std::string checked = c.checked.empty() ? built : write(c.checked);
        // The check runs in a child process, since a disagreement exits. Its raw entries do not
        // reach this process.
        EXPECT_EXIT(make_fp_list(checked.c_str(), &list, buf.data(), 1), testing::ExitedWithCode(255),
                    literal(c.message));
    }
}

// One record whose "filename" is a sequence of two names: the set has room
// for one, so the second name (the current one) is not in it.
TEST_F(FpList, BuildStopsAtAFileNameMissingFromTheSet) {
    const std::string path = write("fp_rules:\n" + record("      filename: [/a.php, /b.php]\n      detection: z\n"));
    // A current file name that cannot be found ends the build, whereas a record with no current
    // name is just left out of the chains.
    EXPECT_EXIT(make_fp_list(path.c_str(), &list, buf.data(), 0), testing::ExitedWithCode(255),
                literal("[0100] Something wrong with yaml generator. Can't find info for /b.php\n"));
}

// Each walk has its own message number, which tells which of them could not open the file. That
// make_fp_list reports 0093 shows that its own open fails before the other two walks could end the
// process.
TEST_F(FpList, MissingFileEndsEveryWalk) {
    const std::string missing = dir.file("absent.yaml");
    EXPECT_EXIT(make_fp_list_count(missing.c_str()), testing::ExitedWithCode(255),
                literal("[0087] Failed to open file!\n"));
    EXPECT_EXIT(make_fp_list_prepare_keys(missing.c_str(), &list, buf.data()), testing::ExitedWithCode(255),
                literal("[0090] Failed to open file!\n"));
    EXPECT_EXIT(make_fp_list(missing.c_str(), &list, buf.data(), 0), testing::ExitedWithCode(255),
                literal("[0093] Failed to open file!\n"));
}

}  // namespace
