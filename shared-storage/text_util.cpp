// Small text helpers shared by the makers and the checks (see text_util.h).
#include "text_util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

char *vorq_my_strtrim(const char *text) {
    if (text == nullptr) return nullptr;
    const char *begin = text;
    while (*begin != '\0' && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    const char *end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    const size_t len = static_cast<size_t>(end - begin);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, begin, len);
    copy[len] = '\0';
    return copy;
}
