// The translated packages against the rule walk, one run: for generated
// packages of 100, 1000 and 10,000 rules (a queue expression, a parameter
// expression and a function list each), the build time of make-patterndb
// against make-storage mkbin on the same package, then ns per call of the
// storage rule walk (vorq_check_chain) and of the database
// (vorq_pd_database_check) over the same calls (parameters from the rule
// set corpus, generated queue buffers). Every timed call is first checked to
// give the same verdict in both engines. Usage: make_patterndb_bench [SIZES...]
//
// make_patterndb_bench --chain [SIZES...] (default 100 1000 10000 100000)
// times the whole chain instead, on packages shaped like examples/ (the
// example's function families; half regular-expression, a quarter literal, a
// quarter first-character detections; every rule's check_buf one of the
// rule set corpus's expressions): mkbin, make-patterndb and make-storage
// mkdump, then the library's load of ".rules" and of ".rulesdump" against a
// plain read of the same file, interleaved. KEEP=1 keeps the packages.
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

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

// ---- the whole chain, packages shaped like examples/ ------------------------

// The example's families: letter, functions.
const char *const FAMILY_LETTERS = "eifumvd";
const char *const FAMILY_FUNCTIONS[7][3] = {
    {"system", "exec", "shell_exec"},      {"include", "require", "include_once"},
    {"fopen", "file_put_contents", "fwrite"}, {"curl_exec", "fsockopen", "socket_connect"},
    {"mail", "mail", "mail"},              {"eval", "assert", "preg_replace"},
    {"base64_decode", "gzinflate", "str_rot13"}};

// The corpus's expressions that both engines compile and that are not negated.
std::vector<std::string> corpus_expressions() {
    std::vector<std::string> out;
    for (const char *root : {"../shared/corpus/crs", "/work/shared/corpus/crs"}) {
        std::ifstream in(std::string(root) + "/regexes.tsv");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::vector<std::string> col;
            size_t start = 0;
            for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
                col.push_back(line.substr(start, tab - start));
            col.push_back(line.substr(start));
            if (col.size() >= 6 && col[3] == "1" && col[4] == "1" && col[5] != "1") out.push_back(col[2]);
        }
        if (!out.empty()) break;
    }
    return out;
}

// YAML single-quoted: a quote is written twice.
std::string single_quoted(const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
}

void write_example_package(const std::string &dir, int count, const std::vector<std::string> &exprs) {
    fs::create_directories(dir);
    std::mt19937 rng(4242u + static_cast<unsigned>(count));
    std::ofstream y(dir + "/rules.yaml");
    y << "preffix:\n";
    for (int f = 0; f < 7; ++f)
        y << "  - " << FAMILY_LETTERS[f] << ": [" << FAMILY_FUNCTIONS[f][0] << ", " << FAMILY_FUNCTIONS[f][1] << ", "
          << FAMILY_FUNCTIONS[f][2] << "]\n";
    y << "rules_group:\n";
    for (int g = 1; g <= 4; ++g)
        y << "  - group:\n      group_id: " << g << "\n      group_name: group " << g
          << "\n      app_name_id: 0\n      enabled: yes\n";
    y << "rules:\n";
    auto letter = [&] { return std::string(1, FAMILY_LETTERS[rng() % 7]); };
    for (int i = 0; i < count; ++i) {
        const int family = static_cast<int>(rng() % 7);
        y << "  - rule:\n      id: " << 1000 + i << "\n      description: generated rule " << i << "\n";
        switch (i % 4) {
        case 0:
        case 1: y << "      detection: 'r:" << FAMILY_LETTERS[family] << "\\|(" << letter() << "\\|)?" << letter() << "\\|'\n"; break;
        case 2: y << "      detection: 's:" << FAMILY_LETTERS[family] << "|" << letter() << "|'\n"; break;
        default: y << "      detection: 'c:" << static_cast<char>(rng() % 2 ? FAMILY_LETTERS[family] : FAMILY_LETTERS[family] - 32) << "'\n"; break;
        }
        y << "      check_buf: 'r:" << single_quoted(exprs[static_cast<size_t>(i) % exprs.size()]) << "'\n      funcname: "
          << FAMILY_FUNCTIONS[family][0] << ", " << FAMILY_FUNCTIONS[family][1] << "\n      check_fp: 0\n      action: "
          << (i % 2 ? "BLOCK" : "LOG") << "\n      level: " << i % 10 << "\n      group_id: " << 1 + i % 4 << "\n";
    }
}

