// The two engines of libvorq.so on the same generated rules, in one run:
// ns per call of the storage rule walk (vorq_check_chain) against the
// pattern database (vorq_pd_database_check) at 100 and 1000 rules, over the
// same inputs (parameters from the rule set corpus's payloads and benign
// requests, generated queue buffers). Each rule is a detection on the queue
// buffer plus an expression on the parameters: a storage rule built with
// make-storage mkbin, and one detection entry of the database whose mask
// needs the bit of its queue pattern and the bit of its parameter pattern.
// Before timing, both engines must give the same verdict for every input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <hs.h>

#include "bench_util.h"
#include "pd_writer.h"
#include "vorq.h"

namespace {

namespace fs = std::filesystem;

const char *const CORPUS = "/work/shared/corpus/crs";
const char LETTERS[] = "eeeeeiifffmuuvvf";
constexpr int LETTER_COUNT = 16;
constexpr int INPUTS = 256;
constexpr int CALLS_PER_INPUT = 8;
constexpr unsigned FIRST_BIT = 20;

// Parameter expressions both engines run alike (no quotes for the YAML).
const char *const KEYWORDS[] = {"union[ /*+]+select", "<script", "\\.\\./", "/etc/passwd", "cmd\\.exe",
                                "base64_decode\\(", "eval\\(", "onerror\\s*=", "sleep\\(", "benchmark\\(",
                                "wget ", "curl ", "information_schema", "or 1=1", "char\\(", "concat\\(",
                                "xp_cmdshell", "document\\.cookie", "<iframe", "javascript:", "/bin/sh",
                                "select.+from", "waitfor delay", "\\$\\{jndi:", "<\\?php"};
constexpr int KEYWORD_COUNT = sizeof KEYWORDS / sizeof KEYWORDS[0];

struct input {
    std::string queue;
    std::string param;
};

struct rules {
    std::vector<std::string> queue_expr, param_expr;
};

std::string queue_expression(int i, std::mt19937 &rng) {
    auto letter = [&] { return std::string(1, LETTERS[rng() % LETTER_COUNT]); };
    const int k = 1 + i % 4;
    switch (i % 4) {
    case 0: return letter() + "\\|(" + letter() + "\\||" + letter() + "\\|){0," + std::to_string(k) + "}" + letter() + "\\|";
    case 1: return "(" + letter() + "\\|)+" + letter() + "\\|";
    case 2: return "[" + letter() + letter() + "]\\|(" + letter() + "\\|)?" + letter() + "\\|";
    default: return "(" + letter() + "\\|){" + std::to_string(k) + "}";
    }
}

rules generate(int count) {
    std::mt19937 rng(777u + static_cast<unsigned>(count));
    rules r;
    for (int i = 0; i < count; ++i) {
        r.queue_expr.push_back(queue_expression(i, rng));
        r.param_expr.push_back(std::string("(") + KEYWORDS[rng() % KEYWORD_COUNT] + "|" + KEYWORDS[rng() % KEYWORD_COUNT] +
                               ")");
    }
    return r;
}

std::vector<input> load_inputs() {
    std::vector<std::string> lines;
    for (const char *name : {"payloads.txt", "benign.txt"}) {
        std::ifstream in(std::string(CORPUS) + "/" + name);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l.substr(0, 1000));
    }
    std::mt19937 rng(99);
    std::vector<input> out;
    for (int i = 0; i < INPUTS && !lines.empty(); ++i) {
        input x;
        for (int n = 0; n < 2 + i % 6; ++n) x.queue += std::string(1, LETTERS[rng() % LETTER_COUNT]) + "|";
        x.param = lines[rng() % lines.size()];
        out.push_back(x);
    }
    return out;
}

std::string make_storage(const std::string &dir, const rules &r) {
    fs::create_directories(dir);
    std::ofstream y(dir + "/rules.yaml");
    write_pd_package_head(y);
    for (size_t i = 0; i < r.queue_expr.size(); ++i)
        y << "  - rule:\n      id: " << 100000 + i << "\n      description: rule " << i << "\n      detection: 'r:"
          << r.queue_expr[i] << "'\n      check_buf: 'r:" << r.param_expr[i] << "'\n      action: LOG\n      group_id: 1\n";
    y.close();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(MAKE_STORAGE_BIN, MAKE_STORAGE_BIN, "mkbin", static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "mkbin failed in %s\n", dir.c_str());
        std::exit(1);
    }
    return dir + "/.rules";
}

