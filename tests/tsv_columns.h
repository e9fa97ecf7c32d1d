// The columns of one line of a tab-separated file (the shared corpus's
// regexes.tsv), for the tests and benchmarks that read it.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> tsv_columns(const std::string &line) {
    std::vector<std::string> col;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        col.push_back(line.substr(start, tab - start));
    col.push_back(line.substr(start));
    return col;
}
