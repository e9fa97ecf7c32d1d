// The tool's parameter texts must be the extension's: whole up to 1024
// bytes, longer ones normalised, and when still too long cut to head and
// tail. Each row is a shape of long parameter the extension's own
// normalisation was written for.
#include <gtest/gtest.h>

#include <string>

#include "params.h"

namespace {

struct row {
    const char *what;
    std::string in;
    std::string want;
};

TEST(CheckerParams, LongParametersAreJudgedAsTheExtensionJudgesThem) {
    const std::string tail = "| sh";
    const row rows[] = {
        {"1024 bytes stay whole, blanks and all", std::string(1020, ' ') + tail, std::string(1020, ' ') + tail},
        {"a blank run padding past 1024 becomes one space", "curl x" + std::string(2000, ' ') + tail,
         "curl x " + tail},
        {"slash and dot-slash runs become one slash", "cat " + std::string(600, '/') + "./././etc" + std::string(500, '/') + "passwd",
         "cat /etc/passwd"},
        {"a dot that is not a dot-slash is kept", std::string(1100, '/') + ".x", "/.x"},
        {"a final dot after a slash is kept", "a" + std::string(1100, '/') + ".", "a/."},
        {"still too long: first 511 and last 512 bytes", std::string(600, 'a') + std::string(100, ' ') + std::string(600, 'b'),
         std::string(511, 'a') + std::string(512, 'b')},
        {"the tail is taken after normalising", std::string(1500, 'a') + std::string(3000, ' ') + "z",
         std::string(511, 'a') + std::string(510, 'a') + " z"},
    };
    for (const row &r : rows) EXPECT_EQ(check::judged_text(r.in), r.want) << r.what;
}

}  // namespace
