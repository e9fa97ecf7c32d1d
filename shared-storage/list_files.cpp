// Readers of the plain list files of a rule package (see list_files.h): they
// fill the black URL map, the params flags of func_dict, the RCE pattern chain
// and the reverse-ordered sets of file names in the area of a build pass.
//
// Every reader runs once per build pass (size pass, final area, copy area) and
// makes the same area allocations in the same order with the same sizes and
// values each time; nothing that varies between passes (heap addresses,
// unset library fields) is stored into an area.
//
// File-name lists and scale. The suffix reduction keeps the suspicious-file
// list free of two entries of which one ends with the other. Walking the list
// for every new line would be quadratic on lists of a million lines, so the
// list carries an index: the entries ordered by their reversed text. Because
// no reversed text is a prefix of another, "does the text end with an entry"
// is answered by the single predecessor of the reversed text, and "entries
// that end with the text" are the contiguous keys that start with the reversed
// text. The results are the list order and the entries of the literal walk.
#include "list_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "brp_map.h"
#include "messages.h"
#include "pattern_copy.h"
#include "rev_ordered_set.h"
#include "text_util.h"

susp_entry *susp_head = nullptr;
susp_entry *susp_tail = nullptr;

namespace {


// Trimming of black URL and RCE lines: leading spaces (0x20 only), trailing
// space, line feed, tab and carriage return.
std::string_view trim_list_line(const char *line, size_t len) {
    std::string_view s(line, len);
    size_t begin = 0;
    while (begin < s.size() && s[begin] == ' ') ++begin;
    size_t end = s.size();
    while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\t' || s[end - 1] == '\r'))
        --end;
    return s.substr(begin, end - begin);
}

bool is_file_name_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// ---------------------------------------------------------------------------
// Ending index of the suspicious-file list
// ---------------------------------------------------------------------------

struct rev_text {
    const char *text;
    size_t len;
};

rev_text key_of(const susp_entry *e) { return {e->text, e->len}; }
rev_text key_of(const rev_text &t) { return t; }

// Lexicographic order of the reversed texts (bytes taken unsigned). Any
// lexicographic byte order keeps the keys that start with a given reversed
// text contiguous, which is all the index needs.
int rev_compare(rev_text a, rev_text b) {
    const size_t n = std::min(a.len, b.len);
    for (size_t i = 1; i <= n; ++i) {
        const auto ca = static_cast<unsigned char>(a.text[a.len - i]);
        const auto cb = static_cast<unsigned char>(b.text[b.len - i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

struct rev_less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A &a, const B &b) const {
        return rev_compare(key_of(a), key_of(b)) < 0;
    }
};

// The entries of the list, by reversed text. Changed together with the list.
std::set<susp_entry *, rev_less> &susp_index() {
    static std::set<susp_entry *, rev_less> index;
    return index;
}

bool ends_with(rev_text text, rev_text ending) {
    return ending.len != 0 && text.len >= ending.len &&
           std::memcmp(text.text + (text.len - ending.len), ending.text, ending.len) == 0;
}

void unlink_entry(susp_entry *e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        susp_head = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        susp_tail = e->prev;
    std::free(e->text);
    std::free(e);
}

// The entry's record (with its index node) could not be allocated.
[[noreturn]] void susp_record_failed(const char *path) {
    fatal("[0003] Something wrong in preparing susp file list %s\n", path);
}

// Appends a new entry for `text` at the tail.
void append_susp_entry(const char *path, const char *text, size_t len) {
    auto *e = static_cast<susp_entry *>(std::malloc(sizeof(susp_entry)));
    if (e == nullptr) susp_record_failed(path);
    e->text = static_cast<char *>(std::malloc(len + 1));
    if (e->text == nullptr) fatal("[0004] Something wrong in preparing susp file list %s and %s\n", path, text);
    std::memcpy(e->text, text, len + 1);
    e->len = len;
    e->next = nullptr;
    e->prev = susp_tail;
    // The index node belongs to the entry's record; it failing is the
    // record failing.
    bool indexed = false;
    try {
        indexed = susp_index().insert(e).second;
    } catch (const std::bad_alloc &) {
        indexed = false;
    }
    if (!indexed) susp_record_failed(path);
    if (susp_tail != nullptr)
        susp_tail->next = e;
    else
        susp_head = e;
    susp_tail = e;
}

// A stored (reversed) key of a set being built.
struct built_key {
    char *stored;
    size_t len;
};

// The set's order of stored keys: bytes taken as signed, the shorter key
// first on a common prefix (as the set's own exact comparison orders them).
bool set_order_less(const built_key &a, const built_key &b) {
    const size_t n = std::min(a.len, b.len);
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<signed char>(a.stored[i]);
        const auto y = static_cast<signed char>(b.stored[i]);
        if (x != y) return x < y;
    }
    return a.len < b.len;
}


}  // namespace

// ---------------------------------------------------------------------------
// Black URL list
// ---------------------------------------------------------------------------

int add_file_value_item_map(const char *line, size_t len, typed_map *map, brp_area *area) {
    const std::string_view entry = trim_list_line(line, len);
    if (entry.empty()) return 0;
    char *key = strndup(entry.data(), entry.size());
    if (key == nullptr) return -1;
    brp_store_u32(staged(map), 1);
    if (brp_map_set_(tmap(map), key, staged(map), 4, area) < 0)
        fatal("[0001] Something wrong on file or url init\n");
    std::free(key);
    return 0;
}

void read_file_from_map(const char *path, typed_map *map, brp_area *area) {
    vorq_for_each_list_line(path, [&](char *line, size_t len) {
        if (add_file_value_item_map(line, len, map, area) != 0) fatal("[0002] Something wrong on url creation\n");
        return true;
    });
}

// ---------------------------------------------------------------------------
// Params list
// ---------------------------------------------------------------------------

params_line parse_params_line(const char *line, size_t len) {
    const std::string_view s(line, len);
    params_line out;
    size_t pos = 0;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    const size_t sep = s.find_first_of(": ", pos);
    if (sep == std::string_view::npos) return out;
    out.name = s.substr(pos, sep - pos);
    pos = sep + 1;
    while (pos < s.size()) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == ':')) ++pos;
        size_t end = s.find_first_of(", \n\r", pos);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view token = s.substr(pos, end - pos);
        if (token == "suspicious_files_list")
            out.mask |= PARAMS_SUSPICIOUS_FILES;
        else if (token == "black_urls_list")
            out.mask |= PARAMS_BLACK_URLS;
        else if (token == "rce_patterns_list")
            out.mask |= PARAMS_RCE_PATTERNS;
        else if (token == "log_check_list")
            out.mask |= PARAMS_LOG_CHECK;
        pos = end + 1;  // past the token's delimiter
    }
    return out;
}

