// Checks of compiled PCRE 8 blocks that come from files: the exclude-list
// pattern and the pattern database's PCRE entries are run as they stand,
// with no text to compile them again from.
//
// The header's layout is PCRE's private one, so before trusting it the
// checks prove it once against this process's PCRE (layout_matches): a
// different layout refuses every block instead of misreading one.
#include "pcre_block.h"

#include <pcre.h>

#include <cstring>

#include "area_check.h"

namespace {

constexpr uint32_t PCRE_MAGIC = 0x50435245;   // "PCRE", in this host's byte order
constexpr uint64_t NAME_NUMBER_SIZE = 2;      // a name entry starts with its group number

#pragma pack(push, 1)
// The header of a compiled 8-bit pattern as PCRE 8.x lays it out; read in
// place from a heap copy, never written.
struct pcre_header {
    uint32_t magic_number;       // PCRE_MAGIC
    uint32_t size;               // size of the whole block (header, name table, code)
    uint32_t options;            // public options (those compiled in)
    uint32_t flags;              // private flags (the 8-bit mode among them)
    uint32_t limit_match;        // limits set inside the pattern
    uint32_t limit_recursion;
    uint16_t first_char;         // start and required characters
    uint16_t req_char;
    uint16_t max_lookbehind;
    uint16_t top_bracket;        // highest group number
    uint16_t top_backref;        // highest back reference
    uint16_t name_table_offset;  // name table, from the block's start
    uint16_t name_entry_size;    // bytes per name entry
    uint16_t name_count;         // entries
    uint16_t ref_count;
    uint16_t dummy[3];
    uint64_t tables;             // character tables, 0 for PCRE's built-in ones
    uint64_t nullpad;            // always 0
};
#pragma pack(pop)
static_assert(sizeof(pcre_header) == VORQ_PCRE_HEADER_SIZE);
static_assert(offsetof(pcre_header, size) == VORQ_PCRE_SIZE_AT);
static_assert(offsetof(pcre_header, options) == 8);
static_assert(offsetof(pcre_header, top_bracket) == 30);
static_assert(offsetof(pcre_header, name_table_offset) == 34);
static_assert(offsetof(pcre_header, tables) == 48);

pcre_header header_of(const void *block) {
    pcre_header h;
    std::memcpy(&h, block, sizeof h);
    return h;
}

// True when pcre_header describes this process's PCRE: a pattern with named
// groups, a back reference and its own tables is compiled, and every field
// read here must agree with what pcre_fullinfo reports. Probed once.
bool layout_matches() {
    static int known = -1;
    if (known >= 0) return known == 1;
    known = 0;
    const unsigned char *tables = pcre_maketables();
    if (tables == nullptr) return false;
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile("(?<first>a)(?<second>b)\\2", PCRE_CASELESS, &error, &offset, tables);
    if (re != nullptr) {
        size_t size = 0;
        int count = 0, entry = 0, captures = 0, backref = 0;
        unsigned long options = 0;
        unsigned char *names = nullptr;
        const pcre_header h = header_of(re);
        if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &count) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &names) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) == 0 &&
            pcre_fullinfo(re, nullptr, PCRE_INFO_BACKREFMAX, &backref) == 0)
            known = h.magic_number == PCRE_MAGIC && h.size == size && h.options == options &&
                    options == PCRE_CASELESS && h.name_count == count && count == 2 &&
                    h.name_entry_size == entry && h.name_table_offset == sizeof(pcre_header) &&
                    names == reinterpret_cast<unsigned char *>(re) + h.name_table_offset &&
                    h.top_bracket == captures && captures == 2 && h.top_backref == backref && backref == 2 &&
                    h.tables == reinterpret_cast<uintptr_t>(tables) && h.nullpad == 0;
        pcre_free(re);
    }
    pcre_free(const_cast<unsigned char *>(tables));
    return known == 1;
}

// The opcodes and link size of this process's PCRE that frame a pattern's
// top-level group: compiled code starts with a bracket whose link (a
// big-endian offset of `link` bytes after the opcode) leads to its next
// alternative, and so on to the closing bracket, after which the code ends.
// Proven once on "a|b", whose layout is known; `ok` false when the linked
// PCRE lays it out otherwise (then no block passes).
struct top_group {
    unsigned char bra = 0, alt = 0, ket = 0, end = 0;
    int link = 0;
    bool ok = false;
};

uint64_t get_link(const unsigned char *p, int link) {
    uint64_t v = 0;
    for (int i = 0; i < link; ++i) v = v << 8 | p[i];
    return v;
}