std::string make_database(const std::string &dir, const rules &r) {
    pdw::database d;
    const unsigned n = static_cast<unsigned>(r.queue_expr.size());
    d.words = (FIRST_BIT + 2 * n) / 64 + 1;
    std::vector<pdw::hs_pattern> queue, params;
    pdw::function f{"system", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS};
    for (unsigned i = 0; i < n; ++i) {
        queue.push_back({"^" + r.queue_expr[i], FIRST_BIT + 2 * i, HS_FLAG_SINGLEMATCH});
        params.push_back({r.param_expr[i], FIRST_BIT + 2 * i + 1, HS_FLAG_SINGLEMATCH});
        f.detections.push_back({static_cast<int32_t>(100000 + i), {FIRST_BIT + 2 * i, FIRST_BIT + 2 * i + 1},
                                0 /* LOG */, 0, {1, 0, 1}, "rule " + std::to_string(i)});
    }
    f.buffer_db = d.add_db(queue);
    f.params_db = d.add_db(params);
    d.functions.push_back(f);
    const std::string path = dir + "/.rules.v2";
    pdw::publish(path, pdw::write(d).bytes);
    return path;
}

struct setup {
    std::vector<input> inputs;
    const void *entry = nullptr;
};

const void *system_entry;
void find_system(const char *name, const char *, int, int, const void *e) {
    if (std::strcmp(name, "system") == 0) system_entry = e;
}

void set_params(const input &x) {
    vorq_free_func_params_new();
    vorq_add_func_param_new(x.param.c_str(), static_cast<int>(x.param.size()));
}

// Loads both engines for `count` rules (once per count) and checks that they agree.
setup &load(int count) {
    static std::map<int, setup> loaded;
    static int current = -1;
    static std::string root;
    if (root.empty()) {
        char tmpl[] = "/tmp/pd-bench-XXXXXX";
        root = mkdtemp(tmpl);
        std::ofstream(root + "/.vorq-lock").close();
        vorq_set_base_dir(root.c_str());
    }
    setup &s = loaded[count];
    if (current == count) return s;
    const rules r = generate(count);
    const std::string dir = root + "/r" + std::to_string(count);
    const std::string storage = make_storage(dir, r);
    vorq_copy_options o{storage.c_str(), nullptr};
    const std::string db = make_database(dir, r);
    if (vorq_make_global_copy(&o) != 0) {
        std::fprintf(stderr, "the storage of %d rules does not load\n", count);
        std::exit(1);
    }
    vorq_pd_set_v2_database_paths(db.c_str(), "/nonexistent/.rules.v2");
    if (!vorq_pd_database_init()) {
        std::fprintf(stderr, "the database of %d rules does not load\n", count);
        std::exit(1);
    }
    vorq_pd_database_func_foreach(find_system);
    s.entry = system_entry;
    s.inputs = load_inputs();
    int fired = 0;
    for (const input &x : s.inputs) {
        set_params(x);
        std::string a = x.queue, b = x.queue;
        vorq_check_result ra, rb;
        vorq_check_chain(nullptr, &ra, 0, "system", a.data(), static_cast<int>(a.size()), 0, 0);
        vorq_pd_database_check(&rb, s.entry, b.data(), static_cast<int>(b.size()), 0, 0, 0);
        if (ra.has_result != rb.has_result || ra.rule_id != rb.rule_id || ra.block_mode != rb.block_mode) {
            std::fprintf(stderr, "engines disagree at %d rules: queue %s param %s: %d vs %d\n", count, x.queue.c_str(),
                         x.param.c_str(), ra.rule_id, rb.rule_id);
            std::exit(1);
        }
        fired += ra.has_result;
    }
    std::fprintf(stderr, "%d rules: both engines agree on %zu inputs, %d fire\n", count, s.inputs.size(), fired);
    current = count;
    return s;
}

// Times `one_call` (the engine under test) over the same inputs as the
// other engine, CALLS_PER_INPUT calls per parameter setup.
template <typename Call>
void time_engine(benchmark::State &state, Call one_call) {
    setup &s = load(static_cast<int>(state.range(0)));
    size_t i = 0;
    std::string buf;
    for (auto _ : state) {
        const input &x = s.inputs[i++ % s.inputs.size()];
        set_params(x);
        for (int c = 0; c < CALLS_PER_INPUT; ++c) {
            buf = x.queue;
            vorq_check_result r;
            one_call(s, buf, &r);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CALLS_PER_INPUT);
}

void BM_RuleWalk(benchmark::State &state) {
    time_engine(state, [](setup &, std::string &buf, vorq_check_result *r) {
        vorq_check_chain(nullptr, r, 0, "system", buf.data(), static_cast<int>(buf.size()), 0, 0);
    });
}

void BM_PatternDatabase(benchmark::State &state) {
    time_engine(state, [](setup &s, std::string &buf, vorq_check_result *r) {
        vorq_pd_database_check(r, s.entry, buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
    });
}

}  // namespace

BENCHMARK(BM_RuleWalk)->Arg(100);
BENCHMARK(BM_PatternDatabase)->Arg(100);
BENCHMARK(BM_RuleWalk)->Arg(1000);
BENCHMARK(BM_PatternDatabase)->Arg(1000);
BENCHMARK_MAIN();
