// Parameters of the current call: a fixed table of ten slots, each already
// formatted as an environment assignment ("PHPFP_A=value" .. "PHPFP_J="), the
// older caller-owned list form, the function lookup, and the quick tests that
// mark a call's letter in the queue buffer (RCE patterns, black-listed
// domains, reverse-ordered sets).
#include <pcre.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "rev_ordered_set.h"
#include "state.h"
#include "stored_regex.h"
#include "trace.h"

namespace {

constexpr int PARAM_SLOTS = 10;
constexpr size_t PARAM_PREFIX = 8;                    // "PHPFP_A="
constexpr size_t PARAM_SLOT_SIZE = 1035;
// The value area of a slot (1027 bytes) holds the longest kept value and its NUL.
static_assert(PARAM_SLOT_SIZE - PARAM_PREFIX >= 1024 + 1);
constexpr uint32_t PARAM_KEEP = 1024;                 // longer values are cut...
constexpr uint32_t PARAM_CUT = 1023;                  // ...to this length
constexpr uint32_t LIST_VALUE_MAX = 1024;
constexpr size_t DOMAIN_BUFFER = 256;

struct param_table {
    char slots[PARAM_SLOTS][PARAM_SLOT_SIZE];
    uint32_t count;
    uint32_t lengths[PARAM_SLOTS];
};

// The prefixes are part of the initial data and never change.
param_table params = {{"PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=", "PHPFP_F=", "PHPFP_G=",
                       "PHPFP_H=", "PHPFP_I=", "PHPFP_J="},
                      0,
                      {}};

// The state of the table: changed by every parameter added and every
// clearing, never 0, so that what was worked out over the parameters is
// known to hold while it stays the same (64 bits: it never wraps).
uint64_t table_state = 1;

// The set of bytes present in each parameter, made on the first test that
// needs it in a table state (fixed room, one per slot: nothing is allocated
// per call); made_in is the state it was made in, 0 for none.
struct byte_sets {
    uint64_t made_in[PARAM_SLOTS];
    uint64_t words[PARAM_SLOTS][4];
};
byte_sets present;

const uint64_t *bytes_of(int i) {
    if (present.made_in[i] != table_state) {
        uint64_t w[4] = {0, 0, 0, 0};
        const auto *v = reinterpret_cast<const unsigned char *>(params.slots[i] + PARAM_PREFIX);
        for (uint32_t k = 0, n = params.lengths[i]; k < n; ++k) w[v[k] >> 6] |= uint64_t{1} << (v[k] & 63);
        std::memcpy(present.words[i], w, sizeof w);
        present.made_in[i] = table_state;
    }
    return present.words[i];
}

// The memo slot of each parameter's text in the memo of one load, found
// on the first test of that parameter in a table state and used by every
// later test of the walk: memo_id and state say which memo and which table
// state it was found for, slot is null when the text is too long for one.
struct memo_cursor {
    uint64_t state;
    uint64_t memo_id;
    vorq_param_memo_slot *slot;
};
memo_cursor cursors[PARAM_SLOTS];

}  // namespace

// Picks a text's set in the memo (vorq_memo_hash).
uint32_t vorq_param_memo_set(const char *s, uint32_t len) {
    return static_cast<uint32_t>(vorq_memo_hash(len * VORQ_MEMO_SEED, s, len) & (VORQ_MEMO_SETS - 1));
}

