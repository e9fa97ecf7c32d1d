// Cost of the run-time library's rule walk as a host sees it, against
// baselines measured in the same run: ns per vorq_check_chain call at 100,
// 1000 and 10,000 generated rules against a bare loop of pcre_exec (on
// PCRE's JIT, as the library runs them) over the same rules' expressions on
// the same inputs; with --before=LIB (an earlier libvorq.so, opened beside
// the one linked in) that library's walk on the same storage, interleaved
// with the other two; and the load of a 10,000-rule storage (restored under
// the lock, and mapped from its image) against a plain read of the file;
// and the parameter tests of reached rules on a wiki's calls
// (BM_check_chain_params, against --before=LIB).
//
// The workload: every rule can be reached (its detection is on the letters
// of the watched functions the calls make, its parameter expression one of
// the rule set corpus's), queues of 50 to 500 calls (100 to 1000 bytes) and
// parameters that are mostly benign requests of the corpus.
//
// The chain baseline runs exactly the expressions the chain has to run for
// each call: every regular-expression detection of the rules tried whose
// first byte can be the queue's (the walk passes over the others without
// running them), anchored on the queue buffer, and for each rule whose
// detection hits, its check_buf expression unanchored on the parameters
// until one matches, stopping at the rule that fired. Which rule fires is
// taken from the chain once, untimed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/tsv_columns.h"
#include "bench_util.h"
#include "wiki_params.h"
#include "vorq.h"

namespace {

namespace fs = std::filesystem;

const char *const CORPUS = "/work/shared/corpus/crs";
const char *const FUNCTIONS[] = {"system", "exec", "shell_exec", "passthru", "popen", "include", "require",
                                 "fopen", "file_get_contents", "fwrite", "mail", "curl_exec", "fsockopen",
                                 "eval", "assert", "symlink"};
constexpr int FUNCTION_COUNT = 16;
// Queue letter of each function above, for the generated buffers.
const char LETTERS[] = "eeeeeiifffmuuvvf";
constexpr int FP_RULES = 10;
constexpr int CALLS_PER_INPUT = 8;  // chain calls per parameter setup
constexpr int INPUTS = 256;

// One generated rule as the bench needs it for the baseline.
struct gen_rule {
    int id;
    int kind;               // 0 expression, 1 literal, 2 first character
    std::string detection;  // expression or literal (without the kind prefix)
    std::string first;      // the bytes its detection can begin with
    std::string check_buf;  // expression, or empty
    bool enabled;           // its group is enabled
};

struct package {
    std::string dir;
    std::vector<gen_rule> rules;  // in walk order: groups in file order, members in file order
};

std::vector<std::string> load_lines(const char *name);

// Realistic secondary tests: short expressions of the rule set's RCE, PHP
// and injection files, that contain no quote (the YAML is single-quoted)
// and match none of its benign requests (a rule that fires on benign
// traffic would not stay in a rule set; with it the walk would end early).
std::vector<std::string> load_check_buf_expressions() {
    const std::vector<std::string> benign = load_lines("benign.txt");
    std::ifstream in(std::string(CORPUS) + "/regexes.tsv");
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> col = tsv_columns(line);
        if (col.size() < 6 || col[3] != "1" || col[5] == "1") continue;
        const std::string &re = col[2];
        if (re.size() > 300 || re.find('\'') != std::string::npos) continue;
        if (pcre_matches_none(re, benign)) out.push_back(re);
    }
    return out;
}

std::vector<std::string> load_lines(const char *name) {
    std::ifstream in(std::string(CORPUS) + "/" + name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line.substr(0, 1023));
    return out;
}

// Expressions over the queue buffer ("e|i|f|", newest call first); the
// letters its match can begin with go to `first`.
std::string queue_expression(int i, std::mt19937 &rng, std::string &first) {
    auto letter = [&] { return std::string(1, LETTERS[rng() % FUNCTION_COUNT]); };
    const int k = 1 + i % 4;
    const std::string a = letter();
    first = a;
    switch (i % 5) {
    case 0: return a + "\\|(" + letter() + "\\||" + letter() + "\\|){0," + std::to_string(k) + "}" + letter() + "\\|";
    case 1: return "(" + a + "\\|)+" + letter() + "\\|";
    case 2: return a + "\\|.{0," + std::to_string(2 * k) + "}" + letter() + "\\|" + letter() + "\\|";
    case 3: {
        const std::string b = letter();
        first += b;
        return "[" + a + b + "]\\|(" + letter() + "\\|)?" + letter() + "\\|";
    }
    default: return "(" + a + "\\|){" + std::to_string(k) + "}";
    }
}

