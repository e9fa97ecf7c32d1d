// Shared by the pattern-database benchmarks: the floor they measure the
// database against, one block-mode Hyperscan database compiled in the bench
// (with the static compiler that pd_writer links in) and scanned with a
// callback that counts the matches.
#pragma once

#include <hs.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// One block-mode database of `patterns`, each with `flag`; ends the
// benchmark when Hyperscan refuses it.
inline hs_database_t *compile_floor(const std::vector<std::string> &patterns, unsigned flag) {
    std::vector<const char *> exprs;
    std::vector<unsigned> flags, ids;
    for (size_t i = 0; i < patterns.size(); ++i) {
        exprs.push_back(patterns[i].c_str());
        flags.push_back(flag);
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         nullptr, &db, &err) != HS_SUCCESS) {
        std::fprintf(stderr, "the floor's database does not compile: %s\n", err != nullptr ? err->message : "?");
        std::exit(1);
    }
    return db;
}

// hs_scan's callback: counts the matches in the int at `ctx` and goes on.
inline int count_match(unsigned, unsigned long long, unsigned long long, unsigned, void *ctx) {
    ++*static_cast<int *>(ctx);
    return 0;
}
