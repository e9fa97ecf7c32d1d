// A strict recursive reader of one JSON object, enough for the extension's
// log lines; a line that is cut or malformed is refused, never guessed at.
#include "json_line.h"

#include <cstdlib>

namespace check {

// The pointer leads into this object's own members, so it holds only while the tree lives and that
// member is not replaced. A present member of another kind is still returned, so callers check its
// kind before using it.
const json *json::get(const std::string &key) const {
    if (kind != object_v) return nullptr;
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// An absent member, one of another kind and a real empty string all give the same result; use
// get() where the difference matters.
std::string json::str(const std::string &key) const {
    const json *j = get(key);
    return j && j->kind == string_v ? j->text : std::string();
}

// The double is cut toward zero, so 2.9 gives 2. A string such as "12" is not converted and gives
// 0.
long long json::num(const std::string &key) const {
    const json *j = get(key);
    return j && j->kind == number_v ? static_cast<long long>(j->number) : 0;
}

namespace {

// A cursor over one line: each successful read leaves i just past what it took. A false result
// ends the whole parse, so neither i nor depth is restored on failure.
struct parser {
    const std::string &s;
    size_t i = 0;
    int depth = 0;

    void blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    }
    // The word is compared in full before i moves, so after a mismatch value() can try the next
    // word, or a number, at the same place.
    bool literal(const char *w) {
        for (size_t k = 0; w[k]; ++k)
            if (i + k >= s.size() || s[i + k] != w[k]) return false;
        while (*w++) ++i;
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // A code point below 0x100 is one byte (the extension's "\u00XX"); others as UTF-8.
    static void put(std::string &out, unsigned cp) {
        // For example, 0xe9 becomes the single byte E9, while 0x20ac becomes E2 82 AC. Four hex
        // digits reach 0xffff at most, so three bytes are enough.
        if (cp < 0x100) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // Decodes into out up to the closing quote and steps past it. Reaching the end of the line
    // first means failure, which is how a line cut inside a text is refused.
    bool string(std::string &out) {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) return false;
            const char e = s[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // i is already past the 'u', so all four digits must lie within the line before
                // s[i + k] is read.
                if (i + 4 > s.size()) return false;
                unsigned cp = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = hex(s[i + k]);
                    if (h < 0) return false;
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                i += 4;
                put(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(json &out) {
        // Bounds the recursion. The outermost value is level 1 and scalars take a level too, so a
        // value at level 33 fails the parse.
        if (++depth > 32) return false;
        blank();
        if (i >= s.size()) return false;
        bool ok = true;
        const char c = s[i];
        if (c == '{') {
            out.kind = json::object_v;
            ++i;
            blank();
            if (i < s.size() && s[i] == '}') {
                ++i;
            } else {
                for (;;) {
                    // After a comma another key must follow, so {"a":1,} is refused.
                    blank();
                    std::string key;
                    json v;
                    if (!string(key)) return false;
                    blank();
                    if (i >= s.size() || s[i++] != ':') return false;
                    if (!value(v)) return false;
                    // When a key is repeated, the last value replaces the earlier one.
                    out.members[key] = std::move(v);
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        break;
                    }
                    return false;
                }
            }
        } else if (c == '[') {
            out.kind = json::array_v;
            ++i;
            blank();
            if (i < s.size() && s[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    json v;
                    if (!value(v)) return false;
                    out.items.push_back(std::move(v));
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        break;
                    }
                    return false;
                }
            }
        } else if (c == '"') {
            out.kind = json::string_v;
            ok = string(out.text);
        } else if (literal("true")) {
            out.kind = json::bool_v;
            out.b = true;
        } else if (literal("false")) {
            out.kind = json::bool_v;
        } else if (literal("null")) {
            out.kind = json::null_v;
        } else {
            // strtod needs the terminating zero that c_str() provides; the distance it moved tells
            // how far to advance i. No movement means no value starts here.
            const char *start = s.c_str() + i;
            char *end = nullptr;
            out.number = std::strtod(start, &end);
            if (end == start) return false;
            out.kind = json::number_v;
            i += static_cast<size_t>(end - start);
        }
        --depth;
        return ok;
    }
};

}  // namespace

bool parse_json_line(const std::string &line, json &out) {
    parser p{line};
    // Clears what a reused object held from an earlier line. After a failure it may hold a partly
    // read tree.
    out = json{};
    if (!p.value(out) || out.kind != json::object_v) return false;
    p.blank();
    // Only blanks may follow the object, so two objects on one line are refused.
    return p.i == line.size();
}

}  // namespace check