namespace {

// The slot of parameter i's text in `m`, entered there when it is not in
// it (giving up the slot of its set looked up longer ago); null when the
// text is longer than a slot holds.
vorq_param_memo_slot *memo_slot_lookup(vorq_param_memo *m, int i) {
    memo_cursor &c = cursors[i];
    c.state = table_state;
    c.memo_id = m->id;
    c.slot = nullptr;
    const uint32_t len = params.lengths[i];
    if (len > VORQ_MEMO_TEXT) return nullptr;
    const char *v = params.slots[i] + PARAM_PREFIX;
    vorq_param_memo_slot *set = &m->slots[2 * vorq_param_memo_set(v, len)];
    const uint32_t now = ++m->clock;
    for (int way = 0; way < 2; ++way)
        if (set[way].len == len && std::memcmp(set[way].text, v, len) == 0) {
            set[way].used = now;
            return c.slot = &set[way];
        }
    vorq_param_memo_slot *s = set[0].used <= set[1].used ? &set[0] : &set[1];
    // Another parameter of this call may have found its text in the slot
    // given up: it looks its text up again.
    for (memo_cursor &other : cursors)
        if (other.slot == s) other.state = 0;
    std::memset(s->tried, 0, sizeof s->tried);
    std::memset(s->matched, 0, sizeof s->matched);
    s->len = len;
    std::memcpy(s->text, v, len);
    s->used = now;
    c.state = table_state;
    return c.slot = s;
}

// The slot of parameter i's text, as memo_slot_lookup finds it, without a
// call when this table state already found it (every rule of a walk asks).
inline vorq_param_memo_slot *memo_slot_of(vorq_param_memo *m, int i) {
    const memo_cursor &c = cursors[i];
    if (c.state == table_state && c.memo_id == m->id) return c.slot;
    return memo_slot_lookup(m, i);
}

// A run's result that any later run of the same pattern on the same text
// gives again: a hit, a miss, or a match or recursion limit reached (the
// limits are the same at every run). Anything else (no memory) is answered
// as a miss this time, and not remembered.
bool settled(int rc) {
    return rc > 0 || rc == PCRE_ERROR_NOMATCH || rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT;
}

}  // namespace

uint64_t vorq_param_memo_answers;

bool vorq_param_test_known_miss(const vorq_pattern_ref *ref, bool first_only) {
    if (params.count == 0) return true;  // a parameter test fails without parameters
    vorq_param_memo *memo = ref->index->memo;
    const uint32_t number = ref->number;
    if (memo == nullptr || number >= VORQ_MEMO_PATTERNS) return false;
    const uint32_t word = number / 64;
    const uint64_t mask = uint64_t{1} << (number % 64);
    const uint32_t n = first_only ? 1 : params.count;
    for (uint32_t i = 0; i < n; ++i) {
        const vorq_param_memo_slot *slot = memo_slot_of(memo, static_cast<int>(i));
        if (slot == nullptr || (slot->tried[word] & mask) == 0 || (slot->matched[word] & mask) != 0) return false;
    }
    return true;
}

const char *vorq_param_at(int i, uint32_t *len) {
    *len = params.lengths[i];
    return params.slots[i] + PARAM_PREFIX;
}

int vorq_param_pattern_hits(const unsigned char *code, int i) {
    auto *ref = reinterpret_cast<vorq_pattern_ref *>(const_cast<unsigned char *>(code));
    if (i < 0 || static_cast<uint32_t>(i) >= params.count) return 0;
    vorq_pattern *p = ref->pattern != nullptr ? ref->pattern : vorq_pattern_find(ref);
    if (p == nullptr) return 0;
    // An earlier call's answer for the same text: only a run of this
    // load's pattern put it there, so the pattern compiled.
    vorq_param_memo *memo = ref->index->memo;
    const uint32_t number = ref->number;
    vorq_param_memo_slot *slot =
        memo != nullptr && number < VORQ_MEMO_PATTERNS ? memo_slot_of(memo, i) : nullptr;
    const uint32_t word = number / 64;
    const uint64_t mask = uint64_t{1} << (number % 64);
    if (slot != nullptr && (slot->tried[word] & mask) != 0) {
        ++vorq_param_memo_answers;
        return (slot->matched[word] & mask) != 0 ? 1 : 0;
    }
    if (!vorq_pattern_ready(p)) return 0;
    // Rules that share a text share its pattern: the first of a call's
    // walk to test a parameter with it answers for the rest (texts the
    // memo does not hold).
    static_assert(PARAM_SLOTS <= 16, "one bit per slot in vorq_pattern's answers");
    if (p->answers_of != table_state) {
        p->answers_of = table_state;
        p->answers_known = p->answers_hit = 0;
    }
    const auto bit = static_cast<uint16_t>(1u << i);
    if ((p->answers_known & bit) != 0) return (p->answers_hit & bit) != 0 ? 1 : 0;
    if (p->filter == VORQ_FILTER_UNKNOWN) vorq_pattern_filter_init(p);
    const uint32_t len = params.lengths[i];
    const char *v = params.slots[i] + PARAM_PREFIX;
    const int rc = vorq_pattern_may_match(p, v, len, p->filter_uses_bytes ? bytes_of(i) : nullptr)
                       ? vorq_run_ready(p, v, static_cast<int>(len))
                       : PCRE_ERROR_NOMATCH;
    const bool hit = rc > 0;
    // Remembered for the later calls.
    if (slot != nullptr && settled(rc)) {
        slot->tried[word] |= mask;
        if (hit) slot->matched[word] |= mask;
    }
    p->answers_known |= bit;
    if (hit) p->answers_hit |= bit;
    return hit ? 1 : 0;
}

