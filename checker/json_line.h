// A reader of the extension's log lines: one JSON object per line, parsed
// into a small tree (objects, arrays, strings, numbers, booleans, null).
// "\u00XX" escapes stand for single bytes, as the extension writes them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace check {

struct json {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
    bool b = false;
    double number = 0;
    std::string text;  // string_v
    std::vector<json> items;
    std::map<std::string, json> members;

    const json *get(const std::string &key) const;  // null when absent or not an object
    std::string str(const std::string &key) const;  // "" when absent or not a string
    long long num(const std::string &key) const;    // 0 when absent or not a number
};

// Parses one line; false on anything that is not one JSON object.
bool parse_json_line(const std::string &line, json &out);

}  // namespace check
