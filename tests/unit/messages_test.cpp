// Numbered messages: every code is written at exactly one place in the
// sources, and every code is documented in docs/messages.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Searches the .cpp and .h files under five source directories for a bracketed four-digit number
// starting with 0, and notes the file name of every match under its code. A code passes when it
// was matched once in total, so two uses within one file fail too, and when docs/messages.md has a
// table cell holding it.
TEST(Messages, EachCodeAtOnePlaceAndDocumented) {
    const std::regex code(R"(\[(0\d{3})\])");
    std::map<std::string, std::vector<std::string>> places;
    for (const char *dir : {"storage", "shared-storage", "runtime", "patterndb", "publish"}) {
        fs::path root = fs::path(SOURCE_ROOT) / dir;
        if (!fs::exists(root)) continue;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string text = testutil::read_file(entry.path().string());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
                places[(*it)[1].str()].push_back(entry.path().filename().string());
        }
    }
    // With a wrong SOURCE_ROOT no directory would be found, and the loop below would pass without
    // having checked anything.
    ASSERT_FALSE(places.empty());
    const std::string doc = testutil::read_file(std::string(SOURCE_ROOT) + "/docs/messages.md");
    for (const auto &[c, files] : places) {
        EXPECT_EQ(files.size(), 1u) << "[" << c << "] appears in " << testing::PrintToString(files);
        EXPECT_NE(doc.find("| " + c + " |"), std::string::npos) << "[" << c << "] is not in docs/messages.md";
    }
}

}  // namespace
