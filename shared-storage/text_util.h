// Small text helpers shared by the makers and the checks: white-space trimming
// and the line-by-line reading of the plain list files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

// Newly allocated (malloc) copy of `text` without its leading and trailing
// white space (isspace). A text of blanks gives the empty string. Null only
// when memory is exhausted or `text` is null. The caller frees the copy.
char *vorq_my_strtrim(const char *text);

// Size of the line buffer of every list file: a longer line is read as
// several lines, as fgets does.
constexpr int LIST_LINE_BUFFER = 4096;

// Calls fn(line, length) for every line of `path` (the line as fgets leaves
// it in a LIST_LINE_BUFFER buffer, line feed included; length is strlen).
// `fn` returns true to go on, false to stop reading. Returns false without
// calling `fn` when the file does not exist or cannot be opened.
template <class Fn>
bool vorq_for_each_list_line(const char *path, Fn &&fn) {
    struct closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> f(std::fopen(path, "r"));
    if (!f) return false;
    char line[LIST_LINE_BUFFER];
    while (std::fgets(line, sizeof line, f.get()) != nullptr)
        if (!fn(line, std::strlen(line))) break;
    return true;
}
