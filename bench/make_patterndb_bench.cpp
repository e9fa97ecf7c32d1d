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
//
// make_patterndb_bench --floor [SIZES...] (default 100 1000 10000; name
// 100000 to add it: make-patterndb takes about a minute there) times the
// database against its floor on the same packages shaped like examples/
// (check_buf expressions of the rule set corpus that PCRE and Hyperscan
// compile and that match none of its benign requests): per size, mkbin and
// make-patterndb build the package, then watched calls of the rules'
// functions, with queues of 50 to 500 calls (100 to 1000 bytes) and one to
// three parameters, nine in ten a benign request of the corpus, go through
// the storage walk (vorq_check_chain), the database (vorq_pd_database_check)
// and the floor: one hs_scan of the same queue over a single block-mode
// Hyperscan database of all the rules' detections, compiled here as
// make-patterndb gives them to Hyperscan; and beside it, that scan plus one
// hs_scan of each parameter over a database of the rules' check_buf
// expressions (the parameters' scan the database cannot skip). The four
// sides run interleaved call by call, which goes first rotating; the walk
// and the database must first agree on every call. KEEP=1 keeps the
// packages; NO_WALK=1 leaves the walk's turns out.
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

#include "../tests/tsv_columns.h"
#include "bench_util.h"
#include "floor_util.h"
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
            const std::vector<std::string> col = tsv_columns(line);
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

// Writes the package; returns every rule's detection field ("r:...", "s:...", "c:...").
std::vector<std::string> write_example_package(const std::string &dir, int count, const std::vector<std::string> &exprs) {
    std::vector<std::string> detections;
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
    const char *nm = std::getenv("NO_MARKED");
    const bool no_marked = nm != nullptr && std::strcmp(nm, "1") == 0;
    for (int i = 0; i < count; ++i) {
        const int family = static_cast<int>(rng() % 7);
        y << "  - rule:\n      id: " << 1000 + i << "\n      description: generated rule " << i << "\n";
        std::string detection;
        switch (i % 4) {
        case 0:
        case 1: {
            const std::string a = letter(), b = letter();  // in this order
            detection = "r:" + std::string(1, FAMILY_LETTERS[family]) + "\\|(" + a + "\\|)?" + b + "\\|";
            break;
        }
        case 2: detection = "s:" + std::string(1, FAMILY_LETTERS[family]) + "|" + letter() + "|"; break;
        default: {
            // NO_MARKED=1: every first-character detection on the unmarked
            // letter, for a make-patterndb that refuses rules waiting for a
            // marked one (the same draws, so the rest of the package stays).
            const bool marked = rng() % 2 == 0 && !no_marked;
            detection = "c:" + std::string(1, static_cast<char>(marked ? FAMILY_LETTERS[family] - 32 : FAMILY_LETTERS[family]));
            break;
        }
        }
        y << "      detection: '" << detection << "'\n";
        detections.push_back(detection);
        y << "      check_buf: 'r:" << single_quoted(exprs[static_cast<size_t>(i) % exprs.size()]) << "'\n      funcname: "
          << FAMILY_FUNCTIONS[family][0] << ", " << FAMILY_FUNCTIONS[family][1] << "\n      check_fp: 0\n      action: "
          << (i % 2 ? "BLOCK" : "LOG") << "\n      level: " << i % 10 << "\n      group_id: " << 1 + i % 4 << "\n";
    }
    return detections;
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
        // Each load against the plain read just before it: the range of those ratios.
        std::vector<double> pr, pi;
        for (size_t k = 0; k < ls.size(); ++k) pr.push_back(ls[k] / rs[k]), pi.push_back(li[k] / ri[k]);
        std::printf("range at %d rules: load .rules / read [%.2f, %.2f], load .rulesdump / read [%.2f, %.2f]\n", count,
                    *std::min_element(pr.begin(), pr.end()), *std::max_element(pr.begin(), pr.end()),
                    *std::min_element(pi.begin(), pi.end()), *std::max_element(pi.begin(), pi.end()));
        std::fflush(stdout);
        if (!std::getenv("KEEP")) fs::remove_all(dir);
    }
    // KEEP=1 leaves the packages (and their built files) for profiling.
    if (std::getenv("KEEP")) std::printf("packages kept in %s\n", root.c_str());
    else fs::remove_all(root);
    return 0;
}


