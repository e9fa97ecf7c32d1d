// Run-time utilities: lexical path normalisation and its 4096-byte limit,
// absolute and real paths, the malware-directory marking of files and of
// link targets, SHA-256 text, bounded appends and number formatting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state.h"
#include "test_util.h"
#include "vorq.h"

namespace {

using testutil::scratch_dir;
using testutil::write_file;

// A null return is turned into the text "<null>", so that refusals and results can stand in the
// same comparisons.
std::string resolved(const std::string &path) {
    char out[VORQ_PATH_MAX];
    // The filler makes a missing terminator visible: without the NUL, '#' characters would follow
    // the path in the returned string and the comparison would fail.
    memset(out, '#', sizeof out);
    const char *r = vorq_resolve_path(path.c_str(), out);
    return r == nullptr ? "<null>" : std::string(r);
}

// No directory is created for these rows. The expected values follow from the text alone, so the
// result can't depend on what exists on the machine running the test.
TEST(RuntimeResolvePath, NormalisesLexically) {
    struct row {
        const char *in;
        const char *out;
    } rows[] = {
        {"/a//b/./c/../d", "/a/b/d"},  // doubled slash, dot, dot-dot with the component before it
        {"/a/b/", "/a/b"},             // trailing slash dropped
        {"/", "/"},                    // the root stays
        {"//", "/"},
        {"/a/./", "/a"},
        {"/../x", "/x"},               // nothing to remove at the start
        {"/a/b/../../c", "/c"},
        {"/a/..", "/a/.."},            // no slash after the dots: kept as written
        {"/a/.", "/a/."},
        {"/a/.hidden/..x", "/a/.hidden/..x"},
        {"a//b", "a/b"},
        {"", ""},
    };
    // The input is streamed into the failure message because the loop would otherwise report the
    // same source position for each row.
    for (const row &r : rows) EXPECT_EQ(resolved(r.in), r.out) << r.in;
}

TEST(RuntimeResolvePath, LimitAppliesToTheOutputNotTheInput) {
    // The slash and 4094 letters make 4095 characters, which with the terminator fill the
    // 4096-byte output exactly. One more letter, as in the next check, has to be refused rather
    // than cut.
    const std::string longest = "/" + std::string(VORQ_PATH_MAX - 2, 'a');  // 4095 characters + NUL
    EXPECT_EQ(resolved(longest), longest);
    EXPECT_EQ(resolved(longest + "b"), "<null>");
    // Input far beyond the limit that collapses to a short result.
    EXPECT_EQ(resolved(std::string(3 * VORQ_PATH_MAX, '/') + "a"), "/a");
    // The input has 4100 characters. With the long component in place the path is already at its
    // full 4095, then the dot-dot drops that component and "/b" remains. Filling the output and
    // backing up again must therefore not count as a failure.
    EXPECT_EQ(resolved(longest + "/../b"), "/b");
}

// The buffer is twice the path limit so that a caller can pass a size above that limit. The size
// goes to the function unchecked, so it must stay within 2 * VORQ_PATH_MAX.
std::string local(const char *path, const char *base, int size = VORQ_PATH_MAX) {
    char out[2 * VORQ_PATH_MAX];
    const char *r = vorq_realpath_local(path, base, out, size);
    return r == nullptr ? "<null>" : std::string(r);
}

// Joining comes before normalising: "../lib/./x.php" under "/srv/www" is first
// "/srv/www/../lib/./x.php", then "/srv/lib/x.php". A base with a trailing slash gives the same
// result as one without.
TEST(RuntimeRealpathLocal, JoinsRelativePathsToTheBase) {
    struct row {
        const char *path;
        const char *base;
        const char *out;
    } rows[] = {
        {"name.php", "/srv/www", "/srv/www/name.php"},
        {"name.php", "/srv/www/", "/srv/www/name.php"},
        {"name.php", "/", "/name.php"},
        {"name.php", "", "name.php"},  // empty base: the bare name
        {"../lib/./x.php", "/srv/www", "/srv/lib/x.php"},
        {"/etc//passwd", "/srv", "/etc/passwd"},  // absolute: the base plays no part
    };
    for (const row &r : rows) EXPECT_EQ(local(r.path, r.base), r.out) << r.path << " in " << r.base;
}

TEST(RuntimeRealpathLocal, BoundsAndFailures) {
    // A short caller buffer is not an error here: the result is cut to four characters plus the
    // terminator and still returned. Exceeding the path limit, as in the next two cases, returns
    // null instead.
    EXPECT_EQ(local("name.php", "/srv/www", 5), "/srv");  // size - 1 characters
    // This base has 4087 characters and fits by itself. The slash and the 26 characters of the
    // name bring the joined path to 4114, above the 4095 that fit.
    const std::string long_base = "/" + std::string(VORQ_PATH_MAX - 10, 'd');
    EXPECT_EQ(local("name-that-does-not-fit.php", long_base.c_str()), "<null>");
    // At 4107 characters the base is over the limit before anything is joined, so even a
    // one-letter name fails.
    const std::string too_long_base = long_base + std::string(20, 'd');
    EXPECT_EQ(local("x", too_long_base.c_str()), "<null>");
    // An absolute path that can't be normalised is used as given.
    const std::string long_abs = "/" + std::string(VORQ_PATH_MAX + 100, 'a');
    // The path has 4197 characters. The doubled size leaves room for all of them, so the
    // comparison shows the unchanged path and not a truncated one.
    EXPECT_EQ(local(long_abs.c_str(), "/srv", 2 * VORQ_PATH_MAX), long_abs);
}

TEST(RuntimeTranslateRealPath, ResolvesLinksAndReportsMissingFiles) {
    scratch_dir dir;
    char real_dir[PATH_MAX];
    // The scratch directory may itself be reached through a link, so its resolved form is needed
    // to build the expected path.
    ASSERT_NE(realpath(dir.path().c_str(), real_dir), nullptr);
    write_file(dir.file("target.php"), "<?php");
    // The link holds a bare name, which the system resolves against the directory of the link. The
    // test doesn't change its working directory, so finding the target depends on the base
    // argument.
    ASSERT_EQ(symlink("target.php", dir.file("link.php").c_str()), 0);

    char out[VORQ_PATH_MAX];
    EXPECT_EQ(vorq_translate_to_real_path("./link.php", dir.path().c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(real_dir) + "/target.php");
    EXPECT_EQ(vorq_translate_to_real_path("missing.php", dir.path().c_str(), out, sizeof out), 1);
    // The link exists and was resolved above, so only the size of 4 can cause this failure. Unlike
    // the lexical join, this function reports a short buffer instead of returning a cut path.
    EXPECT_EQ(vorq_translate_to_real_path("link.php", dir.path().c_str(), out, 4), 1);  // does not fit
}

// The 65 bytes are 64 hex digits and a terminator, which the conversion to a string relies on. The
// marking fixture uses this helper too, to name its entries.
std::string sha_hex(const std::string &text) {
    char out[65];
    vorq_get_sha256(text.c_str(), out);
    return out;
}

TEST(RuntimeSha256, HexOfKnownVectorsAndTermination) {
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Six bytes beyond the 64 digits keep their filler, so a terminator written after the digits
    // would be noticed. The string below is built with an explicit length for the same reason.
    char raw[70];
    memset(raw, '#', sizeof raw);
    vorq_make_sha256_ex("abc", 3, raw);
    EXPECT_EQ(std::string(raw, 64), sha_hex("abc"));
    EXPECT_EQ(raw[64], '#');  // the raw form is not terminated
}

// A site directory and a malware directory side by side; files of the site
// are marked by creating an entry named by the hash of their absolute path.
class RuntimeMarkedAsDanger : public ::testing::Test {
protected:
    // The assertions stop a test before its body if a directory can't be made or opened. The
    // malware directory has to exist before it is opened, because the checks receive its
    // descriptor and not its path.
    void SetUp() override {
        site = dir.file("site");
        ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("malware").c_str(), 0755), 0);
        fd = open(dir.file("malware").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
    }
    // This also runs when an assertion in SetUp failed, possibly before the directory was opened,
    // hence the test for a valid descriptor.
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    // The entry is empty because its name carries the mark. The argument is hashed as given, so it
    // must be in normalised absolute form: a path with a doubled slash would produce an entry that
    // no lookup of the clean path finds.
    void mark(const std::string &abs) { write_file(dir.file("malware/" + sha_hex(abs)), ""); }

    scratch_dir dir;
    std::string site;
    int fd = -1;
};

TEST_F(RuntimeMarkedAsDanger, FilesAndLinkTargets) {
    mark(site + "/evil.php");  // the file itself need not exist
    write_file(site + "/clean.php", "");
    // Both links to evil.php dangle, since that file isn't created. The check therefore has to
    // work from the link text and can't depend on opening the target.
    ASSERT_EQ(symlink("evil.php", (site + "/rel-link.php").c_str()), 0);
    // The doubled slash is deliberate: the target text hashes to the marked name only after it has
    // been normalised.
    ASSERT_EQ(symlink((site + "//evil.php").c_str(), (site + "/abs-link.php").c_str()), 0);
    ASSERT_EQ(symlink("clean.php", (site + "/clean-link.php").c_str()), 0);
    // This file isn't created either. Its path only supplies the directory for the relative rows.
    const std::string script = site + "/index.php";

    struct row {
        std::string path;
        int expected;
    } rows[] = {
        {site + "/evil.php", 1},
        {"evil.php", 1},           // relative: against the script's directory
        {"./sub/../evil.php", 1},  // normalised before hashing
        {site + "/clean.php", 0},
        {"rel-link.php", 1},       // link not marked, its relative target is
        {site + "/abs-link.php", 1},
        {"clean-link.php", 0},
        {"missing.php", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(vorq_check_if_file_marked_as_danger(r.path.c_str(), script.c_str(), fd), r.expected) << r.path;
    // The same path gave 1 with an open directory. Without one there is nothing to look the hash
    // up in, and the answer is "not marked".
    EXPECT_EQ(vorq_check_if_file_marked_as_danger((site + "/evil.php").c_str(), script.c_str(), -1), 0);
    // The script path is the caller's and must come back unchanged.
    EXPECT_EQ(script, site + "/index.php");
}

TEST(RuntimeStrnadd, TerminatesWhileRoomRemainsAndCutsAtTheEnd) {
    char buf[12];
    memset(buf, '#', sizeof buf);
    const size_t size = 8;  // bytes 8..11 are guards
    // The write position is not passed separately: it is size - remaining. After "abc" the count
    // is 5, so the next append starts at byte 3 and overwrites the terminator left there.
    size_t remaining = size;
    vorq_strnadd(buf, "abc", 3, size, &remaining);
    EXPECT_EQ(remaining, 5u);
    EXPECT_STREQ(buf, "abc");
    vorq_strnadd(buf, "defghij", 7, size, &remaining);  // only 5 fit
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh####");  // full: left unterminated
    vorq_strnadd(buf, "z", 1, size, &remaining);
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh####");
    // Here size - remaining would be -1, which wraps to a huge offset in size_t. The call has to
    // leave the buffer alone.
    remaining = size + 1;  // would start before the buffer
    vorq_strnadd(buf, "z", 1, size, &remaining);
    EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh####");
}

TEST(RuntimeNumbers, DecimalAndOtherBases) {
    struct row {
        // The three formatters take different integer types. Lambdas without captures convert to
        // this one pointer type, so a single table can drive them all, with long long wide enough
        // for each value.
        int (*fn)(long long, char *, int);
        long long value;
        int base;
        const char *text;
    } rows[] = {
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, 255, 16, "ff"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, -5, 10, "0"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, 0, 10, "0"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, 1000, 10, "1000"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, INT_MAX, 2,
         "1111111111111111111111111111111"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, 35, 36, "z"},
        {[](long long v, char *o, int b) { return vorq_itoa(static_cast<int>(v), o, b); }, 5, 1, ""},  // no digits
        {[](long long v, char *o, int b) { return vorq_ltoa(static_cast<long>(v), o, b); }, 4096, 8, "10000"},
        {[](long long v, char *o, int b) { return vorq_lltoa(v, o, b); }, LLONG_MAX, 10, "9223372036854775807"},
        {[](long long v, char *o, int b) { return vorq_lltoa(v, o, b); }, LLONG_MIN, 10, "0"},
    };
    for (const row &r : rows) {
        char out[80];
        memset(out, '#', sizeof out);
        // The return value is the number of digits without the terminator: 255 in base 16 gives
        // "ff" and 2. Negative values give the text "0" and 1, and base 1 gives an empty text and
        // 0.
        EXPECT_EQ(r.fn(r.value, out, r.base), static_cast<int>(strlen(r.text))) << r.value << " base " << r.base;
        EXPECT_STREQ(out, r.text) << r.value << " base " << r.base;
    }
}

// Leading zeros are left out, and zero itself becomes an empty text with length 0, unlike the
// decimal formatters, which write "0". The longest result is 16 digits and a terminator, within
// the 20 bytes used below.
TEST(RuntimeNumbers, HexDigitsAreSignificantNibbles) {
    struct row {
        uint64_t value;
        const char *text;
    } rows[] = {
        {0x1F, "1f"}, {0, ""}, {0xF, "f"}, {0x10, "10"}, {0xabcdef, "abcdef"},
        {UINT64_MAX, "ffffffffffffffff"}, {0x8000000000000000ULL, "8000000000000000"},
    };
    for (const row &r : rows) {
        char out[20];
        memset(out, '#', sizeof out);
        EXPECT_EQ(vorq_hex(r.value, out), static_cast<int>(strlen(r.text))) << r.text;
        EXPECT_STREQ(out, r.text);
    }
}

TEST(RuntimeNumbers, ReverseInPlace) {
    // These are arrays and not pointers to literals, because the reversal writes into them. The
    // lengths passed below exclude the terminator, which has to stay at the end.
    char odd[] = "abcde", even[] = "abcd", one[] = "a";
    vorq_reverse(odd, 5);
    vorq_reverse(even, 4);
    vorq_reverse(one, 1);
    EXPECT_STREQ(odd, "edcba");
    EXPECT_STREQ(even, "dcba");
    EXPECT_STREQ(one, "a");
}

// Null arguments give -1, which is also true in a plain condition, so a caller has to compare with
// 1 to learn of a match. An empty prefix matches.
TEST(RuntimeHasPrefix, NullArgumentsAndMatches) {
    struct row {
        const char *text;
        const char *prefix;
        int expected;
    } rows[] = {
        {nullptr, "a", -1}, {"a", nullptr, -1}, {"abc", "ab", 1}, {"abc", "abd", 0},
        {"ab", "abc", 0},   {"abc", "", 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(vorq_has_prefix(r.text, r.prefix), r.expected)
            << (r.text ? r.text : "(null)") << " / " << (r.prefix ? r.prefix : "(null)");
}

TEST(RuntimeStrdup, CopiesAreBoundedAndTerminated) {
    EXPECT_EQ(vorq_inner_strdup(nullptr), nullptr);
    EXPECT_EQ(vorq_inner_strndup(nullptr, 4), nullptr);
    const char src[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no NUL within max
    // With no NUL in the source, reading past the third character in search of the end could run
    // off the array. The copy has to stop at the maximum and add its own terminator.
    char *cut = vorq_inner_strndup(src, 3);
    char *whole = vorq_inner_strdup("abcdef");
    // The opposite case: the maximum is far larger than the text, so the NUL must end the copy.
    char *short_text = vorq_inner_strndup("ab", 100);
    ASSERT_NE(cut, nullptr);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(short_text, nullptr);
    EXPECT_STREQ(cut, "abc");
    EXPECT_STREQ(whole, "abcdef");
    EXPECT_STREQ(short_text, "ab");
    // The copies belong to the caller and are released with plain free.
    free(cut);
    free(whole);
    free(short_text);
}

TEST(RuntimeValidPtr, MappedPagesOnlyAndNeverPageZero) {
    int on_stack = 0;
    static int in_data = 0;
    void *heap = malloc(16);
    // The stack, static data and the heap lie in different mappings, so a check that knew only one
    // of them would fail here.
    EXPECT_EQ(vorq_is_valid_ptr(&on_stack), 1);
    EXPECT_EQ(vorq_is_valid_ptr(&in_data), 1);
    EXPECT_EQ(vorq_is_valid_ptr(heap), 1);
    EXPECT_EQ(vorq_is_valid_ptr(nullptr), 0);
    // A small address like this arises when a member is reached through a null pointer. It is not
    // null itself, so a plain null test would let it through.
    EXPECT_EQ(vorq_is_valid_ptr(reinterpret_cast<void *>(0x10)), 0);
    // Above every user mapping, so outside any range the cache has seen.
    EXPECT_EQ(vorq_is_valid_ptr(reinterpret_cast<void *>(UINTPTR_MAX - 0xFFFF)), 0);
    free(heap);
}

}  // namespace