// Seconds to read the whole file into a fresh block: the baseline of a load.
double plain_read_s(const std::string &path) {
    const auto start = clock_type::now();
    const size_t size = fs::file_size(path);
    const int fd = open(path.c_str(), O_RDONLY);
    char *block = static_cast<char *>(std::calloc(1, size));
    size_t got = 0;
    for (ssize_t r; fd >= 0 && block != nullptr && got < size && (r = read(fd, block + got, size - got)) > 0;)
        got += static_cast<size_t>(r);
    volatile char keep = block != nullptr && got > 0 ? block[got / 2] : 0;
    (void)keep;
    std::free(block);
    if (fd >= 0) close(fd);
    if (got != size) std::fprintf(stderr, "short read of %s\n", path.c_str()), std::exit(1);
    return seconds_since(start);
}

// Seconds of one load by the library: the storage file named, or (null) the
// installed image; ends the benchmark when it fails or the image is not mapped.
double library_load_s(const char *storage, const std::string &image) {
    const vorq_copy_options o{storage, nullptr};
    const auto start = clock_type::now();
    const int rc = vorq_make_global_copy(storage != nullptr ? &o : nullptr);
    const double s = seconds_since(start);
    bool ok = rc == VORQ_LOADED;
    if (ok && storage == nullptr) {
        uint64_t addr = 0;
        FILE *f = std::fopen(image.c_str(), "rb");
        ok = f != nullptr && std::fseek(f, 8, SEEK_SET) == 0 && std::fread(&addr, 8, 1, f) == 1;
        if (f != nullptr) std::fclose(f);
        const uintptr_t root = reinterpret_cast<uintptr_t>(vorq_get_global_data());
        ok = ok && root >= addr && root < addr + fs::file_size(image);
    }
    vorq_free_global_copy();
    if (!ok) std::fprintf(stderr, "the library did not load %s\n", storage ? storage : image.c_str()), std::exit(1);
    return s;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run_chain(const std::vector<int> &sizes) {
    const std::vector<std::string> exprs = corpus_expressions();
    if (exprs.empty()) return std::fprintf(stderr, "the rule set corpus is missing\n"), 1;
    char tmpl[] = "/tmp/chain-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl), installed = root + "/installed";
    fs::create_directories(installed);
    std::ofstream(installed + "/.vorq-lock").close();
    vorq_set_base_dir(installed.c_str());
    std::printf("| rules | rules.yaml MB | mkbin s | make-patterndb s | mkdump s | .rules MB | load .rules ms | read ms | ratio "
                "| .rulesdump MB | load .rulesdump ms | read ms | ratio |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int count : sizes) {
        const std::string dir = root + "/r" + std::to_string(count);
        write_example_package(dir, count, exprs);
        const int builds = count >= 100000 ? 1 : 3;
        std::vector<double> mkbin, mkpd, mkdump;
        for (int k = 0; k < builds; ++k) {  // interleaved, medians
            mkbin.push_back(timed_run({MAKE_STORAGE_BIN, "mkbin"}, dir));
            mkpd.push_back(timed_run({MAKE_PATTERNDB_BIN}, dir));
            mkdump.push_back(timed_run({MAKE_STORAGE_BIN, "mkdump", ".rules", ".rulesdump"}, dir));
        }
        const std::string storage = installed + "/.rules", image = installed + "/.rulesdump";
        fs::copy_file(dir + "/.rules", storage, fs::copy_options::overwrite_existing);
        fs::copy_file(dir + "/.rulesdump", image, fs::copy_options::overwrite_existing);
        // The image must not be older than the storage, or the search restores.
        const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
        utimensat(AT_FDCWD, storage.c_str(), old, 0);
        const int loads = count >= 100000 ? 5 : 9;
        std::vector<double> ls, rs, li, ri;
        for (int k = 0; k < loads; ++k) {  // each load beside its own baseline
            rs.push_back(plain_read_s(storage));
            ls.push_back(library_load_s(storage.c_str(), image));
            ri.push_back(plain_read_s(image));
            li.push_back(library_load_s(nullptr, image));
        }
        const double mb = 1024.0 * 1024.0;
        const double lsm = median_of(ls), rsm = median_of(rs), lim = median_of(li), rim = median_of(ri);
        std::printf("| %d | %.1f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f | %.2f |\n", count,
                    static_cast<double>(fs::file_size(dir + "/rules.yaml")) / mb, median_of(mkbin), median_of(mkpd),
                    median_of(mkdump), static_cast<double>(fs::file_size(storage)) / mb, lsm * 1e3, rsm * 1e3, lsm / rsm,
                    static_cast<double>(fs::file_size(image)) / mb, lim * 1e3, rim * 1e3, lim / rim);
        std::fflush(stdout);
        if (!std::getenv("KEEP")) fs::remove_all(dir);
    }
    // KEEP=1 leaves the packages (and their built files) for profiling.
    if (std::getenv("KEEP")) std::printf("packages kept in %s\n", root.c_str());
    else fs::remove_all(root);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    const bool chain = argc > 1 && std::strcmp(argv[1], "--chain") == 0;
    for (int i = chain ? 2 : 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (chain) {
        if (sizes.empty()) sizes = {100, 1000, 10000, 100000};
        return run_chain(sizes);
    }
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