package write_package(const std::string &dir, int count, const std::vector<std::string> &check_bufs) {
    fs::create_directories(dir);
    std::mt19937 rng(12345u + static_cast<unsigned>(count));
    package pkg{dir, {}};
    std::ofstream y(dir + "/rules.yaml");
    y << "preffix:\n  - e: [system, exec, shell_exec, passthru, popen]\n  - i: [include, require]\n"
         "  - f: [fopen, file_get_contents, fwrite, symlink]\n  - m: [mail]\n  - u: [curl_exec, fsockopen]\n"
         "  - v: [eval, assert]\n";
    y << "fp_rules:\n";
    for (int f = 1; f <= FP_RULES; ++f)
        y << "  - fp_rule:\n      fp_id: " << f << "\n      filename: /var/www/site" << f
          << "/wp-admin/update.php\n      detection: 'e\\|(i\\|){" << f << "}'\n      check_right: e|"
          << [&] { std::string s; for (int j = 0; j < f; ++j) s += "i|"; return s; }()
          << "\n      check_wrong: x|\n";
    const int groups = 10;
    y << "rules_group:\n";
    for (int g = 1; g <= groups; ++g)
        y << "  - group:\n      group_id: " << g << "\n      group_name: group " << g
          << "\n      app_name_id: 0\n      enabled: " << (g % 5 ? "yes" : "no") << "\n";
    y << "rules:\n";
    std::vector<std::vector<gen_rule>> by_group(groups + 1);
    for (int i = 0; i < count; ++i) {
        gen_rule r{100000 + i, 0, "", "", "", false};
        const int g = 1 + i % groups;
        r.enabled = g % 5 != 0;
        y << "  - rule:\n      id: " << r.id << "\n      description: generated rule " << i << "\n";
        switch (i % 4) {
        case 0:
        case 1:
            r.kind = 0;
            r.detection = queue_expression(i, rng, r.first);
            y << "      detection: 'r:" << r.detection << "'\n";
            break;
        case 2: {
            r.kind = 1;
            for (int n = 0; n < 1 + i % 3; ++n) r.detection += std::string(1, LETTERS[rng() % FUNCTION_COUNT]) + "|";
            r.first = r.detection.substr(0, 1);
            y << "      detection: 's:" << r.detection << "'\n";
            break;
        }
        default:
            r.kind = 2;
            r.detection = std::string(1, LETTERS[rng() % FUNCTION_COUNT]);
            r.first = r.detection;
            y << "      detection: 'c:" << r.detection << "'\n";
            break;
        }
        // Every rule tests the parameters, as the rule set's rules do.
        r.check_buf = check_bufs[rng() % check_bufs.size()];
        y << "      check_buf: 'r:" << r.check_buf << "'\n";
        y << "      funcname: ";
        for (int f = 0; f < 3 + i % 5; ++f) y << (f ? ", " : "") << FUNCTIONS[(i + f * 5) % FUNCTION_COUNT];
        y << "\n      action: " << (i % 2 ? "BLOCK" : "LOG") << "\n      level: " << i % 10 << "\n      group_id: " << g
          << "\n";
        if (i % 5 == 0) y << "      check_fp_list: " << 1 + i % FP_RULES << ", " << 1 + (i + 3) % FP_RULES << "\n";
        by_group[g].push_back(r);
    }
    for (int g = 1; g <= groups; ++g) pkg.rules.insert(pkg.rules.end(), by_group[g].begin(), by_group[g].end());
    return pkg;
}

void run_make_storage(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> argv{MAKE_STORAGE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    run_in_dir_ms(argv, dir, true);
}

// One watched call: function, queue buffer, parameters.
struct input {
    const char *func;
    std::string buffer;
    std::vector<std::string> params;
};

std::vector<input> make_inputs() {
    const std::vector<std::string> payloads = load_lines("payloads.txt"), benign = load_lines("benign.txt");
    std::mt19937 rng(4711);
    std::vector<input> out;
    for (int i = 0; i < INPUTS; ++i) {
        input in;
        const int f = static_cast<int>(rng() % FUNCTION_COUNT);
        in.func = FUNCTIONS[f];
        in.buffer = std::string(1, LETTERS[f]) + "|";
        // 50 to 500 calls in the queue: 100 to 1000 bytes.
        for (int n = 49 + static_cast<int>(rng() % 451); n > 0; --n)
            in.buffer += std::string(1, LETTERS[rng() % FUNCTION_COUNT]) + "|";
        // Mostly benign requests, one in ten an attack.
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
            const std::vector<std::string> &src = rng() % 10 == 0 ? payloads : benign;
            in.params.push_back(src[rng() % src.size()]);
        }
        out.push_back(std::move(in));
    }
    return out;
}

