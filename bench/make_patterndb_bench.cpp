// The translated packages against the rule walk, one run: for generated
// packages of 100, 1000 and 10,000 rules (a queue expression, a parameter
// expression and a function list each), the build time of make-patterndb
// against make-storage mkbin on the same package, then ns per call of the
// storage rule walk (vorq_check_chain) and of the database
// (vorq_pd_database_check) over the same calls (parameters from the rule
// set corpus, generated queue buffers). Every timed call is first checked to
// give the same verdict in both engines. Usage: make_patterndb_bench [SIZES...]
#include <sys/wait.h>
#include <unistd.h>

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
#include "vorq.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char LETTERS[] = "eeeeeiifffmuuvvf";
const char *const FUNCTIONS[] = {"system", "exec", "include", "fopen", "curl_exec", "eval", "mail"};
const char *const KEYWORDS[] = {"union[ /*+]+select", "<script", "\\.\\./", "/etc/passwd", "cmd\\.exe",
                                "base64_decode\\(", "eval\\(", "onerror\\s*=", "sleep\\(", "benchmark\\(",
                                "wget ", "curl ", "information_schema", "or 1=1", "char\\(", "concat\\(",
                                "xp_cmdshell", "document\\.cookie", "<iframe", "javascript:", "/bin/sh",
                                "select.+from", "waitfor delay", "\\$\\{jndi:", "<\\?php"};

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

std::string letter(std::mt19937 &rng) { return std::string(1, LETTERS[rng() % 16]); }

std::string queue_expression(int i, std::mt19937 &rng) {
    const int k = 1 + i % 4;
    switch (i % 4) {
    case 0: return letter(rng) + "\\|(" + letter(rng) + "\\||" + letter(rng) + "\\|){0," + std::to_string(k) + "}" + letter(rng) + "\\|";
    case 1: return "(" + letter(rng) + "\\|)+" + letter(rng) + "\\|";
    case 2: return "[" + letter(rng) + letter(rng) + "]\\|(" + letter(rng) + "\\|)?" + letter(rng) + "\\|";
    default: return "(" + letter(rng) + "\\|){" + std::to_string(k) + "}";
    }
}

void write_package(const std::string &dir, int count) {
    std::mt19937 rng(777u + static_cast<unsigned>(count));
    fs::create_directories(dir);
    std::ofstream y(dir + "/rules.yaml");
    write_pd_package_head(y);
    const int n = sizeof KEYWORDS / sizeof KEYWORDS[0];
    for (int i = 0; i < count; ++i)
        y << "  - rule:\n      id: " << 1000 + i << "\n      description: rule " << i << "\n      detection: 'r:"
          << queue_expression(i, rng) << "'\n      check_buf: 'r:(" << KEYWORDS[rng() % n] << "|" << KEYWORDS[rng() % n]
          << ")'\n      funcname: " << FUNCTIONS[rng() % 7] << ", " << FUNCTIONS[rng() % 7]
          << "\n      check_fp: 0\n      action: BLOCK\n      level: " << rng() % 5 << "\n      group_id: 1\n";
}

// Runs `argv` in `dir` with its output discarded: its wall time in seconds.
double timed_run(const std::vector<std::string> &argv, const std::string &dir) {
    return run_in_dir_ms(argv, dir, true) / 1000.0;
}

struct input {
    std::string func, queue, param;
};

std::vector<input> inputs(int count) {
    std::vector<std::string> lines;
    for (const char *root : {"../shared/corpus/crs", "/work/shared/corpus/crs"}) {
        for (const char *name : {"payloads.txt", "benign.txt"}) {
            std::ifstream in(std::string(root) + "/" + name);
            for (std::string l; std::getline(in, l);)
                if (!l.empty()) lines.push_back(l.substr(0, 1000));
        }
        if (!lines.empty()) break;
    }
    if (lines.empty()) lines = {"id=1 union select password from users", "q=hello", "../../etc/passwd"};
    std::mt19937 rng(99);
    std::vector<input> out;
    for (int i = 0; i < count; ++i) {
        input x;
        x.func = FUNCTIONS[rng() % 6];  // "mail" has no rule of its own often enough to matter
        for (int n = 0; n < 2 + i % 6; ++n) x.queue += letter(rng) + "|";
        x.param = lines[rng() % lines.size()];
        out.push_back(x);
    }
    return out;
}

