// Checks of the restored list tables against the list files (see
// verify_lists.h). Each source entry must be found as the readers stored it,
// and an altered probe of it must not be found.
#include "verify_lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "brp_map.h"
#include "list_files.h"
#include "messages.h"
#include "rev_ordered_set.h"
#include "text_util.h"

namespace {

// The negative probe of an entry: the entry followed by "1______1", a text
// that no list should hold. It is formatted into a line-sized buffer; an entry
// so long that the probe would be cut there (down to the entry itself, for an
// entry of 4095 characters) gets its whole probe instead.
class probe {
public:
    explicit probe(const char *entry) {
        const int n = std::snprintf(buf_, sizeof buf_, "%s1______1", entry);
        if (n >= 0 && static_cast<size_t>(n) < sizeof buf_) {
            text_ = buf_;
        } else {
            long_ = std::string(entry) + "1______1";
            text_ = long_.c_str();
        }
    }
    probe(const probe &) = delete;
    probe &operator=(const probe &) = delete;
    const char *text() const { return text_; }

private:
    char buf_[LIST_LINE_BUFFER];
    std::string long_;
    const char *text_ = nullptr;
};

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};
using trimmed_text = std::unique_ptr<char, free_deleter>;

// A lookup keeps its result in the map's `found` word.
void *lookup(typed_map *map, const char *key) {
    void *value = map_get_(tmap(map), key);
    map->found = value;
    return value;
}

}  // namespace

void check_file_rev_ordered_set(const char *path, const rev_ordered_set *set) {
    free_susp_list();
    add_susp_file_to_list(path);
    for (const susp_entry *e = susp_head; e != nullptr; e = e->next) {
        if (vorq_rev_ordered_find(set, e->text, static_cast<uint32_t>(e->len)) < 0)
            fatal("[0130] Something wrong on finding of %s\n", e->text);
        const probe p(e->text);
        if (vorq_rev_ordered_find(set, p.text(), static_cast<uint32_t>(std::strlen(p.text()))) >= 0)
            fatal("[0131] Something wrong on finding of %s(should be absent)\n", p.text());
    }
    free_susp_list();
}

void check_file(const char *path, typed_map *map) {
    vorq_for_each_list_line(path, [&](char *line, size_t) {
        const trimmed_text entry(vorq_my_strtrim(line));
        if (!entry || entry.get()[0] == '\0') return true;
        if (lookup(map, entry.get()) == nullptr)
            fatal("[0132] Something wrong on finding of %s, filename: '%s'\n", entry.get(), path);
        const probe p(entry.get());
        if (lookup(map, p.text()) != nullptr)
            fatal("[0133] Something wrong on finding of %s(should be absent), filename: '%s'\n", p.text(), path);
        return true;
    });
}

void check_param(const char *line, size_t len, typed_map *func_dict) {
    const params_line p = parse_params_line(line, len);
    if (p.name.empty() || p.mask == 0) return;
    const std::string name(p.name);
    const auto *descriptor = static_cast<const char *>(lookup(func_dict, name.c_str()));
    if (descriptor == nullptr) fatal("[0134] Something wrong on params checking %s\n", name.c_str());
    // A descriptor too short to have a flag position cannot match any mask.
    const bool has_flag = strnlen(descriptor, DESCRIPTOR_PARAMS_FLAG + 1) == DESCRIPTOR_PARAMS_FLAG + 1;
    if (!has_flag || static_cast<unsigned>(descriptor[DESCRIPTOR_PARAMS_FLAG] - '0') != p.mask)
        fatal("[0135] Something wrong on params value checking %s\n", name.c_str());
}

void check_file_param(const char *path, typed_map *func_dict) {
    vorq_for_each_list_line(path, [&](char *line, size_t len) {
        check_param(line, len, func_dict);
        return true;
    });
}

void check_file_rce(const char *path, const rce_pattern *first) {
    // The chain's patterns by log mode, gathered once: a line is then one
    // lookup instead of a walk of the whole chain (quadratic on long lists).
    // A record with another log value than 0 or 1 matches no line.
    std::unordered_set<std::string_view> stored[2];
    for (const rce_pattern *r = first; r != nullptr; r = r->next) {
        const char *text = r->pattern;  // packed record: read by value
        const int32_t log = r->log;
        if (text != nullptr && (log == 0 || log == 1)) stored[log].emplace(text);
    }
    vorq_for_each_list_line(path, [&](char *line, size_t) {
        const trimmed_text copy(vorq_my_strtrim(line));
        if (!copy || copy.get()[0] == '\0') return true;
        const std::string_view text(copy.get());
        const size_t bar1 = text.find('|');
        if (bar1 == std::string_view::npos) fatal("[0137] Something wrong on rce checking %s\n", line);
        const size_t bar2 = text.find('|', bar1 + 1);
        if (bar2 == std::string_view::npos) fatal("[0138] Something wrong on rce checking %s\n", line);
        const int32_t log = text.substr(bar1 + 1, bar2 - bar1 - 1) == "log" ? 1 : 0;
        const std::string_view pattern = text.substr(bar2 + 1);
        if (stored[log].count(pattern) != 0) return true;
        fatal("[0139] Something wrong on rce checking %s\n", line);
    });
}