extern "C" {

int vorq_add_func_param_value_add_new(const char *value, int len) {
    if (params.count >= PARAM_SLOTS) return -1;
    uint32_t n = len < 0 ? 0 : static_cast<uint32_t>(len);
    if (n > PARAM_KEEP) n = PARAM_CUT;
    if (value == nullptr) n = 0;
    // The whole recorded length is copied, NUL bytes included, and then
    // terminated: every test reads `n` bytes, and a copy that stopped at an
    // embedded NUL would leave an earlier call's bytes under that length
    // (and hide what follows the NUL from the tests).
    char *dst = params.slots[params.count] + PARAM_PREFIX;
    if (n > 0) std::memcpy(dst, value, n);
    dst[n] = '\0';
    params.lengths[params.count] = n;
    params.count++;
    ++table_state;
    return 0;
}

int vorq_add_func_param_value_new(const char *value, int len) { return vorq_add_func_param_value_add_new(value, len); }
int vorq_add_func_param_new(const char *value, int len) { return vorq_add_func_param_value_new(value, len); }

void vorq_free_func_params_new(void) {
    params.count = 0;
    ++table_state;
    vorq_judgement_forget();  // the table is another call's now
}

int vorq_get_params_new_numb(void) { return static_cast<int>(params.count); }

const char *vorq_get_params_index_new(int *index, int *len) {
    if (index == nullptr) return nullptr;
    if (*index < 0 || static_cast<uint32_t>(*index) >= params.count) {
        *index = -1;
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    if (len != nullptr) *len = static_cast<int>(params.lengths[*index]);
    return params.slots[*index] + PARAM_PREFIX;
}

const char *vorq_get_params_new(int *index, int *len) {
    const char *v = vorq_get_params_index_new(index, len);
    if (index != nullptr && *index != -1) ++*index;
    return v;
}

const char *vorq_get_params_new_raw(int index) {
    if (index < 0 || index >= PARAM_SLOTS || static_cast<uint32_t>(index) >= params.count) return nullptr;
    return params.slots[index];
}

// ---- the older list form ---------------------------------------------------

int vorq_add_func_param_value_add(vorq_func_param_list *list, const char *value, const char *text, int len,
                                  int /*ignored*/) {
    if (list == nullptr) return -1;
    if (value == nullptr) value = "";
    uint32_t n = len < 0 ? 0 : static_cast<uint32_t>(len);
    if (n > LIST_VALUE_MAX) n = LIST_VALUE_MAX;
    const size_t have = strnlen(value, n);
    auto *node = static_cast<vorq_func_param_node *>(std::calloc(1, sizeof(vorq_func_param_node)));
    char *v = node != nullptr ? vorq_inner_strndup(value, have) : nullptr;
    char *t = (v != nullptr && text != nullptr) ? vorq_inner_strdup(text) : nullptr;
    if (node == nullptr || v == nullptr || (text != nullptr && t == nullptr)) {
        std::free(t);
        std::free(v);
        std::free(node);
        list->error = 1;
        return -1;
    }
    node->value = v;
    node->text = t;
    node->length = static_cast<int32_t>(have);
    node->index = list->tail != nullptr ? list->tail->index + 1 : 1;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
    return 0;
}

int vorq_add_func_param_value(vorq_func_param_list *list, const char *value, const void * /*ignored*/, int len) {
    return vorq_add_func_param_value_add(list, value, nullptr, len, 0);
}

int vorq_add_func_param(vorq_func_param_list *params_list, const char *value, int len) {
    return vorq_add_func_param_value(params_list, value, nullptr, len);
}

void vorq_free_func_params(vorq_func_param_list *list) {
    if (list == nullptr) return;
    vorq_func_param_node *n = list->head;
    while (n != nullptr) {
        vorq_func_param_node *next = n->next;
        std::free(n->value);
        std::free(n->text);
        std::free(n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
}

// ---- function lookup ------------------------------------------------------------

const char *vorq_is_function_hooked(const char *name, char out[3]) {
    if (func_dict_ptr == nullptr || name == nullptr || out == nullptr) return nullptr;
    const char *d = static_cast<const char *>(map_get_(tmap(func_dict_ptr), name));
    if (d == nullptr) return nullptr;
    std::memcpy(out, d, 3);  // the loader checked that every descriptor has 3 bytes
    return out;
}

int vorq_get_params_flags(const char *descriptor) {
    if (descriptor == nullptr) return 0;
    return static_cast<unsigned char>(descriptor[2]) - '0';
}

// ---- parameter tests --------------------------------------------------------------

int vorq_fast_bad_syscall_detection_files(const void * /*ignored*/, const void *first) {
    if (params.count == 0 || first == nullptr) return 0;
    for (uint32_t i = 0; i < params.count; ++i) {
        const uint32_t len = params.lengths[i];
        if (len < 2) continue;
        for (const rce_pattern *p = static_cast<const rce_pattern *>(first); p != nullptr; p = p->next) {
            if (p->rc <= 0) continue;
            if (vorq_param_pattern_hits(p->code, static_cast<int>(i)) != 0) {
                if (p->log == 1) vorq_set_logger_rce();
                return 1;
            }
        }
    }
    return 0;
}

void vorq_extract_domain_name(const char *text, char *out, int out_size) {
    if (out == nullptr || out_size <= 0) return;
    const size_t cap = static_cast<size_t>(out_size) - 1;
    size_t w = 0;
    auto put = [&](const char *from, size_t n) {
        for (size_t i = 0; i < n && w < cap; ++i) out[w++] = from[i];
    };
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    const size_t len = std::strlen(text);
    if (len == 0) {
        out[0] = '\0';
        return;
    }
    if (len <= 3) {
        put(text, len);
        out[w] = '\0';
        return;
    }
    const char *s = std::strstr(text, "://");
    s = s != nullptr ? s + 3 : text;
    const size_t rest = std::strlen(s);
    if (rest > 3) {
        if (s[0] == 'w' && s[1] == 'w' && s[2] == 'w' && s[3] == '.') s += 4;
        size_t n = std::strcspn(s, ":/");
        put(s, n);
    } else {
        put(s, rest);
    }
    out[w] = '\0';
}

int vorq_fast_bad_syscall_detection_by_map_domain(const void * /*ignored*/, const void *map) {
    if (params.count == 0 || map == nullptr) return 0;
    hash_map *m = const_cast<hash_map *>(&static_cast<const typed_map *>(map)->map);
    char domain[DOMAIN_BUFFER];
    for (uint32_t i = 0; i < params.count; ++i) {
        if (params.lengths[i] < 5) continue;
        vorq_extract_domain_name(params.slots[i] + PARAM_PREFIX, domain, sizeof domain);
        if (map_get_(m, domain) != nullptr) return 1;
    }
    return 0;
}

int vorq_fast_bad_syscall_detection_by_map_reverse(const void *set) {
    if (params.count == 0 || set == nullptr) return 0;
    const auto *s = static_cast<const rev_ordered_set *>(set);
    for (uint32_t i = 0; i < params.count; ++i) {
        if (params.lengths[i] <= 4) continue;
        if (vorq_rev_ordered_find_partial(s, params.slots[i] + PARAM_PREFIX, params.lengths[i]) >= 0) return 1;
    }
    return 0;
}

void vorq_param_check(char *letter, const void * /*ignored*/, int flags) {
    if (letter == nullptr || flags == 0 || global_data_ptr == nullptr) return;
    bool hit = false;
    if ((flags & 4) != 0 && vorq_fast_bad_syscall_detection_files(nullptr, global_data_ptr->rce_patterns)) hit = true;
    if (!hit && (flags & 2) != 0 && black_urls_ptr != nullptr &&
        vorq_fast_bad_syscall_detection_by_map_domain(nullptr, black_urls_ptr))
        hit = true;
    if (hit) *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(*letter)));
}

}  // extern "C"