// The library's entry points the bench calls: the one linked in, or one
// opened from a file (its own symbols first, so that its entry points call
// each other and not those of the linked library).
struct library {
    int (*set_base_dir)(const char *) = vorq_set_base_dir;
    int (*make_global_copy)(const vorq_copy_options *) = vorq_make_global_copy;
    void (*free_global_copy)(void) = vorq_free_global_copy;
    void *(*get_global_data)(void) = vorq_get_global_data;
    void (*set_cur_php_fname)(const char *, void *, int) = vorq_set_cur_php_fname;
    int (*add_func_param_new)(const char *, int) = vorq_add_func_param_new;
    void (*free_func_params_new)(void) = vorq_free_func_params_new;
    void (*check_chain)(void *, vorq_check_result *, int, const char *, char *, int, int32_t, int32_t) = vorq_check_chain;
};

template <typename F>
void bind(void *h, F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(h, name));
    if (f == nullptr) {
        fprintf(stderr, "%s: %s\n", name, dlerror());
        exit(1);
    }
}

library open_library(const char *path) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (h == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        exit(1);
    }
    library l;
    bind(h, l.set_base_dir, "vorq_set_base_dir");
    bind(h, l.make_global_copy, "vorq_make_global_copy");
    bind(h, l.free_global_copy, "vorq_free_global_copy");
    bind(h, l.get_global_data, "vorq_get_global_data");
    bind(h, l.set_cur_php_fname, "vorq_set_cur_php_fname");
    bind(h, l.add_func_param_new, "vorq_add_func_param_new");
    bind(h, l.free_func_params_new, "vorq_free_func_params_new");
    bind(h, l.check_chain, "vorq_check_chain");
    return l;
}

const library now_lib;  // the library built here
library before_lib;     // --before=LIB
bool has_before = false;

void set_params(const library &lib, const input &in) {
    lib.free_func_params_new();
    for (const std::string &p : in.params) lib.add_func_param_new(p.data(), static_cast<int>(p.size()));
}

struct compiled {
    pcre *code = nullptr;
    pcre_extra *extra = nullptr;
};

// The baseline's PCRE: compiled and JIT-compiled as the library does (anchored
// uses anchored at compile time), one JIT stack for all.
compiled compile(const std::string &re, bool anchored) {
    static pcre_jit_stack *stack = pcre_jit_stack_alloc(32 * 1024, 1024 * 1024);
    compiled c;
    const char *err = nullptr;
    int off = 0;
    c.code = pcre_compile(re.c_str(), anchored ? PCRE_ANCHORED : 0, &err, &off, nullptr);
    if (c.code != nullptr) c.extra = pcre_study(c.code, PCRE_STUDY_JIT_COMPILE, &err);
    if (c.extra != nullptr) pcre_assign_jit_stack(c.extra, nullptr, stack);
    return c;
}

// One pcre_exec the chain has to make: expression, subject, options.
struct exec_step {
    const compiled *re;
    const std::string *subject;
    int options;
};

// A loaded rule set: its package, compiled expressions, inputs and, per
// input, the pcre_exec calls the chain must make.
struct fixture {
    package pkg;
    std::string storage;
    std::vector<compiled> detections, check_bufs;
    std::vector<input> inputs;
    std::vector<std::vector<exec_step>> plans;
    int fired = 0;
};

int exec(const exec_step &s) {
    int ovector[30];
    return pcre_exec(s.re->code, s.re->extra, s.subject->data(), static_cast<int>(s.subject->size()), 0, s.options,
                     ovector, 30);
}

void load_or_die(const std::string &storage, const library &lib = now_lib) {
    const vorq_copy_options opts{storage.c_str(), nullptr};
    if (lib.make_global_copy(&opts) != VORQ_LOADED) {
        fprintf(stderr, "cannot load %s\n", storage.c_str());
        exit(1);
    }
}

// `storage` loaded by the library built here and, with --before, by the
// earlier one, each with `script` as the current script.
void load_both(const std::string &storage, const char *script) {
    load_or_die(storage);
    vorq_set_cur_php_fname(script, nullptr, 0);
    if (has_before) {
        load_or_die(storage, before_lib);
        before_lib.set_cur_php_fname(script, nullptr, 0);
    }
}

