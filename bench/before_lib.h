// An earlier libvorq.so opened beside the library built here (--before=LIB
// of the database benchmarks), so that its pattern database check runs on
// the same database in the same run: dlopen with its own symbols first, so
// each library keeps its own loaded state.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorq.h"

struct before_library {
    int (*set_base_dir)(const char *);
    void (*pd_set_v2_database_paths)(const char *, const char *);
    int (*pd_database_init)(void);
    void (*pd_database_deinit)(void);
    int (*pd_database_func_foreach)(vorq_func_cb);
    int (*add_func_param_new)(const char *, int);
    void (*free_func_params_new)(void);
    void (*pd_database_check)(vorq_check_result *, const void *, char *, int, int, int32_t, int32_t);
    void (*set_cur_php_fname)(const char *, const char *, int);

    // The parameters `params` for the earlier library's next call.
    void set_params(const std::vector<std::string> &params) const {
        free_func_params_new();
        for (const std::string &p : params) add_func_param_new(p.data(), static_cast<int>(p.size()));
    }
};

template <typename F>
void before_bind(void *h, F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(h, name));
    if (f == nullptr) {
        std::fprintf(stderr, "%s: %s\n", name, dlerror());
        std::exit(1);
    }
}

// The library at `path`; ends the process when it cannot be opened.
inline before_library open_before_library(const char *path) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (h == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    before_library l;
    before_bind(h, l.set_base_dir, "vorq_set_base_dir");
    before_bind(h, l.pd_set_v2_database_paths, "vorq_pd_set_v2_database_paths");
    before_bind(h, l.pd_database_init, "vorq_pd_database_init");
    before_bind(h, l.pd_database_deinit, "vorq_pd_database_deinit");
    before_bind(h, l.pd_database_func_foreach, "vorq_pd_database_func_foreach");
    before_bind(h, l.add_func_param_new, "vorq_add_func_param_new");
    before_bind(h, l.free_func_params_new, "vorq_free_func_params_new");
    before_bind(h, l.pd_database_check, "vorq_pd_database_check");
    before_bind(h, l.set_cur_php_fname, "vorq_set_cur_php_fname");
    return l;
}