// ---- the database against its floor ----------------------------------------

// The corpus's expressions of the chain's packages that match none of its
// benign requests (by PCRE, as the walk runs them): a rule that fires on
// benign traffic would not stay in a rule set.
std::vector<std::string> quiet_expressions(const std::vector<std::string> &exprs, const std::vector<std::string> &benign) {
    std::vector<std::string> out;
    for (const std::string &re : exprs)
        if (pcre_matches_none(re, benign)) out.push_back(re);
    return out;
}

// The rules' detections as make-patterndb gives them to Hyperscan: a
// regular expression as "^(?:D)", a literal prefix and a first character
// as anchored "\xHH" bytes. Each distinct one once (the same matches).
std::vector<std::string> floor_patterns(const std::vector<std::string> &detections) {
    std::vector<std::string> out;
    for (const std::string &d : detections) {
        std::string p;
        if (d.compare(0, 2, "r:") == 0) {
            p = "^(?:" + d.substr(2) + ")";
        } else {
            p = "^";
            char hex[8];
            for (size_t i = 2; i < d.size(); ++i) {
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(d[i]));
                p += hex;
            }
        }
        out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One watched call of a rule's function: its name, queue, parameters.
struct floor_input {
    const char *func;
    std::string queue;
    std::vector<std::string> params;
};

std::vector<floor_input> floor_inputs(const std::vector<std::string> &benign, const std::vector<std::string> &payloads) {
    std::mt19937 rng(2718);
    std::vector<floor_input> out;
    for (int i = 0; i < 256; ++i) {
        floor_input x;
        const int family = static_cast<int>(rng() % 7);
        x.func = FAMILY_FUNCTIONS[family][rng() % 2];  // the functions the rules name
        bool attack = false;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {  // nine in ten benign
            const bool a = rng() % 10 == 0;
            const std::vector<std::string> &src = a ? payloads : benign;
            x.params.push_back(src[rng() % src.size()]);
            attack = attack || a;
        }
        // The host writes the letter in upper case when the parameters hit a
        // test of the package's lists: here the calls with an attack.
        x.queue = std::string(1, static_cast<char>(attack ? FAMILY_LETTERS[family] - 32 : FAMILY_LETTERS[family])) + "|";
        for (int n = 49 + static_cast<int>(rng() % 451); n > 0; --n)  // 50 to 500 calls: 100 to 1000 bytes
            x.queue += std::string(1, FAMILY_LETTERS[rng() % 7]) + "|";
        out.push_back(std::move(x));
    }
    return out;
}

void set_floor_params(const floor_input &x) {
    vorq_free_func_params_new();
    for (const std::string &p : x.params) vorq_add_func_param_new(p.data(), static_cast<int>(p.size()));
}

int run_floor(const std::vector<int> &sizes) {
    const std::vector<std::string> benign = corpus_lines("benign.txt"), payloads = corpus_lines("payloads.txt");
    const std::vector<std::string> exprs = quiet_expressions(corpus_expressions(), benign);
    if (exprs.empty() || payloads.empty()) return std::fprintf(stderr, "the rule set corpus is missing\n"), 1;
    char tmpl[] = "/tmp/floor-bench-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::ofstream(root + "/.vorq-lock").close();
    vorq_set_base_dir(root.c_str());
    const std::vector<floor_input> xs = floor_inputs(benign, payloads);
    std::printf("%zu check_buf expressions; %zu calls, queues of 100 to 1000 bytes\n", exprs.size(), xs.size());
    std::printf("| rules | floor patterns | make-patterndb s | fired | storage walk us | database us | floor us "
                "| database / floor | check_buf expressions | floor and parameters us | database / that |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (int count : sizes) {
        const std::string dir = root + "/r" + std::to_string(count);
        const std::vector<std::string> detections = write_example_package(dir, count, exprs);
        timed_run({MAKE_STORAGE_BIN, "mkbin"}, dir);
        const double mkpd = timed_run({MAKE_PATTERNDB_BIN}, dir);
        const std::string storage = dir + "/.rules", db = dir + "/.rules.v2";
        const vorq_copy_options o{storage.c_str(), nullptr};
        if (vorq_make_global_copy(&o) != VORQ_LOADED) return std::fprintf(stderr, "the storage does not load\n"), 1;
        vorq_pd_set_v2_database_paths(db.c_str(), "/nonexistent/.rules.v2");
        if (vorq_pd_database_init() != 1) return std::fprintf(stderr, "the database does not load\n"), 1;
        vorq_set_cur_php_fname("/var/www/html/index.php", nullptr, 0);
        entries.clear();
        vorq_pd_database_func_foreach(collect);
        const std::vector<std::string> patterns = floor_patterns(detections);
        hs_database_t *floor_db = compile_floor(patterns, HS_FLAG_SINGLEMATCH);
        // Beside the floor: the parameters' scan the database cannot skip,
        // one hs_scan of each parameter over all the rules' check_buf
        // expressions (as the corpus's table compiled them).
        std::vector<std::string> used(exprs.begin(), exprs.begin() + std::min<size_t>(exprs.size(), static_cast<size_t>(count)));
        hs_database_t *params_db = compile_floor(used, HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY);
        hs_scratch_t *scratch = nullptr;
        if (hs_alloc_scratch(floor_db, &scratch) != HS_SUCCESS || hs_alloc_scratch(params_db, &scratch) != HS_SUCCESS)
            return std::fprintf(stderr, "no scratch\n"), 1;

        std::vector<const void *> entry;
        int fired = 0;
        for (const floor_input &x : xs) {
            if (entries.count(x.func) == 0) return std::fprintf(stderr, "no database entry for %s\n", x.func), 1;
            entry.push_back(entries[x.func]);
            set_floor_params(x);
            std::string a = x.queue, b = x.queue;
            vorq_check_result ra, rb;
            vorq_check_chain(nullptr, &ra, 0, x.func, a.data(), static_cast<int>(a.size()), 0, 0);
            vorq_pd_database_check(&rb, entry.back(), b.data(), static_cast<int>(b.size()), 0, 0, 0);
            if (ra.has_result != rb.has_result || ra.rule_id != rb.rule_id || ra.block_mode != rb.block_mode) {
                std::fprintf(stderr, "engines disagree at %d rules: %s queue %.20s... : %d vs %d\n", count, x.func,
                             x.queue.c_str(), ra.rule_id, rb.rule_id);
                return 1;
            }
            fired += ra.has_result != 0;
        }

        // Interleaved call by call, which side goes first rotating; the
        // parameter setup is not timed. The database and the floor make
        // `repeat` calls per turn (a few microseconds each), the walk one.
        constexpr int repeat = 8;
        // NO_WALK=1 leaves the walk's turn out: what it costs the other
        // sides' caches (its figure is then 0).
        const bool walk_turn = std::getenv("NO_WALK") == nullptr;
        const int rounds = count >= 100000 ? 3 : count >= 10000 ? 5 : count >= 1000 ? 10 : 30;
        std::vector<double> walk_ns, pd_ns, floor_ns, ratio, full_ns, full_ratio;
        std::string buf;
        vorq_check_result r;
        int matches = 0;
        for (int k = 0; k < rounds; ++k) {
            double w = 0, p = 0, f = 0, q = 0;
            for (size_t i = 0; i < xs.size(); ++i) {
                const floor_input &x = xs[i];
                set_floor_params(x);
                for (int turn = 0; turn < 4; ++turn) {
                    const int side = static_cast<int>((turn + i + static_cast<size_t>(k)) % 4);
                    const auto start = clock_type::now();
                    if (side == 0) {
                        if (!walk_turn) continue;
                        buf = x.queue;
                        vorq_check_chain(nullptr, &r, 0, x.func, buf.data(), static_cast<int>(buf.size()), 0, 0);
                        w += seconds_since(start);
                    } else if (side == 1) {
                        for (int c = 0; c < repeat; ++c) {
                            buf = x.queue;
                            vorq_pd_database_check(&r, entry[i], buf.data(), static_cast<int>(buf.size()), 0, 0, 0);
                        }
                        p += seconds_since(start);
                    } else if (side == 2) {
                        for (int c = 0; c < repeat; ++c) {
                            buf = x.queue;  // the same copy as for the engines
                            hs_scan(floor_db, buf.data(), static_cast<unsigned>(buf.size()), 0, scratch, count_match,
                                    &matches);
                        }
                        f += seconds_since(start);
                    } else {
                        for (int c = 0; c < repeat; ++c) {
                            buf = x.queue;
                            hs_scan(floor_db, buf.data(), static_cast<unsigned>(buf.size()), 0, scratch, count_match,
                                    &matches);
                            for (const std::string &param : x.params)
                                hs_scan(params_db, param.data(), static_cast<unsigned>(param.size()), 0, scratch,
                                        count_match, &matches);
                        }
                        q += seconds_since(start);
                    }
                }
            }
            const double n = static_cast<double>(xs.size());
            walk_ns.push_back(w * 1e9 / n);
            pd_ns.push_back(p * 1e9 / (n * repeat));
            floor_ns.push_back(f * 1e9 / (n * repeat));
            ratio.push_back(pd_ns.back() / floor_ns.back());
            full_ns.push_back(q * 1e9 / (n * repeat));
            full_ratio.push_back(pd_ns.back() / full_ns.back());
        }
        if (matches == 0) return std::fprintf(stderr, "the floor's database matched nothing\n"), 1;
        std::printf("| %d | %zu | %.2f | %d of %zu | %.2f | %.2f | %.2f | %.2f | %zu | %.2f | %.2f |\n", count,
                    patterns.size(), mkpd, fired, xs.size(), median_of(walk_ns) / 1e3, median_of(pd_ns) / 1e3,
                    median_of(floor_ns) / 1e3, median_of(ratio), used.size(), median_of(full_ns) / 1e3,
                    median_of(full_ratio));
        // The spread of the per-round ratios, for a ratio with its range.
        std::printf("range at %d rules: database / floor [%.2f, %.2f], database / floor and parameters [%.2f, %.2f]\n",
                    count, *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    *std::min_element(full_ratio.begin(), full_ratio.end()),
                    *std::max_element(full_ratio.begin(), full_ratio.end()));
        std::fflush(stdout);
        hs_free_scratch(scratch);
        hs_free_database(floor_db);
        hs_free_database(params_db);
        vorq_free_func_params_new();
        vorq_pd_database_deinit();
        vorq_free_global_copy();
        if (!std::getenv("KEEP")) fs::remove_all(dir);
    }
    if (std::getenv("KEEP")) std::printf("packages kept in %s\n", root.c_str());
    else fs::remove_all(root);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    const bool chain = argc > 1 && std::strcmp(argv[1], "--chain") == 0;
    const bool floor = argc > 1 && std::strcmp(argv[1], "--floor") == 0;
    for (int i = chain || floor ? 2 : 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (floor) {
        if (sizes.empty()) sizes = {100, 1000, 10000};
        return run_floor(sizes);
    }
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
