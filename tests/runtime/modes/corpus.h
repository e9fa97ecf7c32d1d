// The shared corpus's rule-set data as the mode tests read it.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "../../tsv_columns.h"

namespace corpus {

inline const char *const DIR = "/work/shared/corpus/crs";

// The corpus's expressions that PCRE compiles, as they stand or `quoted`
// for a single-quoted YAML scalar (a quote written twice).
inline std::vector<std::string> regexes(bool quoted) {
    std::ifstream in(std::string(DIR) + "/regexes.tsv");
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> col = tsv_columns(line);
        if (col.size() < 4 || col[3] != "1") continue;
        std::string text;
        for (char c : col[2]) text += quoted && c == '\'' ? std::string("''") : std::string(1, c);
        out.push_back(text);
    }
    return out;
}

}  // namespace corpus
