// Makers of the name tables of "rules.yaml": function letters ("preffix"),
// danger marks, groups, writeloggers and the signature number ("signs"),
// each in fill mode (build pass) and check mode (restored storage).
#include "name_tables.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "brp_map.h"
#include "messages.h"
#include "yaml_walk.h"

namespace {

constexpr int fill_mode = 0;

// Keys are copied into a buffer of this size, at most one byte less.
constexpr size_t key_buffer_size = 4096;
// "%ss0" of a key buffer: up to 4095 characters, "s0" and the zero byte.
constexpr size_t descriptor_size = 4100;

// A lookup keeps its result in the map's `found` word, as every user of the
// maps does: in fill mode through the area's family, in check mode through
// the heap family's read operation on the restored map.
char *lookup(typed_map *t, const char *key, brp_area *area, int mode) {
    void *v = mode == fill_mode ? brp_map_get_(tmap(t), key, area) : map_get_(tmap(t), key);
    t->found = v;
    return static_cast<char *>(v);
}


void copy_key(char (&buffer)[key_buffer_size], const char *text) { snprintf(buffer, sizeof buffer, "%s", text); }

}  // namespace

namespace {

// The walk shared by "preffix" and "groups": every name listed under a key of
// the section is entered with a text made from the key ("%ss0", the function
// descriptor, or the key itself); the first listing wins. Check mode answers
// 1 when a stored text does not begin with the key's first character.
// While a section is off only its key can change anything (here and in the
// other makers of this file), so the walk goes from key to key.
int walk_keyed_names(yaml_walk &w, const char *section_key, const char *text_format, typed_map *map,
                     brp_area *area, int mode, const char *entry_failed) {
    depth_section section{section_key};
    char key[key_buffer_size] = {};
    while (section.on ? w.next() : w.next_key({section_key})) {
        section.feed(w);
        if (!section.on) continue;
        if (w.is_key()) {
            copy_key(key, w.scalar());
        } else if (w.is_value() && key[0] != '\0') {
            const char *stored = lookup(map, w.scalar(), area, mode);
            if (mode == fill_mode) {
                if (stored != nullptr) continue;  // the first listing wins
                char text[descriptor_size];
                snprintf(text, sizeof text, text_format, key);
                if (brp_map_set_(tmap(map), w.scalar(), text, static_cast<int32_t>(strlen(text) + 1), area) != 0)
                    fatal("%s", entry_failed);
            } else if (stored != nullptr && stored[0] != key[0]) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

int make_transformators(const char *path, typed_map *func_dict, brp_area *area, int mode) {
    yaml_walk w(path, "[0084] Failed to initialize parser!\n", "[0085] Failed to open file!\n",
                "[0300] %s: YAML error at line %lu, column %lu: %s\n");
    return walk_keyed_names(w, "preffix", "%ss0", func_dict, area, mode, "Something wrong on fields reading\n");
}

int make_danger(const char *path, typed_map *func_dict, brp_area *area, int mode) {
    yaml_walk w(path, "[0114] Failed to initialize parser!\n", "[0115] Failed to open file!\n",
                "[0301] %s: YAML error at line %lu, column %lu: %s\n");
    depth_section section{"danger"};
    while (section.on ? w.next() : w.next_key({section.key})) {
        section.feed(w);
        if (!section.on || !w.is_value()) continue;
        char *stored = lookup(func_dict, w.scalar(), area, mode);
        if (stored == nullptr) continue;
        // The kind character is the second of the descriptor; a descriptor
        // too short to have one is never written over its terminating zero,
        // and in a restored table it counts as unmarked.
        if (mode == fill_mode) {
            if (stored[0] != '\0' && stored[1] != '\0') stored[1] = 'd';
        } else if (stored[0] == '\0' || stored[1] != 'd') {
            return 1;
        }
    }
    return 0;
}

int make_groups(const char *path, typed_map *groups_map, brp_area *area, int mode) {
    yaml_walk w(path, "[0111] Failed to initialize parser!\n", "[0112] Failed to open file!\n",
                "[0302] %s: YAML error at line %lu, column %lu: %s\n");
    return walk_keyed_names(w, "groups", "%s", groups_map, area, mode, "[0113] Something wrong on fields reading\n");
}

int make_writeloggers(const char *path, typed_map *writeloggers, brp_area *area, int mode) {
    yaml_walk w(path, "[0116] Failed to initialize parser!\n", "[0117] Failed to open file!\n",
                "[0303] %s: YAML error at line %lu, column %lu: %s\n");
    flat_section section{"writeloggers"};
    while (section.on ? w.next() : w.next_key({section.key})) {
        section.feed(w);
        if (!section.on || !w.is_value()) continue;
        const char *stored = lookup(writeloggers, w.scalar(), area, mode);
        if (mode == fill_mode) {
            if (stored != nullptr) continue;
            brp_store_u32(staged(writeloggers), 1);
            // A failed entry is not reported: the check of the restored
            // storage finds the name missing.
            (void)brp_map_set_(tmap(writeloggers), w.scalar(), staged(writeloggers), 4, area);
        } else if (stored == nullptr) {
            return 1;
        }
    }
    return 0;
}

int make_signs(const char *path, void *signs_slot, brp_area * /*area*/, int mode) {
    yaml_walk w(path, "[0180] Failed to initialize parser!\n", "[0181] Failed to open file!\n",
                "[0304] %s: YAML error at line %lu, column %lu: %s\n");
    flat_section section{"signs"};
    while (section.on ? w.next() : w.next_key({section.key})) {
        section.feed(w);
        if (!section.on || !w.is_value()) continue;
        int64_t number = 0;
        if (parse_long(w.scalar(), &number) != 0) {
            const int err = errno;
            fatal("[0200] Can't convert a %s signed long (Errno:%d, %s)\n", w.scalar(), err, strerror(err));
        }
        if (mode == fill_mode) {
            memcpy(signs_slot, &number, sizeof number);
        } else {
            int64_t stored = 0;
            memcpy(&stored, signs_slot, sizeof stored);
            if (stored != number) return 1;
        }
        return 0;  // only the first value counts
    }
    return 0;
}