int add_params_value_item_map(const char *line, size_t len, typed_map *func_dict, brp_area *area) {
    const params_line p = parse_params_line(line, len);
    if (p.name.empty() || p.mask == 0) return 0;
    const std::string name(p.name);
    auto *descriptor = static_cast<char *>(brp_map_get_(tmap(func_dict), name.c_str(), area));
    func_dict->found = descriptor;
    // A descriptor is "<letter>s0"; one shorter than three characters has no
    // flag position, and writing there would overwrite its terminator.
    if (descriptor != nullptr && strnlen(descriptor, DESCRIPTOR_PARAMS_FLAG + 1) == DESCRIPTOR_PARAMS_FLAG + 1)
        descriptor[DESCRIPTOR_PARAMS_FLAG] = static_cast<char>('0' + p.mask);
    return 0;
}

void read_file_params_from_map(const char *path, typed_map *func_dict, brp_area *area) {
    vorq_for_each_list_line(path, [&](char *line, size_t len) {
        add_params_value_item_map(line, len, func_dict, area);
        return true;
    });
}

// ---------------------------------------------------------------------------
// RCE pattern list
// ---------------------------------------------------------------------------

rce_pattern *add_file_value_item_storage(rce_pattern *prev, const char *line, size_t len, brp_area *area,
                                         int *out_of_room) {
    const std::string_view trimmed = trim_list_line(line, len);
    if (trimmed.empty()) return prev;

    auto *rec = static_cast<rce_pattern *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rce_pattern))));
    if (rec == nullptr) {
        if (out_of_room != nullptr) *out_of_room = 1;
        return nullptr;
    }

    std::string_view pattern = trimmed;
    int32_t log = 0;
    const size_t bar1 = trimmed.find('|');
    if (bar1 != std::string_view::npos) {
        const size_t bar2 = trimmed.find('|', bar1 + 1);
        if (bar2 != std::string_view::npos) {
            log = trimmed.substr(bar1 + 1, bar2 - bar1 - 1) == "log" ? 1 : 0;
            pattern = trimmed.substr(bar2 + 1);
        }
    }
    // The line need not be NUL-terminated at `len`: copy the pattern first.
    const std::string pattern_text(pattern);
    char *text = brp_strndup(area, pattern_text.c_str(), pattern_text.size());
    if (text == nullptr) {
        if (out_of_room != nullptr) *out_of_room = 1;
        return nullptr;
    }
    rec->pattern = text;
    rec->log = log;
    rec->rc = -1;

    pattern_copy copy;
    if (compile_pattern_copy(text, area, &copy)) {
        rec->code = copy.code;
        rec->code_size = copy.code_size;
        rec->study = copy.study;
        rec->study_size = copy.study_size;
        rec->rc = 1;
    }

    if (prev != nullptr) prev->next = rec;
    return rec;
}

