// The pointer check of a restored storage or a mapped image, by kind. The
// checksum of a storage file does not cover its relocation list and an image
// has none: a damaged relocation leaves a pointer of the building process in
// place, which the verification would follow.
#include "storage_kinds.h"

#include <cstring>

#include "brp_alloc.h"
#include "storage_check.h"

namespace {

bool ends_with(const char *s, const char *tail) {
    const size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && std::strcmp(s + n - m, tail) == 0;
}

}  // namespace

storage_kind storage_kind_of(const char *path) {
    if (ends_with(path, ".slist") || ends_with(path, ".slistdump") || ends_with(path, ".slist.raw"))
        return storage_kind::script_list;
    if (ends_with(path, ".srule") || ends_with(path, ".sruledump") || ends_with(path, ".srule.raw"))
        return storage_kind::script_rules;
    return storage_kind::rules;
}

bool storage_pointers_sound(void *area, storage_kind kind) {
    void *root = area == nullptr ? nullptr : brp_get_pointer_with_number_1(area, 0);
    if (root == nullptr) return false;
    switch (kind) {
    case storage_kind::script_list:
        return vorq_check_script_list(area, static_cast<typed_map *>(root));
    case storage_kind::script_rules:
        return vorq_check_script_rule_file(area, static_cast<rule *>(root), nullptr);
    case storage_kind::rules:
    default:
        return vorq_check_storage_pointers(area, static_cast<global_data *>(root));
    }
}