void plan(fixture &fx) {
    load_or_die(fx.storage);
    vorq_set_cur_php_fname("/var/www/html/index.php", nullptr, 0);
    for (const input &in : fx.inputs) {
        set_params(now_lib, in);
        std::string buf = in.buffer;
        vorq_check_result res;
        vorq_check_chain(nullptr, &res, 0, in.func, buf.data(), static_cast<int>(buf.size()), 0, 0);
        const int fired = res.has_result ? res.rule_id : -1;
        fx.fired += res.has_result != 0;
        std::vector<exec_step> steps;
        for (size_t i = 0; i < fx.pkg.rules.size(); ++i) {
            const gen_rule &r = fx.pkg.rules[i];
            if (!r.enabled) continue;
            bool hit;
            if (r.first.find(in.buffer[0]) == std::string::npos) continue;  // passed over by first byte
            if (r.kind == 0) {
                exec_step s{&fx.detections[i], &in.buffer, 0};
                steps.push_back(s);
                hit = exec(s) > 0;
            } else if (r.kind == 1) {
                hit = in.buffer.compare(0, r.detection.size(), r.detection) == 0;
            } else {
                hit = in.buffer[0] == r.detection[0];
            }
            if (hit && !r.check_buf.empty()) {
                for (const std::string &p : in.params) {
                    exec_step s{&fx.check_bufs[i], &p, 0};
                    steps.push_back(s);
                    if (exec(s) > 0) break;
                }
            }
            if (r.id == fired) break;
        }
        fx.plans.push_back(std::move(steps));
    }
    vorq_free_func_params_new();
    vorq_free_global_copy();
}

std::string work_dir() {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/check-chain-bench";
}

// The scratch installation: its lock file lets every load take the lock.
std::string installed_dir() { return work_dir() + "/installed"; }

std::map<int, fixture> &fixtures() {
    static std::map<int, fixture> f;
    return f;
}

fixture &get_fixture(int rules) {
    auto &all = fixtures();
    auto it = all.find(rules);
    if (it != all.end()) return it->second;
    static const std::vector<std::string> check_bufs = load_check_buf_expressions();
    fixture &fx = all[rules];
    fx.pkg = write_package(work_dir() + "/" + std::to_string(rules), rules, check_bufs);
    run_mkbin_ms(fx.pkg.dir);
    fx.storage = fx.pkg.dir + "/.rules";
    for (const gen_rule &r : fx.pkg.rules) {
        fx.detections.push_back(r.kind == 0 ? compile("^" + r.detection, true) : compiled{});
        fx.check_bufs.push_back(r.check_buf.empty() ? compiled{} : compile(r.check_buf, false));
    }
    fx.inputs = make_inputs();
    plan(fx);
    return fx;
}

// Median ns per call of every repetition, by name, for the ratios.
std::map<std::string, std::vector<double>> &results() {
    static std::map<std::string, std::vector<double>> r;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using clock_type = std::chrono::steady_clock;

double elapsed_ns(clock_type::time_point a) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - a).count();
}

