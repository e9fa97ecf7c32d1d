// The extension's normalisation of long string parameters, reproduced for
// the tool: the extension builds its texts in static buffers inside PHP, so
// the same steps are written here over std::string and checked against the
// same cases (tests/checker). Keep the two in step.
#include "params.h"

#include "vorq.h"

namespace check {

namespace {

constexpr size_t table_keep = 1024;
constexpr size_t head_keep = 511;
constexpr size_t tail_keep = 512;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The whole normalised text: after any byte that is not a blank, '/' or
// '.', the normalisation is back in its first state.
std::string normalise(const std::string &s) {
    enum { plain, blank, slash, slash_dot } state = plain;
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (state) {
        case blank:
            if (is_blank(c)) continue;
            break;
        case slash:
            if (c == '/') continue;
            if (c == '.') {
                state = slash_dot;
                continue;
            }
            break;
        case slash_dot:
            if (c == '/') {  // "/./"
                state = slash;
                continue;
            }
            out += '.';
            break;
        case plain:
            break;
        }
        if (is_blank(c)) {
            out += ' ';
            state = blank;
        } else {
            out += c;
            state = c == '/' ? slash : plain;
        }
    }
    if (state == slash_dot) out += '.';
    return out;
}

}  // namespace

std::string judged_text(const std::string &param) {
    if (param.size() <= table_keep) return param;
    const std::string n = normalise(param);
    if (n.size() <= table_keep) return n;
    return n.substr(0, head_keep) + n.substr(n.size() - tail_keep);
}

void add_param(const std::string &param) {
    const std::string t = judged_text(param);
    vorq_add_func_param_new(t.data(), static_cast<int>(t.size()));
}

}  // namespace check