const top_group &top_group_layout() {
    static const top_group layout = [] {
        top_group t;
        int link = 0;
        if (pcre_config(PCRE_CONFIG_LINK_SIZE, &link) != 0 || link < 2 || link > 4) return t;
        const char *error = nullptr;
        int offset = 0;
        pcre *re = pcre_compile("a|b", 0, &error, &offset, nullptr);
        if (re == nullptr) return t;
        size_t size = 0;
        const auto *b = reinterpret_cast<const unsigned char *>(re);
        const uint64_t code = sizeof(pcre_header);
        // bra link 'a' alt link 'b' ket link end: each branch is its opcode,
        // the link and one character opcode with its byte.
        const uint64_t branch = 1 + uint64_t(link) + 2, total = 2 * branch + 1 + uint64_t(link) + 1;
        if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) == 0 && size == code + total &&
            get_link(b + code + 1, link) == branch && get_link(b + code + branch + 1, link) == branch &&
            get_link(b + code + 2 * branch + 1, link) == 2 * branch) {
            t.bra = b[code];
            t.alt = b[code + branch];
            t.ket = b[code + 2 * branch];
            t.end = b[code + total - 1];
            t.link = link;
            t.ok = t.bra != t.alt && t.bra != t.ket && t.alt != t.ket && t.end != t.bra && t.end != t.alt &&
                   t.end != t.ket;
        }
        pcre_free(re);
        return t;
    }();
    return layout;
}

}  // namespace

bool vorq_pcre_code_ends_inside(const unsigned char *block, uint64_t size) {
    const top_group &t = top_group_layout();
    if (!t.ok || block == nullptr || size < sizeof(pcre_header)) return false;
    const pcre_header h = header_of(block);
    uint64_t at = h.name_table_offset + uint64_t(h.name_entry_size) * h.name_count;
    if (at >= size || block[at] != t.bra) return false;
    // Every step moves forward, so the walk ends within `size` steps.
    for (;;) {
        if (!in_range(at + 1, uint64_t(t.link), size)) return false;
        const uint64_t next = get_link(block + at + 1, t.link);
        if (next == 0 || !in_range(at, next + 1, size)) return false;
        at += next;
        if (block[at] == t.alt) continue;
        if (block[at] != t.ket) return false;
        const uint64_t end = at + 1 + uint64_t(t.link);
        return end < size && block[end] == t.end;
    }
}

bool vorq_sound_pcre_block(const unsigned char *block, uint64_t size) {
    if (block == nullptr || size < sizeof(pcre_header) || size > VORQ_PCRE_BLOCK_MAX || !layout_matches())
        return false;
    const pcre_header h = header_of(block);
    if (h.magic_number != PCRE_MAGIC) return false;  // also refuses the other byte order
    size_t info_size = 0;
    if (pcre_fullinfo(reinterpret_cast<const pcre *>(block), nullptr, PCRE_INFO_SIZE, &info_size) != 0 ||
        info_size != size)
        return false;
    // Own tables would be read from an address of the process that compiled it.
    if (h.tables != 0 || h.nullpad != 0) return false;
    // PCRE writes a back reference only to a group that exists.
    if (h.top_backref > h.top_bracket) return false;
    // The name table follows the header (PCRE always puts it there, and the
    // code starts where the table ends: a table placed further on would
    // start the code inside itself), and every entry (group number, name,
    // NUL) ends inside its slot.
    const uint64_t table_size = uint64_t(h.name_entry_size) * h.name_count;
    if (h.name_table_offset != sizeof(pcre_header) || !in_range(h.name_table_offset, table_size, size) ||
        h.name_table_offset + table_size >= size)
        return false;
    if (h.name_count > 0 && h.name_entry_size <= NAME_NUMBER_SIZE) return false;
    for (uint32_t i = 0; i < h.name_count; ++i) {
        const unsigned char *e = block + h.name_table_offset + uint64_t(i) * h.name_entry_size;
        if (std::memchr(e + NAME_NUMBER_SIZE, 0, h.name_entry_size - NAME_NUMBER_SIZE) == nullptr) return false;
    }
    return true;
}

bool vorq_pcre_block_compile_anchored(unsigned char *block) {
    if (block == nullptr || !layout_matches()) return false;
    constexpr uint32_t wanted = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
    const uint32_t was = header_of(block).options;
    const uint32_t now = was | wanted;
    std::memcpy(block + offsetof(pcre_header, options), &now, sizeof now);
    unsigned long options = 0;
    if (pcre_fullinfo(reinterpret_cast<const pcre *>(block), nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
        (options & wanted) == wanted)
        return true;
    std::memcpy(block + offsetof(pcre_header, options), &was, sizeof was);
    return false;
}