// The chain, its baseline and (with --before) the earlier library's chain
// on the same inputs, interleaved input by input (which goes first rotates)
// so that a busy machine slows all alike. The parameter setup of each input
// is not timed. Manual time is the chain's. With `unreached`, every queue's
// newest letter is one that no rule's detection begins with ("x": a call of
// a function these rules do not watch by letter), so that the walk finds no
// rule to try: what a call costs that the storage's rules cannot reach
// (there is no expression to run, so no baseline).
void run_check_chain(benchmark::State &state, bool unreached) {
    const int rules = static_cast<int>(state.range(0));
    fixture &fx = get_fixture(rules);
    load_both(fx.storage, "/var/www/html/index.php");
    vorq_check_result res;
    volatile int sink = 0;
    // Each call is timed alone, after the host's parameter copy (untimed):
    // the host sets a call's parameters before every check, and a library
    // may keep answers over the parameters while they stay the same, which
    // repeated checks without a new copy would flatter.
    auto chain = [&](const library &lib, const input &in) {
        double ns = 0;
        for (int k = 0; k < CALLS_PER_INPUT; ++k) {
            set_params(lib, in);
            const auto a = clock_type::now();
            std::string buf = in.buffer;  // the first byte may be upper-cased
            if (unreached) buf[0] = 'x';
            lib.check_chain(nullptr, &res, 0, in.func, buf.data(), static_cast<int>(buf.size()), 0, 0);
            benchmark::DoNotOptimize(res);
            ns += elapsed_ns(a);
        }
        return ns;
    };
    auto baseline = [&](size_t i) {
        double ns = 0;
        for (int k = 0; k < CALLS_PER_INPUT; ++k) {
            const auto a = clock_type::now();
            std::string buf = fx.inputs[i].buffer;  // the same copy as for the chain
            for (const exec_step &s : fx.plans[i]) sink = sink + exec(s);
            benchmark::DoNotOptimize(buf.data());
            ns += elapsed_ns(a);
        }
        return ns;
    };
    // The sides in turn: 0 this library, 1 the baseline (not for unreached
    // calls, which run no expression), 2 the earlier library.
    std::vector<int> sides{0};
    if (!unreached) sides.push_back(1);
    if (has_before) sides.push_back(2);
    double chain_ns = 0, base_ns = 0, before_ns = 0;
    size_t calls = 0;
    for (auto _ : state) {
        double c = 0;
        for (size_t i = 0; i < fx.inputs.size(); ++i) {
            for (size_t turn = 0; turn < sides.size(); ++turn) {
                const int side = sides[(turn + i) % sides.size()];
                if (side == 0)
                    c += chain(now_lib, fx.inputs[i]);
                else if (side == 1)
                    base_ns += baseline(i);
                else
                    before_ns += chain(before_lib, fx.inputs[i]);
            }
        }
        chain_ns += c;
        state.SetIterationTime(c / 1e9);
        calls += fx.inputs.size() * CALLS_PER_INPUT;
    }
    const double n = static_cast<double>(calls);
    const double per_chain = chain_ns / n, per_base = base_ns / n, per_before = before_ns / n;
    state.counters["chain_ns"] = per_chain;
    if (!unreached) {
        state.counters["pcre_ns"] = per_base;
        state.counters["ratio"] = per_chain / per_base;
        state.counters["fired_per_call"] = static_cast<double>(fx.fired) / static_cast<double>(fx.inputs.size());
    }
    // The summary table is the reached workload's; unreached calls keep
    // their figures apart.
    const std::string k = (unreached ? "unreached/" : "") + std::to_string(rules);
    results()["chain/" + k].push_back(per_chain);
    if (!unreached) {
        results()["baseline/" + k].push_back(per_base);
        results()["ratio/" + k].push_back(per_chain / per_base);
    }
    if (has_before) {
        state.counters["speedup"] = per_before / per_chain;
        state.counters["before_ns"] = per_before;
        results()["before/" + k].push_back(per_before);
        results()["speedup/" + k].push_back(per_before / per_chain);
        before_lib.free_func_params_new();
        before_lib.free_global_copy();
    }
    vorq_free_func_params_new();
    vorq_free_global_copy();
}

void BM_check_chain(benchmark::State &state) { run_check_chain(state, false); }
void BM_check_chain_unreached(benchmark::State &state) { run_check_chain(state, true); }

// ---- parameter tests of reached rules (a wiki's calls) ---------------------

// The application benchmark's package (bench/php_app/make_package.php) on
// a wiki's calls: every rule's detection is on the letters these calls
// have (i: includes, v: preg_replace, f: file_get_contents; half regular
// expressions, a quarter literal, a quarter first character), so that
// nearly every rule the walk tries hits and tests the parameters with its
// check_buf, an expression of the corpus that none of the calls'
// parameters matches: every call runs the parameter tests of all its
// letter's rules and fires none.
const char WIKI_LETTERS[] = "ivf";

std::vector<input> make_wiki_inputs() {
    const std::vector<wiki_call> calls = wiki_calls(INPUTS, 1999);
    std::mt19937 rng(8080);
    std::vector<input> out;
    for (const wiki_call &c : calls) {
        input in{c.func, std::string(1, c.letter) + "|", c.params};
        // 50 to 500 calls in the queue (100 to 1000 bytes), the earlier
        // ones of the same page views.
        for (int n = 49 + static_cast<int>(rng() % 451); n > 0; --n)
            in.buffer += std::string(1, calls[rng() % calls.size()].letter) + "|";
        out.push_back(std::move(in));
    }
    return out;
}

// The corpus's expressions as make_package.php keeps them: compiled by
// PCRE, not negated, at most 400 bytes, matching none of `texts`.
std::vector<std::string> quiet_corpus_expressions(const std::vector<std::string> &texts) {
    std::ifstream in(std::string(CORPUS) + "/regexes.tsv");
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const std::vector<std::string> col = tsv_columns(line);
        if (col.size() < 6 || col[3] != "1" || col[5] == "1" || col[2].size() > 400) continue;
        if (pcre_matches_none(col[2], texts)) out.push_back(col[2]);
    }
    return out;
}

