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
// With --before=LIB an earlier libvorq.so is opened beside the library
// built here (dlopen, its own symbols first) and its database check on the
// same database is a fourth side, which must first give the same verdicts
// (the four in balanced orders, see BM_Engines).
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

#include "before_lib.h"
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

before_library before;  // --before=LIB
bool has_before = false;

struct setup {
    std::vector<input> inputs;
    const void *entry = nullptr;
    const void *before_entry = nullptr;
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
    if (has_before) before.set_params(x.params);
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
        if (has_before) before.set_base_dir(root.c_str());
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
    if (has_before) {
        before.pd_set_v2_database_paths(db.c_str(), "/nonexistent/.rules.v2");
        if (!before.pd_database_init()) {
            std::fprintf(stderr, "the earlier library does not load the database of %d rules\n", count);
            std::exit(1);
        }
        system_entry = nullptr;
        before.pd_database_func_foreach(find_system);
        s.before_entry = system_entry;
    }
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
        if (has_before) {
            std::string c = x.queue;
            vorq_check_result rc;
            before.pd_database_check(&rc, s.before_entry, c.data(), static_cast<int>(c.size()), 0, 0, 0);
            if (rc.has_result != rb.has_result || rc.rule_id != rb.rule_id || rc.block_mode != rb.block_mode) {
                std::fprintf(stderr, "the earlier database check disagrees at %d rules: %d vs %d\n", count, rc.rule_id,
                             rb.rule_id);
                std::exit(1);
            }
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
    double walk = 0, pdb = 0, floor = 0, earlier = 0;
    size_t calls = 0;
    const int sides = has_before ? 4 : 3;
    for (auto _ : state) {
        double p = 0;
        for (size_t i = 0; i < s.inputs.size(); ++i) {
            const input &x = s.inputs[i];
            set_params(x);
            for (int turn = 0; turn < sides; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                // Four sides take the orders of a Williams square, in which
                // each side follows each other side once: the side right
                // after the walk (whose rules evict the others' data from
                // the caches at 10,000 rules) is then each side alike.
                static constexpr int WILLIAMS[4][4] = {{0, 1, 3, 2}, {1, 2, 0, 3}, {2, 3, 1, 0}, {3, 0, 2, 1}};
                const int side = sides == 4 ? WILLIAMS[i % 4][turn]
                                            : static_cast<int>((static_cast<size_t>(turn) + i) % 3);
                for (int c = 0; c < CALLS_PER_INPUT; ++c) {
                    buf = x.queue;
                    if (side == 0)
                        vorq_check_chain(nullptr, &r, 0, "system", buf.data(), static_cast<int>(buf.size()), 0, 0);
                    else if (side == 1)
                        vorq_pd_database_check(&r, s.entry, buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
                    else if (side == 2)
                        hs_scan(s.floor, buf.data(), static_cast<unsigned>(buf.size()), 0, s.scratch, count_match, &matches);
                    else
                        before.pd_database_check(&r, s.before_entry, buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
                    benchmark::DoNotOptimize(r);
                }
                const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
                (side == 0 ? walk : side == 1 ? p : side == 2 ? floor : earlier) += ns;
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
    if (has_before) {
        state.counters["before_database_us"] = earlier / n / 1e3;
        state.counters["before_per_database"] = earlier / pdb;
    }
}

}  // namespace

BENCHMARK(BM_Engines)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Repetitions(3)->Unit(benchmark::kMicrosecond);
int main(int argc, char **argv) {
    // --before=LIB is ours; the rest goes to Google Benchmark.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--before=", 9) == 0) {
            before = open_before_library(argv[i] + 9);
            has_before = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
