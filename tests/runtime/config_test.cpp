// The internal configuration file and the environment reader through the
// public header.
#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace {

// Writes configuration text to a scratch file, loads it through the public header and compares
// what key lookups return, then does the same for environment lookups with a default. The loaded
// configuration is shared by the whole process, so the fixture frees it on destruction and each
// configuration test starts with its own file. Lookups go through a helper that turns a null
// result into text, which lets tables of expected strings cover missing keys too.
struct config_fixture {
    testutil::scratch_dir dir;
    // Built from the directory above, so it must stay declared after it: members are initialised
    // in declaration order.
    std::string path = dir.file("internal.conf");
    ~config_fixture() { vorq_free_internal_config(); }
    void read(const std::string &content) const {
        testutil::write_file(path, content);
        vorq_read_internal_config(path.c_str());
    }
};

std::string value_of(const char *key) {
    const char *v = vorq_get_config_key(key);
    // A std::string can't be built from null, so a missing key gets a marker that differs from an
    // empty value.
    return v == nullptr ? "(none)" : v;
}

TEST(RuntimeConfig, LinesGiveTrimmedKeysAndValuesAndTheLastOneWins) {
    config_fixture c;
    // The prefix takes 7 bytes, so 7 + 29990 = 29997 and just three bytes of "tail" still fit. The
    // leftover "l = cut" would define the key "l" if it were parsed as a line of its own.
    const std::string long_value(29990, 'v');  // "long = " + it passes 30000 bytes
    c.read("plain=1\n"
           "  spaced key \t=   spaced value  \n"
           "no equals sign here\n"
           "empty value =   \n"
           "   = no key\n"
           "twice = first\n"
           "twice = second\n"
           "a = b = c\n"
           "crlf = windows\r\n"
           "long = " + long_value + "tail = cut\n"
           "after = long\n"
           "last = no newline");
    struct row {
        const char *key;
        std::string expect;
    } rows[] = {
        {"plain", "1"},
        {"spaced key", "spaced value"},
        {"no equals sign here", "(none)"},
        {"empty value", "(none)"},
        {"", "(none)"},
        {"twice", "second"},
        {"a", "b = c"},
        {"crlf", "windows"},
        {"long", long_value + "tai"},  // the line's first 30000 bytes
        {"l", "(none)"},               // its rest is not read as a line
        {"after", "long"},
        {"last", "no newline"},
        {"unknown", "(none)"},
    };
    for (const row &r : rows) EXPECT_EQ(value_of(r.key), r.expect) << "key '" << r.key << "'";
}

TEST(RuntimeConfig, ReadingAgainStartsFromAnEmptyConfiguration) {
    config_fixture c;
    c.read("kept = 1\n");
    // Proves the key was loaded, so its absence after the second read means it was dropped.
    ASSERT_EQ(value_of("kept"), "1");
    c.read("other = 2\n");
    EXPECT_EQ(value_of("kept"), "(none)");
    EXPECT_EQ(value_of("other"), "2");
    vorq_read_internal_config(c.dir.file("missing.conf").c_str());
    EXPECT_EQ(value_of("other"), "(none)") << "a file that can't be opened leaves it empty";
    // Nothing is loaded at this point and the fixture frees once more, so repeated frees must be
    // harmless.
    vorq_free_internal_config();
    EXPECT_EQ(value_of("other"), "(none)");
}

TEST(RuntimeConfig, GetenvCopiesOnlyPlainValues) {
    struct row {
        const char *what;
        const char *name;
        const char *value;  // null: unset
        // An empty default acts like a null one: with the variable unset, both give null.
        const char *def;
        const char *expect;  // null: no copy
    } rows[] = {
        {"plain value", "VORQ_T_ENV", "prod-2_b", "d", "prod-2_b"},
        {"a \"/\" gives the default", "VORQ_T_ENV", "/etc/x", "d", "d"},
        {"a space gives the default", "VORQ_T_ENV", "a b", "d", "d"},
        {"a \".\" gives the default", "VORQ_T_ENV", "a.b", "d", "d"},
        {"empty value gives the default", "VORQ_T_ENV", "", "d", "d"},
        {"unset gives the default", "VORQ_T_ENV", nullptr, "d", "d"},
        {"unset without default", "VORQ_T_ENV", nullptr, "", nullptr},
        {"unset, null default", "VORQ_T_ENV", nullptr, nullptr, nullptr},
        {"empty name", "", nullptr, "d", nullptr},
        {"null name", nullptr, nullptr, "d", nullptr},
    };
    for (const row &r : rows) {
        if (r.name != nullptr && r.name[0] != '\0') {
            if (r.value != nullptr)
                setenv(r.name, r.value, 1);
            else
                unsetenv(r.name);
        }
        char *got = vorq_getenv(r.name, r.def);
        if (r.expect == nullptr) {
            EXPECT_EQ(got, nullptr) << r.what;
        } else {
            ASSERT_NE(got, nullptr) << r.what;
            EXPECT_STREQ(got, r.expect) << r.what;
            // Compares addresses, not text: the result is freed below, which would be invalid for
            // the literal default.
            EXPECT_NE(got, r.def) << r.what << ": a copy, not the default itself";
        }
        std::free(got);
    }
    unsetenv("VORQ_T_ENV");
}

}  // namespace
