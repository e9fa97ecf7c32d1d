// The first bytes of a detection pattern (as stored, with the leading "^"
// the compiler writes, or without), by which the check chain passes
// over rules: the set must hold every byte that an anchored match can begin
// with (a missing one would silence a rule), and for plain patterns it must
// be narrow (or nothing is passed over). Checked against PCRE itself: every
// byte value followed by several tails.
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>
#include <vector>

#include "rule_index.h"

namespace {

int anchored(const pcre *re, const std::string &s) {
    int ov[30];
    return pcre_exec(re, nullptr, s.data(), static_cast<int>(s.size()), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov,
                     30);
}

TEST(RuntimeRuleIndex, FirstBytesHoldEveryByteAMatchCanBeginWith) {
    struct row {
        const char *pattern;
        int narrow;  // the set's size at most this (0: no bound); a fixed first
                     // character counts with its other case
    };
    const row rows[] = {
        {"e\\|", 2},          {"(?i)e\\|i", 2},       {"[ef]\\|", 2},        {"e\\|(i\\|)?f", 2},
        {"(e|f|I)\\|", 3},    {"x?e\\|", 2},          {"(?i:x)y", 2},        {"\\d+\\|", 10},
        {"a*", 0},            {"(?=e)e\\|", 2},       {"^e\\|", 0},          {"(?m)^e", 0},
        {".\\|", 0},          {"\\xff\\x00", 1},      {"(?:)|e", 0},         {"(?i)[a-c]z", 6},
        {"(e\\|){2,}", 2},    {"\\be", 0},            {"(*COMMIT)e|f", 0},   {"[^e]\\|", 0},
        // Detections as the compiler stores them, with a leading "^".
        {"^e\\|", 2},         {"^x\\|(\\w\\|){0,3}e\\|", 2}, {"^a|b", 2}, {"^(?i)e", 2},
        {"^^e", 0},           {"^(?m)^e|f", 0},       {"^", 0},              {"^a*", 0},
    };
    const std::vector<std::string> tails = {"", "|", "\\|", "|i|", "|f|", "z", "0|", "e|", "\x00", "ye|", "ee|e|"};
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        const char *error = nullptr;
        int offset = 0;
        pcre *re = pcre_compile(r.pattern, 0, &error, &offset, nullptr);
        ASSERT_NE(re, nullptr) << error;
        const first_byte_set set = vorq_detection_first_bytes(r.pattern, re);
        int size = 0;
        for (int c = 0; c < 256; ++c) {
            size += set.has(static_cast<unsigned char>(c)) ? 1 : 0;
            for (const std::string &t : tails) {
                const std::string subject = std::string(1, static_cast<char>(c)) + t;
                if (anchored(re, subject) >= 0) {
                    EXPECT_TRUE(set.has(static_cast<unsigned char>(c))) << "byte " << c << " matches with tail " << t;
                }
            }
        }
        if (r.narrow != 0) {
            EXPECT_LE(size, r.narrow);
        }
        pcre_free(re);
    }
}

}  // namespace
