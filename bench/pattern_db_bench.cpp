// The two engines of libvorq.so on the same generated rules, in one run,
// beside their floor: us per call of the storage rule walk
// (vorq_check_chain), of the pattern database (vorq_pd_database_check) and
// of one hs_scan of the same queue over a block-mode Hyperscan database of
// every rule's detection, at 100, 1000 and 10,000 rules. Each rule is a
// detection on the queue plus an expression on the parameters; the package
// is built by make-storage mkbin and by the real make-patterndb. The calls
// are of "system" with queues of 50 to 500 calls (100 to 1000 bytes) and one
// to three parameters, nine in ten a benign request of the rule set corpus.
// The three sides run interleaved call by call, which goes first rotating;
// before timing, both engines must give the same verdict for every input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

#include "bench_util.h"
#include "floor_util.h"
#include "vorq.h"

namespace {

namespace fs = std::filesystem;

const char LETTERS[] = "eeeeeiifffmuuvvf";
constexpr int LETTER_COUNT = 16;
constexpr int INPUTS = 256;
constexpr int CALLS_PER_INPUT = 8;

// Parameter expressions both engines run alike (no quotes for the YAML).
const char *const KEYWORDS[] = {"union[ /*+]+select", "<script", "\\.\\./", "/etc/passwd", "cmd\\.exe",
                                "base64_decode\\(", "eval\\(", "onerror\\s*=", "sleep\\(", "benchmark\\(",
                                "wget ", "curl ", "information_schema", "or 1=1", "char\\(", "concat\\(",
                                "xp_cmdshell", "document\\.cookie", "<iframe", "javascript:", "/bin/sh",
                                "select.+from", "waitfor delay", "\\$\\{jndi:", "<\\?php"};
constexpr int KEYWORD_COUNT = sizeof KEYWORDS / sizeof KEYWORDS[0];

struct input {
    std::string queue;
    std::vector<std::string> params;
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
    const std::vector<std::string> benign = corpus_lines("benign.txt"), payloads = corpus_lines("payloads.txt");
    std::mt19937 rng(99);
    std::vector<input> out;
    for (int i = 0; i < INPUTS && !benign.empty() && !payloads.empty(); ++i) {
        input x{"e|", {}};  // a call of system
        for (int n = 49 + static_cast<int>(rng() % 451); n > 0; --n)  // 50 to 500 calls: 100 to 1000 bytes
            x.queue += std::string(1, LETTERS[rng() % LETTER_COUNT]) + "|";
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {  // nine in ten benign
            const std::vector<std::string> &src = rng() % 10 == 0 ? payloads : benign;
            x.params.push_back(src[rng() % src.size()]);
        }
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
          << r.queue_expr[i] << "'\n      check_buf: 'r:" << r.param_expr[i] << "'\n      funcname: system\n      action: LOG\n      group_id: 1\n";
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

// The real make-patterndb on the same package.
std::string make_database(const std::string &dir) {
    run_in_dir_ms({MAKE_PATTERNDB_BIN}, dir, true);
    return dir + "/.rules.v2";
}

// The floor: every rule's detection as make-patterndb gives it to Hyperscan,
// "^(?:D)", each distinct one once, in one block-mode database.
hs_database_t *floor_database(const rules &r) {
    std::vector<std::string> patterns;
    for (const std::string &q : r.queue_expr) patterns.push_back("^(?:" + q + ")");
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return compile_floor(patterns, HS_FLAG_SINGLEMATCH);
}

struct setup {
    std::vector<input> inputs;
    const void *entry = nullptr;
    hs_database_t *floor = nullptr;
    hs_scratch_t *scratch = nullptr;
};

const void *system_entry;
void find_system(const char *name, const char *, int, int, const void *e) {
    if (std::strcmp(name, "system") == 0) system_entry = e;
}

void set_params(const input &x) {
    vorq_free_func_params_new();
    for (const std::string &p : x.params) vorq_add_func_param_new(p.data(), static_cast<int>(p.size()));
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
    const std::string db = make_database(dir);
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
    s.floor = floor_database(r);
    if (hs_alloc_scratch(s.floor, &s.scratch) != HS_SUCCESS) std::exit(1);
    int fired = 0;
    for (const input &x : s.inputs) {
        set_params(x);
        std::string a = x.queue, b = x.queue;
        vorq_check_result ra, rb;
        vorq_check_chain(nullptr, &ra, 0, "system", a.data(), static_cast<int>(a.size()), 0, 0);
        vorq_pd_database_check(&rb, s.entry, b.data(), static_cast<int>(b.size()), 0, 0, 0);
        if (ra.has_result != rb.has_result || ra.rule_id != rb.rule_id || ra.block_mode != rb.block_mode) {
            std::fprintf(stderr, "engines disagree at %d rules: queue %.20s...: %d vs %d\n", count, x.queue.c_str(),
                         ra.rule_id, rb.rule_id);
            std::exit(1);
        }
        fired += ra.has_result;
    }
    std::fprintf(stderr, "%d rules: both engines agree on %zu inputs, %d fire\n", count, s.inputs.size(), fired);
    current = count;
    return s;
}

// The walk, the database and the floor on the same inputs, interleaved
// input by input (which goes first rotates), CALLS_PER_INPUT calls per turn;
// the parameter setup is not timed. Manual time is the database's.
void BM_Engines(benchmark::State &state) {
    setup &s = load(static_cast<int>(state.range(0)));
    std::string buf;
    vorq_check_result r;
    int matches = 0;
    double walk = 0, pdb = 0, floor = 0;
    size_t calls = 0;
    for (auto _ : state) {
        double p = 0;
        for (size_t i = 0; i < s.inputs.size(); ++i) {
            const input &x = s.inputs[i];
            set_params(x);
            for (int turn = 0; turn < 3; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                const int side = static_cast<int>((turn + i) % 3);
                for (int c = 0; c < CALLS_PER_INPUT; ++c) {
                    buf = x.queue;
                    if (side == 0)
                        vorq_check_chain(nullptr, &r, 0, "system", buf.data(), static_cast<int>(buf.size()), 0, 0);
                    else if (side == 1)
                        vorq_pd_database_check(&r, s.entry, buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
                    else
                        hs_scan(s.floor, buf.data(), static_cast<unsigned>(buf.size()), 0, s.scratch, count_match, &matches);
                    benchmark::DoNotOptimize(r);
                }
                const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
                (side == 0 ? walk : side == 1 ? p : floor) += ns;
            }
        }
        pdb += p;
        state.SetIterationTime(p / 1e9);
        calls += s.inputs.size() * CALLS_PER_INPUT;
    }
    const double n = static_cast<double>(calls);
    state.counters["walk_us"] = walk / n / 1e3;
    state.counters["database_us"] = pdb / n / 1e3;
    state.counters["floor_us"] = floor / n / 1e3;
    state.counters["database_per_floor"] = pdb / floor;
    state.counters["floor_matches_per_call"] = static_cast<double>(matches) / n;
}

}  // namespace

BENCHMARK(BM_Engines)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
