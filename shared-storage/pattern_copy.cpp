#include "pattern_copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void vorq_copy_study_block(unsigned char *dest, const pcre_extra *extra, size_t study_size) {
    std::memset(dest, 0, study_size);
    if (extra == nullptr) return;
    const unsigned long flags = extra->flags;
    std::memcpy(dest, &flags, std::min(study_size, sizeof flags));
}

namespace {

// Zero-filled bytes in the area or on the heap; sizes the area cannot
// express are refused.
unsigned char *zeroed(brp_area *area, size_t size) {
    if (area == nullptr) return static_cast<unsigned char *>(std::calloc(1, size));
    if (size > INT32_MAX) return nullptr;
    return static_cast<unsigned char *>(brp_calloc(area, 1, static_cast<int32_t>(size)));
}

// Copies the compiled code and the study block of a compiled, studied pattern.
bool copy_compiled(const pcre *re, const pcre_extra *extra, brp_area *area, pattern_copy *out) {
    size_t code_size = 0;
    if (pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &code_size) != 0 || code_size == 0) return false;
    size_t study_size = 0;
    if (pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size) != 0) return false;

    unsigned char *code = zeroed(area, code_size);
    if (code == nullptr) return false;
    std::memcpy(code, re, code_size);
    unsigned char *study = nullptr;
    if (study_size != 0) {
        study = zeroed(area, study_size);
        if (study == nullptr) {
            if (area == nullptr) std::free(code);
            return false;
        }
        vorq_copy_study_block(study, extra, study_size);
    }
    *out = {code, code_size, study, study != nullptr ? study_size : 0};
    return true;
}

}  // namespace

bool compile_pattern_copy(const char *text, brp_area *area, pattern_copy *out) {
    *out = {};
    const char *error = nullptr;
    int error_offset = 0;
    pcre *re = pcre_compile(text, 0, &error, &error_offset, nullptr);
    if (re == nullptr) return false;
    error = nullptr;
    pcre_extra *extra = pcre_study(re, 0, &error);
    const bool ok = error == nullptr && copy_compiled(re, extra, area, out);
    pcre_free_study(extra);
    pcre_free(re);
    return ok;
}
