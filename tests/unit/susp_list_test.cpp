// Tests of the file-name lists: line cleaning, the suffix reduction of the
// suspicious-file list and the sets built from it, each compared with a
// literal reference (walk the whole list per line; insert one key at a time),
// plus set copies and a 100,000-line list as a hang guard.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "list_files.h"
#include "rev_ordered_set.h"
#include "test_util.h"

namespace {

std::vector<std::string> list_texts() {
    std::vector<std::string> out;
    // The texts are copied because a later addition may free the entries they came from.
    for (const susp_entry *e = susp_head; e != nullptr; e = e->next) out.emplace_back(e->text);
    return out;
}

// The list read backwards through `prev`, to catch broken links.
std::vector<std::string> list_texts_backwards() {
    std::vector<std::string> out;
    // Inserting at the front turns the backward walk into forward order, so both walks can be
    // compared with the same expected list.
    for (const susp_entry *e = susp_tail; e != nullptr; e = e->prev) out.insert(out.begin(), e->text);
    return out;
}

std::vector<std::string> set_texts(const rev_ordered_set &s) {
    std::vector<std::string> out;
    // The items come out as stored, with the bytes of each name reversed: "a.php" appears as
    // "php.a".
    for (uint32_t i = 0; i < s.count; ++i) out.emplace_back(vorq_rev_ordered_item(&s, i));
    return out;
}

// Every test starts and ends with an empty process-wide list.
class SuspList : public testing::Test {
protected:
    // Clearing at both ends keeps a test independent of entries left behind by code outside this
    // fixture.
    void SetUp() override { free_susp_list(); }
    void TearDown() override { free_susp_list(); }
    testutil::scratch_dir dir;
    std::string add_file(const std::string &name, const std::string &content) {
        testutil::write_file(dir.file(name), content);
        // The file is added to whatever the list already holds. Nothing is cleared here, so
        // successive calls build up one list.
        add_susp_file_to_list(dir.file(name).c_str());
        return dir.file(name);
    }
};

// ---------------------------------------------------------------------------
// Literal reference
// ---------------------------------------------------------------------------

bool ref_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string ref_clean(std::string line) {
    // The comment is cut before the blanks are trimmed. In "b.php # trailing" the space before the
    // '#' becomes the last character only after the cut, and is then removed.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    while (!line.empty() && ref_blank(line.back())) line.pop_back();
    size_t b = 0;
    while (b < line.size() && ref_blank(line[b])) ++b;
    return line.substr(b);
}

bool ref_ends(const std::string &text, const std::string &ending) {
    // An empty ending matches nothing, while equal texts match. The length test comes before the
    // subtraction, which would wrap for an ending longer than the text.
    return !ending.empty() && text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The reduction as a walk over the whole list, in the order of its tests.
void ref_add(std::list<std::string> &list, const std::string &text) {
    // The first name is accepted without the dot test, so "php" can enter an empty list. It then
    // covers names such as "c.php".
    if (list.empty()) {
        list.push_back(text);
        return;
    }
    if (text.find('.') == std::string::npos) return;
    for (auto it = list.begin(); it != list.end();) {
        // An entry equal to the new text is erased too, so a repeat isn't skipped but moves to the
        // tail: "a.php", "b.txt", then "a.php" leaves "b.txt", "a.php".
        if (ref_ends(*it, text)) {
            it = list.erase(it);
            continue;
        }
        // Returning here can't lose entries erased earlier in the walk. Such an entry would end
        // with the new text and so also with this one, and the list doesn't hold two names where
        // one ends with the other.
        if (ref_ends(text, *it)) return;
        ++it;
    }
    list.push_back(text);
}

// Lines as a 4096-byte line buffer reads them (all generated lines are short).
void ref_add_content(std::list<std::string> &list, const std::string &content) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        // The newline stays with its line and is trimmed as a blank. A last line without a newline
        // runs to the end of the content.
        const size_t end = nl == std::string::npos ? content.size() : nl + 1;
        const std::string text = ref_clean(content.substr(pos, end - pos));
        if (!text.empty()) ref_add(list, text);
        pos = end;
    }
}

