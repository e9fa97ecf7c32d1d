#include "pattern_copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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

// What compiling one text gave: the compiled code and the study block's
// size and flags word, or nothing when it failed. PCRE compiles a text to the
// same bytes every time (options 0, default tables), so one result serves
// every build pass of the process.
struct compiled_text {
    bool ok = false;
    std::vector<unsigned char> code;
    size_t study_size = 0;
    pcre_extra study{};  // only the flags word is kept
};

compiled_text compile_text(const char *text) {
    compiled_text out;
    const char *error = nullptr;
    int error_offset = 0;
    pcre *re = pcre_compile(text, 0, &error, &error_offset, nullptr);
    if (re == nullptr) return out;
    error = nullptr;
    pcre_extra *extra = pcre_study(re, 0, &error);
    size_t code_size = 0;
    if (error == nullptr && pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &code_size) == 0 && code_size != 0 &&
        pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &out.study_size) == 0) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(re);
        out.code.assign(bytes, bytes + code_size);
        if (extra != nullptr) out.study.flags = extra->flags;
        out.ok = true;
    }
    pcre_free_study(extra);
    pcre_free(re);
    return out;
}

// Every text compiled in this process (a mkbin build compiles each pattern in
// three passes; a forked child inherits what its parent compiled).
const compiled_text &compiled(const char *text) {
    static std::unordered_map<std::string, compiled_text> cache;
    auto found = cache.find(text);
    if (found != cache.end()) return found->second;
    return cache.emplace(text, compile_text(text)).first->second;
}

// Copies a compiled text's code and the stored form of its study block.
bool copy_compiled(const compiled_text &c, brp_area *area, pattern_copy *out) {
    if (!c.ok) return false;
    unsigned char *code = zeroed(area, c.code.size());
    if (code == nullptr) return false;
    std::memcpy(code, c.code.data(), c.code.size());
    unsigned char *study = nullptr;
    if (c.study_size != 0) {
        study = zeroed(area, c.study_size);
        if (study == nullptr) {
            if (area == nullptr) std::free(code);
            return false;
        }
        vorq_copy_study_block(study, &c.study, c.study_size);
    }
    *out = {code, c.code.size(), study, study != nullptr ? c.study_size : 0};
    return true;
}

}  // namespace

bool compile_pattern_copy(const char *text, brp_area *area, pattern_copy *out) {
    *out = {};
    return copy_compiled(compiled(text), area, out);
}