// `regex_detections` false: the regular-expression half of the detections
// made literal (a quarter) and first-character (a quarter) ones too, so
// that the parameter tests are nearly all the PCRE work of a walk.
void write_wiki_package(const std::string &dir, int count, const std::vector<std::string> &expressions,
                        bool regex_detections) {
    fs::create_directories(dir);
    std::ofstream y(dir + "/rules.yaml");
    y << "preffix:\n  - e: [system, exec, shell_exec, passthru, popen, proc_open, pcntl_exec]\n"
         "  - i: [include, include_once, require, require_once]\n"
         "  - f: [fopen, file_get_contents, file_put_contents, fwrite, move_uploaded_file, symlink]\n"
         "  - u: [curl_init, curl_exec, curl_multi_exec, fsockopen, pfsockopen, stream_socket_client, socket_connect]\n"
         "  - m: [mail]\n  - v: [eval, assert, create_function, call_user_func, preg_replace]\n"
         "  - d: [base64_decode, gzinflate, gzuncompress, str_rot13, strrev]\n"
         "rules_group:\n  - group:\n      group_id: 1\n      group_name: main\n      app_name_id: 0\n      enabled: yes\n"
         "rules:\n";
    const int k = 3;
    for (int i = 1; i <= count; ++i) {
        // Two letters of the calls: the newest call and an earlier one.
        const std::string a(1, WIKI_LETTERS[i % k]), b(1, WIKI_LETTERS[(i / k) % k]);
        const std::string regex[] = {"r:" + a + "\\|(\\w\\|){0,3}" + b + "\\|", "r:" + a + "\\|(\\w\\|){0,2}[" + a + b + "]\\|",
                                     "r:[" + a + b + "]\\|", "r:" + a + "\\|\\w\\|" + b + "\\|"};
        const int kind = regex_detections ? i % 4 : 2 + i % 2;
        const std::string det = kind < 2 ? regex[(i / 4) % 4] : kind == 2 ? "s:" + a + "|" : "c:" + a;
        std::string quoted;
        for (char c : expressions[(i - 1) % expressions.size()]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        y << "  - rule:\n      id: " << 1000 + i << "\n      description: never fires " << i << "\n      detection: '"
          << det << "'\n      check_buf: 'r:" << quoted << "'\n      group_id: 1\n";
    }
}

struct wiki_fixture {
    std::string storage;
    std::vector<input> inputs;
    size_t expressions = 0;
};

wiki_fixture &get_wiki_fixture(int rules, bool regex_detections) {
    static std::map<int, wiki_fixture> all;
    const int key = 2 * rules + (regex_detections ? 1 : 0);
    auto it = all.find(key);
    if (it != all.end()) return it->second;
    wiki_fixture &fx = all[key];
    fx.inputs = make_wiki_inputs();
    std::vector<std::string> texts;
    for (const input &in : fx.inputs) texts.insert(texts.end(), in.params.begin(), in.params.end());
    static const std::vector<std::string> expressions = quiet_corpus_expressions(texts);
    fx.expressions = expressions.size();
    const std::string dir = work_dir() + "/wiki-" + std::to_string(key);
    write_wiki_package(dir, rules, expressions, regex_detections);
    run_mkbin_ms(dir);
    fx.storage = dir + "/.rules";
    return fx;
}

// The walk of this library and (with --before) the earlier one's on the
// wiki's calls, interleaved input by input (which goes first alternates),
// each call timed alone after the host's parameter copy; the verdicts of
// the two compared on every call. Arguments: rules, and 1 for the package's
// detections, 0 for literal and first-character ones only.
void BM_check_chain_params(benchmark::State &state) {
    const int rules = static_cast<int>(state.range(0));
    const bool regex_detections = state.range(1) != 0;
    wiki_fixture &fx = get_wiki_fixture(rules, regex_detections);
    load_both(fx.storage, "/usr/share/dokuwiki/doku.php");
    vorq_check_result res;
    std::vector<int> verdict[2];
    auto chain = [&](const library &lib, const input &in, std::vector<int> &seen) {
        double ns = 0;
        for (int k = 0; k < CALLS_PER_INPUT; ++k) {
            set_params(lib, in);
            const auto a = clock_type::now();
            std::string buf = in.buffer;
            lib.check_chain(nullptr, &res, 0, in.func, buf.data(), static_cast<int>(buf.size()), 0, 0);
            benchmark::DoNotOptimize(res);
            ns += elapsed_ns(a);
            seen.push_back(res.has_result ? static_cast<int>(res.rule_id) : 0);
        }
        return ns;
    };
    double now_ns = 0, before_ns = 0;
    size_t calls = 0;
    for (auto _ : state) {
        double c = 0;
        for (size_t i = 0; i < fx.inputs.size(); ++i) {
            const bool before_first = has_before && i % 2 == 1;
            if (before_first) before_ns += chain(before_lib, fx.inputs[i], verdict[1]);
            c += chain(now_lib, fx.inputs[i], verdict[0]);
            if (has_before && !before_first) before_ns += chain(before_lib, fx.inputs[i], verdict[1]);
        }
        now_ns += c;
        state.SetIterationTime(c / 1e9);
        calls += fx.inputs.size() * CALLS_PER_INPUT;
    }
    const double n = static_cast<double>(calls);
    size_t fired = 0, differ = 0;
    for (size_t k = 0; k < verdict[0].size(); ++k) {
        fired += verdict[0][k] != 0;
        differ += has_before && verdict[0][k] != verdict[1][k];
    }
    state.counters["chain_ns"] = now_ns / n;
    state.counters["fired_per_call"] = static_cast<double>(fired) / n;
    state.counters["expressions"] = static_cast<double>(fx.expressions);
    const std::string k = std::string(regex_detections ? "params/" : "params-plain/") + std::to_string(rules);
    results()["chain/" + k].push_back(now_ns / n);
    if (has_before) {
        state.counters["before_ns"] = before_ns / n;
        state.counters["speedup"] = before_ns / now_ns;
        state.counters["verdicts_differ"] = static_cast<double>(differ);
        results()["before/" + k].push_back(before_ns / n);
        results()["speedup/" + k].push_back(before_ns / now_ns);
        if (differ != 0) state.SkipWithError("the two libraries' verdicts differ");
        before_lib.free_func_params_new();
        before_lib.free_global_copy();
    }
    vorq_free_func_params_new();
    vorq_free_global_copy();
}

// ---- loading a 10,000-rule storage ----------------------------------------

constexpr int LOAD_RULES = 10000;

struct load_fixture {
    std::string base, storage, image;
    uint64_t image_addr = 0;
};

load_fixture &get_load_fixture() {
    static load_fixture lf;
    if (!lf.base.empty()) return lf;
    static const std::vector<std::string> check_bufs = load_check_buf_expressions();
    const package pkg = write_package(work_dir() + "/load", LOAD_RULES, check_bufs);
    run_mkbin_ms(pkg.dir);
    lf.base = installed_dir();
    lf.storage = lf.base + "/.rules";
    lf.image = lf.base + "/.rulesdump";
    fs::copy_file(pkg.dir + "/.rules", lf.storage, fs::copy_options::overwrite_existing);
    run_make_storage({"mkdump", lf.storage, lf.image}, lf.base);
    // The image must not be older than the storage, or the search restores.
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, lf.storage.c_str(), old, 0);
    FILE *f = fopen(lf.image.c_str(), "rb");
    if (f == nullptr || fseek(f, 8, SEEK_SET) != 0 || fread(&lf.image_addr, 8, 1, f) != 1) exit(1);
    fclose(f);
    return lf;
}