// Random list files over a small alphabet, so that endings often coincide:
// dots and slashes, bytes of 0x80 and above, repeats, names without a dot,
// comments, blank lines and CR/LF endings.
std::string random_content(std::mt19937 &rng, int lines) {
    // The dot is listed twice to make it twice as likely, since names without one are mostly
    // dropped. This is an array of characters with no terminator, so its size is the number of
    // choices.
    static const char alphabet[] = {'a', 'b', '.', '.', '/', 'c', '\x80', '\xfe'};
    // The result lies between 0 and n - 1, and n must be greater than zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> seen;
    std::string out;
    for (int i = 0; i < lines; ++i) {
        std::string text;
        const int kind = pick(10);
        // Kind 0 repeats an earlier name. While there is none yet, it falls through to the last
        // branch and makes a new one. Kind 1 gives a blank or comment line, and the rest are
        // names.
        if (kind == 0 && !seen.empty()) {
            text = seen[pick(static_cast<int>(seen.size()))];  // repeat
        } else if (kind == 1) {
            text = std::string(pick(3), ' ') + (pick(2) ? "# comment" : "");
        } else {
            const int len = 1 + pick(6);
            for (int k = 0; k < len; ++k) text += alphabet[pick(sizeof alphabet)];
            // Removing the dots can leave nothing, as with "..", so only a text that is still
            // non-empty is remembered for repeats.
            if (kind == 2) std::erase(text, '.');  // no dot
            if (!text.empty()) seen.push_back(text);
        }
        std::string line = std::string(pick(2), pick(2) ? ' ' : '\t') + text;
        if (pick(5) == 0) line += " #trailing";
        line += pick(4) == 0 ? "\r\n" : "\n";
        out += line;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Line cleaning and endings
// ---------------------------------------------------------------------------

TEST(SuspListClean, PrepareFileName) {
    const std::pair<const char *, const char *> rows[] = {
        {"  a.php  # comment\n", "a.php"},
        {"# all comment\n", ""},
        {"\t x.php\r\n", "x.php"},
        {"a#b#c", "a"},
        {" \t\r\n", ""},
        {"b .php\n", "b .php"},
        {"\n\ta/b.php", "a/b.php"},
    };
    for (const auto &[in, out] : rows) {
        // The cleaning works in place, so each literal is copied into a writable buffer. Both the
        // returned length and the text are compared.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", in);
        EXPECT_EQ(prepare_file_name(buf), std::strlen(out)) << in;
        EXPECT_STREQ(buf, out) << in;
    }
}

TEST(SuspListClean, StrstrRev) {
    struct row {
        const char *text, *ending;
        int expected;
    };
    const row rows[] = {
        {"a.php", ".php", 1}, {"a.php", "a.php", 1}, {".php", "a.php", 0},
        {"a.php", "", 0},     {"", "", 0},           {"abc", "xbc", 0},
        {"x.php", "php.", 0},
    };
    // The ending has to match at the very end and may equal the whole text. An ending longer than
    // the text, or an empty one, gives 0.
    for (const auto &r : rows) EXPECT_EQ(strstr_rev(r.text, r.ending), r.expected) << r.text << " / " << r.ending;
}

// ---------------------------------------------------------------------------
// Suffix reduction
// ---------------------------------------------------------------------------

TEST_F(SuspList, ReductionKeepsTheMostGeneralNames) {
    struct row {
        const char *name;
        const char *content;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {"shorter first", "a.php\nx/a.php\n", {"a.php"}},
        {"longer first", "x/a.php\na.php\n", {"a.php"}},
        {"comments and blanks", "# comment\n\n  \nb.php # trailing\n", {"b.php"}},
        {"first line without a dot", "php\nother\nc.php\nd.txt\n", {"php", "d.txt"}},
        {"repeat moves to the tail", "a.php\nb.txt\na.php\n", {"b.txt", "a.php"}},
        {"one general name replaces several", "x.a.php\ny.a.php\nb.txt\n.a.php\nz.a.php\n", {"b.txt", ".a.php"}},
        {"a longer name after a more general one", "ab.c\nb.c\nxb.c\n", {"b.c"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp runs once per test and not per row, so the list has to be emptied here.
        free_susp_list();
        add_file("list", r.content);
        // In the row with several names, ".a.php" removes "x.a.php" and "y.a.php", which leaves
        // "b.txt" before it. "z.a.php" is then skipped because it ends with ".a.php".
        EXPECT_EQ(list_texts(), r.expected);
        EXPECT_EQ(list_texts_backwards(), r.expected);
    }
}

TEST_F(SuspList, CheckRemovesEntriesEndingWithTheText) {
    add_file("list", "x.a.php\nb.txt\ny.a.php\n");
    // A result of 1 means that the name is not to be added, and the list stays as it was. With 0
    // the name may be added, and the entries it covers have been removed. The call itself adds
    // nothing.
    EXPECT_EQ(chek_susp_file_substring("noext"), 1);       // no dot, list not empty
    EXPECT_EQ(chek_susp_file_substring("q/b.txt"), 1);     // ends with an entry
    EXPECT_EQ(list_texts(), (std::vector<std::string>{"x.a.php", "b.txt", "y.a.php"}));
    // The two entries are the head and the tail with another between them, so the links at both
    // ends have to be repaired.
    EXPECT_EQ(chek_susp_file_substring("a.php"), 0);       // more general: both go
    EXPECT_EQ(list_texts(), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(chek_susp_file_substring("b.txt"), 0);       // an equal entry goes too
    // Removing the last entry must reset both ends. A stale tail would make the next addition
    // attach itself to freed memory.
    EXPECT_EQ(susp_head, nullptr);
    EXPECT_EQ(susp_tail, nullptr);
}

TEST_F(SuspList, SeveralFilesFeedOneListAndMissingOnesAreSkipped) {
    add_file("one", "a/b.php\nc.txt\n");
    add_susp_file_to_list(dir.file("absent").c_str());
    // The reduction works across files: "b.php" removes "a/b.php", which came from the first one.
    // "nodot" is dropped because the list isn't empty by then.
    add_file("two", "b.php\nnodot\n");
    EXPECT_EQ(list_texts(), (std::vector<std::string>{"c.txt", "b.php"}));
}

TEST_F(SuspList, MatchesTheLiteralWalkOnRandomLists) {
    // The fixed seed repeats the same sequence on each run, so a round number in a failure message
    // identifies the lists that caused it.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        free_susp_list();
        std::list<std::string> ref;
        const int files = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < files; ++f) {
            const std::string content = random_content(rng, 1 + static_cast<int>(rng() % 120));
            add_file("list" + std::to_string(f), content);
            ref_add_content(ref, content);
        }
        const std::vector<std::string> expected(ref.begin(), ref.end());
        // Stopping at the first difference matters here, as later rounds would only add noise to
        // the report.
        ASSERT_EQ(list_texts(), expected) << "round " << round;
        ASSERT_EQ(list_texts_backwards(), expected) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Sets built from the list
// ---------------------------------------------------------------------------

// Builds the set as the literal algorithm does, in a fresh area in `buf`.
rev_ordered_set literal_set(std::vector<unsigned char> &buf) {
    // Bytes that nothing writes to must have a known value, because the whole buffer is compared
    // afterwards.
    std::memset(buf.data(), 0, buf.size());
    EXPECT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    // The entries are counted first because the set gets its capacity when it is initialised,
    // before the insertions.
    uint32_t n = 0;
    for (const susp_entry *e = susp_head; e != nullptr; e = e->next) ++n;
    rev_ordered_set s{};
    vorq_initialize_rev_ordered_set(&s, static_cast<int32_t>(n), buf.data());
    for (const susp_entry *e = susp_head; e != nullptr; e = e->next)
        EXPECT_GE(vorq_rev_ordered_set_insert(&s, e->text, static_cast<uint32_t>(std::strlen(e->text))), 0);
    return s;
}

TEST_F(SuspList, SetIsByteForByteTheLiteralInsertion) {
    std::mt19937 rng(7);
    std::vector<unsigned char> buf(1 << 16);
    for (int round = 0; round < 200; ++round) {
        free_susp_list();
        for (int f = 0; f < 2; ++f)
            add_file("list" + std::to_string(f), random_content(rng, 1 + static_cast<int>(rng() % 150)));

        // Both sets are built in the same buffer, one after the other, with a copy kept of the
        // first result. Addresses stored in the set and in the area are then equal too, and a
        // plain byte comparison is possible.
        const rev_ordered_set expected = literal_set(buf);
        const std::vector<unsigned char> expected_area = buf;

        std::memset(buf.data(), 0, buf.size());
        ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
        rev_ordered_set built{};
        read_rev_ordered_set_from_list(&built, buf.data());
        ASSERT_EQ(std::memcmp(&built, &expected, sizeof built), 0) << "round " << round;
        ASSERT_EQ(buf, expected_area) << "round " << round;
        // The capacity is the length of the reduced list, so no slot is left over.
        EXPECT_EQ(built.count, built.capacity);

        rev_ordered_set heap{};
        // Without an area the set lives on the heap and has to be released explicitly. Its
        // addresses differ from those of the reference, so only the texts are compared.
        read_rev_ordered_set_from_list(&heap, nullptr);
        EXPECT_EQ(heap.area, nullptr);
        EXPECT_EQ(set_texts(heap), set_texts(expected)) << "round " << round;
        vorq_deallocated_rev_ordered_set(&heap);
    }
}

TEST_F(SuspList, HighBytesSortFirstInTheSet) {
    // The name has a two-byte UTF-8 character. Reversal works on bytes and not on characters, so
    // its two bytes change places in the stored text.
    add_file("list", "a.php\n\xc3\xa9.php\nb.php\n");
    rev_ordered_set s{};
    read_rev_ordered_set_from_list(&s, nullptr);
    // Stored reversed; at the first difference a byte of 0x80 or more is
    // negative and sorts before ASCII.
    EXPECT_EQ(set_texts(s), (std::vector<std::string>{"php.\xa9\xc3", "php.a", "php.b"}));
    vorq_deallocated_rev_ordered_set(&s);
}

TEST_F(SuspList, EmptyListOrMissingFileLeavesTheSetUntouched) {
    rev_ordered_set s;
    // A non-zero filler reveals a write of zeros, which an all-zero set would hide.
    std::memset(&s, 0x5a, sizeof s);
    rev_ordered_set before = s;
    read_rev_ordered_set_from_list(&s, nullptr);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    read_rev_ordered_set_from_file(dir.file("absent").c_str(), &s, nullptr);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

TEST_F(SuspList, SetFromFileUsesOnlyThatFileAndEmptiesTheList) {
    // This leftover entry must neither reach the set nor survive the call.
    add_file("other", "left.over\n");
    testutil::write_file(dir.file("exclude_files_list"), "x/a.php\na.php\n# c\nb.txt\n");
    std::vector<unsigned char> buf(1 << 14);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    rev_ordered_set s{};
    read_rev_ordered_set_from_file(dir.file("exclude_files_list").c_str(), &s, buf.data());
    EXPECT_EQ(susp_head, nullptr);
    EXPECT_EQ(susp_tail, nullptr);
    // Of the three names in the file, "x/a.php" is covered by "a.php", so two remain.
    EXPECT_EQ(s.capacity, 2u);
    EXPECT_EQ(s.area, buf.data());
    EXPECT_EQ(set_texts(s), (std::vector<std::string>{"php.a", "txt.b"}));
}

// ---------------------------------------------------------------------------
// Copying a set
// ---------------------------------------------------------------------------

TEST_F(SuspList, CopyIntoAnAreaAllocatesArrayThenTextsFromTheLastIndex) {
    add_file("list", "a.php\nb.txt\nc.js\n");
    rev_ordered_set src{};
    // The source is on the heap, so any address inside the buffer below must come from the copy.
    read_rev_ordered_set_from_list(&src, nullptr);
    ASSERT_EQ(src.count, 3u);

    std::vector<unsigned char> buf(1 << 12);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    rev_ordered_set dst{};
    ASSERT_EQ(copy_rev_ordered_set_from_list(&dst, &src, buf.data()), 0);
    EXPECT_EQ(dst.count, 3u);
    EXPECT_EQ(dst.capacity, 3u);
    EXPECT_EQ(dst.area, buf.data());
    EXPECT_EQ(set_texts(dst), set_texts(src));
    // In a fresh area allocations follow each other: array, items[2], [1], [0].
    const auto *a = dst.items;
    const auto *t2 = reinterpret_cast<const unsigned char *>(vorq_rev_ordered_item(&dst, 2));
    const auto *t1 = reinterpret_cast<const unsigned char *>(vorq_rev_ordered_item(&dst, 1));
    const auto *t0 = reinterpret_cast<const unsigned char *>(vorq_rev_ordered_item(&dst, 0));
    // With the reversed texts "php.a", "sj.c" and "txt.b" the offsets are 67 for the array, 67 +
    // 24 + 11 = 102 for the last text, 102 + 6 + 11 = 119 for the middle one and 119 + 5 + 11 =
    // 135 for the first.
    EXPECT_EQ(a, buf.data() + 67);
    EXPECT_EQ(t2, a + 3 * 8 + 11);
    EXPECT_EQ(t1, t2 + std::strlen(reinterpret_cast<const char *>(t2)) + 1 + 11);
    EXPECT_EQ(t0, t1 + std::strlen(reinterpret_cast<const char *>(t1)) + 1 + 11);
    // The copy is searchable as a set.
    EXPECT_GE(vorq_rev_ordered_find(&dst, "b.txt", 5), 0);

    rev_ordered_set heap{};
    ASSERT_EQ(copy_rev_ordered_set_from_list(&heap, &src, nullptr), 0);
    EXPECT_EQ(set_texts(heap), set_texts(src));
    vorq_deallocated_rev_ordered_set(&heap);
    vorq_deallocated_rev_ordered_set(&src);
}

TEST_F(SuspList, CopyOfPartlyFilledOrEmptySetsOrWithoutRoom) {
    // A source that is not full has null slots above its count: only the
    // texts it holds are copied.
    rev_ordered_set partial{};
    vorq_initialize_rev_ordered_set(&partial, 3, nullptr);
    ASSERT_GE(vorq_rev_ordered_set_insert(&partial, "x.php", 5), 0);
    rev_ordered_set dst{};
    ASSERT_EQ(copy_rev_ordered_set_from_list(&dst, &partial, nullptr), 0);
    // The copy keeps the capacity of its source, not just the one slot in use.
    EXPECT_EQ(dst.capacity, 3u);
    EXPECT_EQ(set_texts(dst), std::vector<std::string>{"php.x"});
    vorq_deallocated_rev_ordered_set(&dst);

    // An all-zero set (no file was found) copies to an empty set.
    const rev_ordered_set zero{};
    std::vector<unsigned char> buf(1 << 10);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);
    rev_ordered_set empty{};
    EXPECT_EQ(copy_rev_ordered_set_from_list(&empty, &zero, buf.data()), 0);
    EXPECT_EQ(empty.count, 0u);

    // An area without room for a text: -1 and an empty destination.
    for (int i = 0; i < 2; ++i) ASSERT_GE(vorq_rev_ordered_set_insert(&partial, i ? "b.php" : "c.php", 5), 0);
    // This makes 131 bytes. In the layout of the previous test the third text would begin at byte
    // 67 + 24 + 11 + 6 + 11 + 6 + 11 = 136, past the end, so the copy can't be completed.
    std::vector<unsigned char> small(68 + 11 + 24 + 11 + 6 + 11);
    ASSERT_EQ(brp_malloc_init2(small.data(), small.size()), 0);
    rev_ordered_set full{};
    EXPECT_EQ(copy_rev_ordered_set_from_list(&full, &partial, small.data()), -1);
    EXPECT_EQ(full.count, 0u);
    // The failed copy doesn't take over the source, which still has to be released here.
    vorq_deallocated_rev_ordered_set(&partial);
}

// ---------------------------------------------------------------------------
// Scale
// ---------------------------------------------------------------------------

TEST_F(SuspList, HundredThousandLineExcludeList) {
    // 100,000 names of which none ends with another, then 100,000 that each
    // end with one of them (skipped); then a second file with a name that all
    // of them end with.
    std::string content;
    // The "/d" before the number keeps these names independent: "/d11/f.php" ends with "1/f.php"
    // but not with "/d1/f.php".
    for (int i = 0; i < 100000; ++i) content += "/d" + std::to_string(i) + "/f.php\n";
    for (int i = 0; i < 100000; ++i) content += "/x/d" + std::to_string(i) + "/f.php\n";
    testutil::write_file(dir.file("exclude_files_list"), content);
    testutil::write_file(dir.file("general"), "/f.php\n");
    std::vector<unsigned char> buf(16u << 20);
    ASSERT_EQ(brp_malloc_init2(buf.data(), buf.size()), 0);

    // Writing the input files and searching the set are left out of the measured time.
    const auto start = std::chrono::steady_clock::now();
    add_susp_file_to_list(dir.file("exclude_files_list").c_str());
    rev_ordered_set s{};
    read_rev_ordered_set_from_list(&s, buf.data());
    // This name removes all the entries of the list at once. The set was built before it and keeps
    // its own texts, so the searches below still work.
    add_susp_file_to_list(dir.file("general").c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(s.count, 100000u);
    EXPECT_EQ(s.capacity, 100000u);
    EXPECT_GE(vorq_rev_ordered_find(&s, "/d4711/f.php", 12), 0);
    // The set finds whole names and not endings. The longer name was skipped when the list was
    // reduced, and the shorter one that covers it doesn't count as a match.
    EXPECT_LT(vorq_rev_ordered_find(&s, "/x/d4711/f.php", 14), 0);
    EXPECT_EQ(list_texts(), std::vector<std::string>{"/f.php"});
    EXPECT_LT(seconds, 10.0);  // a hang guard, not a timing test
}

}  // namespace