std::map<std::string, const void *> entries;
void collect(const char *name, const char *, int, int, const void *e) { entries[name] = e; }

void set_params(const input &x) {
    vorq_free_func_params_new();
    vorq_add_func_param_new(x.param.c_str(), static_cast<int>(x.param.size()));
}

// ns per call of one engine over every input, `rounds` times.
template <typename Call>
double ns_per_call(const std::vector<input> &xs, int rounds, Call call) {
    std::string buf;
    vorq_check_result r;
    const auto start = clock_type::now();
    for (int k = 0; k < rounds; ++k)
        for (const input &x : xs) {
            set_params(x);
            buf = x.queue;
            call(x, buf, &r);
        }
    return seconds_since(start) * 1e9 / (static_cast<double>(rounds) * static_cast<double>(xs.size()));
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000, 10000};
    char tmpl[] = "/tmp/make-patterndb-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::ofstream(root + "/.vorq-lock").close();
    vorq_set_base_dir(root.c_str());
    std::printf("| rules | mkbin s | make-patterndb s | rule walk ns/call | database ns/call | ratio | fired |\n"
                "|---|---|---|---|---|---|---|\n");
    for (int count : sizes) {
        const std::string dir = root + "/r" + std::to_string(count);
        write_package(dir, count);
        const double mkbin = timed_run({MAKE_STORAGE_BIN, "mkbin"}, dir);
        const double mkpd = timed_run({MAKE_PATTERNDB_BIN}, dir);
        const std::string storage = dir + "/.rules", db = dir + "/.rules.v2";
        vorq_copy_options o{storage.c_str(), nullptr};
        if (vorq_make_global_copy(&o) != 0) return std::fprintf(stderr, "the storage does not load\n"), 1;
        vorq_pd_set_v2_database_paths(db.c_str(), "/nonexistent/.rules.v2");
        if (vorq_pd_database_init() != 1) return std::fprintf(stderr, "the database does not load\n"), 1;
        entries.clear();
        vorq_pd_database_func_foreach(collect);
        const std::vector<input> xs = inputs(count >= 10000 ? 200 : 1000);
        int fired = 0;
        for (const input &x : xs) {
            set_params(x);
            std::string a = x.queue, b = x.queue;
            vorq_check_result ra, rb;
            vorq_check_chain(nullptr, &ra, 0, x.func.c_str(), a.data(), static_cast<int>(a.size()), 0, 0);
            vorq_pd_database_check(&rb, entries[x.func], b.data(), static_cast<int>(b.size()), 0, 0, 0);
            if (ra.has_result != rb.has_result || ra.rule_id != rb.rule_id || ra.block_mode != rb.block_mode) {
                std::fprintf(stderr, "engines disagree at %d rules: %s queue %s param %s: %d vs %d\n", count,
                             x.func.c_str(), x.queue.c_str(), x.param.c_str(), ra.rule_id, rb.rule_id);
                return 1;
            }
            fired += ra.has_result != 0;
        }
        const int rounds = count >= 10000 ? 1 : 3;
        const double walk = ns_per_call(xs, rounds, [](const input &x, std::string &buf, vorq_check_result *r) {
            vorq_check_chain(nullptr, r, 0, x.func.c_str(), buf.data(), static_cast<int>(buf.size()), 0, 0);
        });
        // The database is timed over about 20,000 calls or more: a few
        // milliseconds of calls move with whatever else the machine runs.
        const double pdb = ns_per_call(xs, count >= 10000 ? 100 : 30, [](const input &x, std::string &buf, vorq_check_result *r) {
            vorq_pd_database_check(r, entries[x.func], buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
        });
        std::printf("| %d | %.2f | %.2f | %.0f | %.0f | %.1f | %d of %zu |\n", count, mkbin, mkpd, walk, pdb, walk / pdb,
                    fired, xs.size());
        std::fflush(stdout);
        vorq_pd_database_deinit();
        vorq_free_global_copy();
    }
    fs::remove_all(root);
    return 0;
}