void BM_load_plain_read(benchmark::State &state) {
    load_fixture &lf = get_load_fixture();
    const std::string &path = state.range(0) == 0 ? lf.storage : lf.image;
    const size_t size = fs::file_size(path);
    for (auto _ : state) {
        const auto a = clock_type::now();
        int fd = open(path.c_str(), O_RDONLY);
        char *block = static_cast<char *>(calloc(1, size));
        size_t got = 0;
        for (ssize_t r; got < size && (r = read(fd, block + got, size - got)) > 0;) got += static_cast<size_t>(r);
        close(fd);
        benchmark::DoNotOptimize(block[got / 2]);
        free(block);
        const double s = std::chrono::duration<double>(clock_type::now() - a).count();
        state.SetIterationTime(s);
        results()[state.range(0) == 0 ? "read/storage" : "read/image"].push_back(s * 1e9);
        if (got != size) state.SkipWithError("short read");
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_load_restore(benchmark::State &state) {
    load_fixture &lf = get_load_fixture();
    const vorq_copy_options opts{lf.storage.c_str(), nullptr};
    for (auto _ : state) {
        const auto a = clock_type::now();
        const int rc = vorq_make_global_copy(&opts);
        const double s = std::chrono::duration<double>(clock_type::now() - a).count();
        vorq_free_global_copy();
        state.SetIterationTime(s);
        results()["load/restore"].push_back(s * 1e9);
        if (rc != VORQ_LOADED) state.SkipWithError("restore failed");
    }
}

// The earlier library's load of the same storage (--before), for the ratio
// of the two.
void BM_load_restore_before(benchmark::State &state) {
    load_fixture &lf = get_load_fixture();
    const vorq_copy_options opts{lf.storage.c_str(), nullptr};
    for (auto _ : state) {
        if (!has_before) {
            state.SkipWithError("no --before library");
            break;
        }
        const auto a = clock_type::now();
        const int rc = before_lib.make_global_copy(&opts);
        const double s = std::chrono::duration<double>(clock_type::now() - a).count();
        before_lib.free_global_copy();
        state.SetIterationTime(s);
        results()["load/restore-before"].push_back(s * 1e9);
        if (rc != VORQ_LOADED) state.SkipWithError("restore failed");
    }
}

void BM_load_image(benchmark::State &state) {
    load_fixture &lf = get_load_fixture();
    for (auto _ : state) {
        const auto a = clock_type::now();
        const int rc = vorq_make_global_copy(nullptr);
        const double s = std::chrono::duration<double>(clock_type::now() - a).count();
        // The search falls back to the storage when the image can't be mapped at its address.
        const uintptr_t root = reinterpret_cast<uintptr_t>(vorq_get_global_data());
        const bool mapped = root >= lf.image_addr && root < lf.image_addr + fs::file_size(lf.image);
        vorq_free_global_copy();
        state.SetIterationTime(s);
        results()["load/image"].push_back(s * 1e9);
        if (rc != VORQ_LOADED || !mapped) state.SkipWithError("image not mapped");
    }
}

BENCHMARK(BM_check_chain)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_chain_params)->Args({100, 1})->Args({1000, 1})->Args({100, 0})->Args({1000, 0})->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_check_chain_unreached)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_load_plain_read)->Arg(0)->Arg(1)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_restore)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_restore_before)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_image)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--before=", 9) == 0) {
            before_lib = open_library(argv[i] + 9);
            has_before = true;
        }
    fs::create_directories(installed_dir());
    std::ofstream(installed_dir() + "/.vorq-lock").close();
    if (vorq_set_base_dir(installed_dir().c_str()) != 0) return 1;
    if (has_before && before_lib.set_base_dir(installed_dir().c_str()) != 0) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto &r = results();
    printf("\nvorq_check_chain against bare pcre_exec of the same expressions on the same inputs\n"
           "(interleaved; medians of the repetitions, ns per call; ratio = median of the per-repetition ratios):\n");
    printf("%8s %12s %12s %7s %14s %12s %9s\n", "rules", "chain ns", "baseline ns", "ratio", "fired/call",
           "before ns", "speedup");
    for (int n : {100, 1000, 10000}) {
        const std::string k = std::to_string(n);
        if (r["chain/" + k].empty() || r["baseline/" + k].empty()) continue;
        const double c = median(r["chain/" + k]), b = median(r["baseline/" + k]), q = median(r["ratio/" + k]);
        printf("%8d %12.0f %12.0f %7.2f %14.2f", n, c, b, q, static_cast<double>(fixtures()[n].fired) / INPUTS);
        if (!r["before/" + k].empty())
            printf(" %12.0f %9.2f", median(r["before/" + k]), median(r["speedup/" + k]));
        printf("\n");
    }
    bool any_params = false;
    for (const auto &[name, values] : r) any_params = any_params || name.rfind("chain/params", 0) == 0;
    if (any_params) {
        printf("\nparameter tests of reached rules, a wiki's calls (medians of the repetitions, ns per call;\n"
               "speedup = median of the per-repetition ratios):\n");
        printf("%8s %-26s %12s %12s %9s\n", "rules", "detections", "chain ns", "before ns", "speedup");
    }
    for (const char *kind : {"params/", "params-plain/"})
        for (int n : {100, 1000}) {
            const std::string k = kind + std::to_string(n);
            if (r["chain/" + k].empty()) continue;
            printf("%8d %-26s %12.0f", n, kind[6] == '/' ? "as the application's" : "literal, first character",
                   median(r["chain/" + k]));
            if (!r["before/" + k].empty()) printf(" %12.0f %9.2f", median(r["before/" + k]), median(r["speedup/" + k]));
            printf("\n");
        }
    if (!r["load/restore"].empty() && !r["read/storage"].empty()) {
        const double rs = median(r["load/restore"]), rd = median(r["read/storage"]);
        printf("\nload of %d rules (median of 15):\n", LOAD_RULES);
        printf("restore under the lock %.2f ms, plain read of .rules %.2f ms, ratio %.2f\n", rs / 1e6, rd / 1e6,
               rs / rd);
        if (!r["load/restore-before"].empty()) {
            const double rb = median(r["load/restore-before"]);
            printf("the earlier library    %.2f ms, ratio %.2f to the plain read\n", rb / 1e6, rb / rd);
        }
    }
    if (!r["load/image"].empty() && !r["read/image"].empty()) {
        const double im = median(r["load/image"]), rd = median(r["read/image"]);
        printf("map the image          %.2f ms, plain read of .rulesdump %.2f ms, ratio %.2f\n", im / 1e6, rd / 1e6,
               im / rd);
    }
    if (!getenv("KEEP")) fs::remove_all(work_dir());
    return 0;
}