rce_pattern *read_file_from_storage(const char *path, brp_area *area, int *out_of_room_flag) {
    rce_pattern *head = nullptr;
    rce_pattern *last = nullptr;
    bool out_of_room = false;
    vorq_for_each_list_line(path, [&](char *line, size_t len) {
        int full = 0;
        rce_pattern *rec = add_file_value_item_storage(last, line, len, area, &full);
        if (full != 0) {
            out_of_room = true;
            return false;
        }
        if (rec != last) {
            if (head == nullptr) head = rec;
            last = rec;
        }
        return true;
    });
    if (out_of_room && out_of_room_flag != nullptr) *out_of_room_flag = 1;
    return out_of_room ? nullptr : head;
}

// ---------------------------------------------------------------------------
// File-name lists
// ---------------------------------------------------------------------------

size_t prepare_file_name(char *line) {
    char *hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    size_t end = std::strlen(line);
    while (end > 0 && is_file_name_blank(line[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && is_file_name_blank(line[begin])) ++begin;
    const size_t len = end - begin;
    std::memmove(line, line + begin, len);
    line[len] = '\0';
    return len;
}

int strstr_rev(const char *text, const char *ending) {
    return ends_with({text, std::strlen(text)}, {ending, std::strlen(ending)}) ? 1 : 0;
}

int chek_susp_file_substring(const char *text) {
    if (susp_head == nullptr) return 0;
    if (std::strchr(text, '.') == nullptr) return 1;
    const rev_text t{text, std::strlen(text)};
    auto &index = susp_index();
    // Entries that end with the text (an equal one included) are more
    // specific: they go, and the text takes their place at the tail. Their
    // reversed texts start with the reversed text, so they are contiguous
    // from its lower bound.
    auto it = index.lower_bound(t);
    while (it != index.end() && ends_with(key_of(*it), t)) {
        susp_entry *e = *it;
        it = index.erase(it);
        unlink_entry(e);
    }
    // An entry that the text ends with is more general: the text is skipped.
    // In a list where no entry ends with another, only the predecessor of the
    // reversed text can be one.
    if (it != index.begin() && ends_with(t, key_of(*std::prev(it)))) return 1;
    return 0;
}

void add_susp_file_to_list(const char *path) {
    vorq_for_each_list_line(path, [&](char *line, size_t) {
        const size_t len = prepare_file_name(line);
        if (len == 0) return true;
        if (chek_susp_file_substring(line) == 0) append_susp_entry(path, line, len);
        return true;
    });
}

void free_susp_list(void) {
    susp_index().clear();
    susp_entry *e = susp_head;
    while (e != nullptr) {
        susp_entry *next = e->next;
        std::free(e->text);
        std::free(e);
        e = next;
    }
    susp_head = nullptr;
    susp_tail = nullptr;
}

void read_rev_ordered_set_from_list(rev_ordered_set *set, brp_area *area) {
    if (susp_head == nullptr) return;
    uint32_t count = 0;
    for (const susp_entry *e = susp_head; e != nullptr; e = e->next) ++count;
    vorq_initialize_rev_ordered_set(set, static_cast<int32_t>(count), area);

    // The allocations are those of inserting every entry in list order: one
    // key copy of len + 1 bytes per entry while the set has room (no entry
    // ends with another, so none is found present). Only the placement in the
    // array differs: one sort instead of a shift per insertion.
    std::vector<built_key> keys;
    keys.reserve(set->capacity);
    for (const susp_entry *e = susp_head; e != nullptr && keys.size() < set->capacity; e = e->next) {
        auto *stored = static_cast<char *>(vorq_rev_set_alloc(set->area, uint64_t{e->len} + 1));
        if (stored == nullptr) continue;  // that insertion fails; the set stays as it was
        for (size_t k = 0; k < e->len; ++k) stored[k] = e->text[e->len - 1 - k];
        stored[e->len] = '\0';
        keys.push_back({stored, e->len});
    }
    std::sort(keys.begin(), keys.end(), set_order_less);
    for (size_t i = 0; i < keys.size(); ++i) brp_store_ptr(set->items + i * sizeof(void *), keys[i].stored);
    set->count = static_cast<uint32_t>(keys.size());
}

void read_rev_ordered_set_from_file(const char *path, rev_ordered_set *set, brp_area *area) {
    free_susp_list();
    add_susp_file_to_list(path);
    read_rev_ordered_set_from_list(set, area);
    free_susp_list();
}

int copy_rev_ordered_set_from_list(rev_ordered_set *dest, const rev_ordered_set *src, brp_area *area) {
    vorq_initialize_rev_ordered_set(dest, static_cast<int32_t>(src->capacity), area);
    if (dest->capacity != src->capacity) return -1;  // the array could not be obtained
    // Only the entries the source holds: a source that is not full has null
    // slots above its count, which are not texts.
    const uint32_t n = std::min(src->count, src->capacity);
    for (uint32_t i = n; i-- > 0;) {
        const char *text = vorq_rev_ordered_item(src, i);
        char *copy = area != nullptr ? brp_strdup(area, text) : strdup(text);
        if (copy == nullptr) {
            dest->count = 0;
            return -1;
        }
        brp_store_ptr(dest->items + uint64_t{i} * sizeof(void *), copy);
    }
    dest->count = n;
    return 0;
}
