// mkbin time for generated packages of 1,000 and 10,000 rules against a
// baseline that compiles and studies the same patterns once with PCRE in this
// process; and the size of ".rules" per rule with the share of it that is
// bookkeeping (chunk headers, map nodes and bucket tables).
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

#include "brp_alloc.h"
#include "brp_map.h"
#include "dumper.h"
#include "records.h"

namespace {

// The generator indexes this table modulo 16, so its length and that modulus must change together.
// Each name also stands in one of the prefix lists that write_package emits.
const char *const FUNCTIONS[] = {"system", "exec", "shell_exec", "passthru", "popen", "proc_open",
                                 "include", "require", "fopen", "file_get_contents", "fwrite", "mail",
                                 "curl_exec", "fsockopen", "eval", "assert"};

// The package and, in `patterns`, every regular expression mkbin compiles
// (as it compiles them: detections anchored with "^").
void write_package(const std::string &dir, int rules, std::vector<std::string> &patterns) {
    // The stream is flushed and closed when the function returns, so the package is complete on
    // disk before mkbin runs on it.
    std::ofstream y(dir + "/rules.yaml");
    y << "preffix:\n  - e: [system, exec, shell_exec, passthru, popen, proc_open]\n"
         "  - i: [include, require]\n  - f: [fopen, file_get_contents, fwrite]\n"
         "  - u: [curl_exec, fsockopen]\n  - m: [mail]\n  - v: [eval, assert]\n";
    y << "rules_group:\n";
    for (int g = 1; g <= 10; ++g)
        y << "  - group:\n      group_id: " << g << "\n      group_name: group " << g
          << "\n      app_name_id: 0\n      enabled: " << (g % 4 ? "yes" : "no") << "\n";
    y << "rules:\n";
    for (int i = 0; i < rules; ++i) {
        y << "  - rule:\n      id: " << 100000 + i << "\n      description: generated rule " << i << "\n";
        // Half the rules get a regular expression made distinct by the rule number, a quarter an
        // "s:" string and a quarter a "c:" letter; only the first kind adds to the baseline's
        // patterns.
        switch (i % 4) {
            case 0:
            case 1: {
                std::string re = "(wget|curl)\\s+-[a-z]*\\s*https?://host" + std::to_string(i) + "\\.example/[a-z]+";
                y << "      detection: 'r:" << re << "'\n";
                patterns.push_back("^" + re);
                break;
            }
            case 2: y << "      detection: 's:/bin/tool" << i << " '\n"; break;
            default: y << "      detection: 'c:" << static_cast<char>('a' + i % 26) << "'\n"; break;
        }
        // Every third rule also checks parameters, with at most 97 distinct expressions. Repeats
        // are still pushed, so the baseline compiles them again: 1,000 rules give 500 detections +
        // 334 of these = 834 patterns.
        if (i % 3 == 0) {
            std::string re = "(socket|connect|exec)_" + std::to_string(i % 97);
            y << "      check_buf: 'r:" << re << "'\n";
            patterns.push_back(re);
        }
        y << "      funcname: ";
        // Lists 3 to 7 names. The stride 5 shares no factor with 16, so no name repeats within a
        // rule: i = 1 takes indices 1, 6, 11, 0, that is exec, include, mail, system.
        for (int f = 0; f < 3 + i % 5; ++f) y << (f ? ", " : "") << FUNCTIONS[(i + f * 5) % 16];
        y << "\n      action: " << (i % 2 ? "BLOCK" : "LOG") << "\n      level: " << i % 10
          << "\n      group_id: " << 1 + i % 10 << "\n";
    }
}


// Times compiling, studying and freeing each pattern in turn, on one thread and without any
// package parsing or file writing.
double baseline_ms(const std::vector<std::string> &patterns) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string &p : patterns) {
        const char *err = nullptr;
        int off = 0;
        pcre *code = pcre_compile(p.c_str(), 0, &err, &off, nullptr);
        if (code == nullptr) continue;
        // The study may return null when it finds nothing useful; pcre_free_study accepts that.
        pcre_extra *extra = pcre_study(code, 0, &err);
        pcre_free_study(extra);
        pcre_free(code);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Bytes of the restored storage that are bookkeeping rather than data.
uint64_t bookkeeping_bytes(void *area) {
    uint64_t chunks = 0;
    void *hdr = nullptr;
    void *p = brp_get_next_region_info(area, nullptr, &hdr);
    void *first = hdr;
    while (p != nullptr) {
        ++chunks;
        p = brp_get_next_region_info(area, p, &hdr);
        // The walk can come back round to the first chunk, so meeting its header again ends the
        // count; a null region ends it too.
        if (hdr == first) break;
    }
    uint64_t bytes = BRP_CONTROL_SIZE + BRP_CHUNK_SIZE * chunks;
    auto *g = static_cast<global_data *>(brp_get_pointer_with_number(area, 0));
    for (rule *r = g->detectors; r != nullptr; r = r->next) {
        typed_map *m = r->function_map;
        if (m == nullptr) continue;
        // Each bucket counts as 8 bytes. Chunk headers of these tables and nodes are already in
        // the total above.
        bytes += sizeof(typed_map) + 8ull * m->map.bucket_count;
        map_cursor c = map_iter_();
        while (const char *k = map_next_(&m->map, &c)) {
            size_t ks = strlen(k) + 1;
            // Rounds the key with its terminator up to 8: "popen" takes 6 bytes, pads by 2 and
            // adds 26.
            bytes += 24 + ((ks + 7) & ~size_t(7)) - ks;  // node header and key padding
        }
    }
    return bytes;
}

}  // namespace

int main() {
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkbin-rules-bench";
    std::filesystem::remove_all(base);
    double previous = 0;
    printf("%8s %10s %12s %7s %12s %10s %12s\n", "rules", "mkbin ms", "baseline ms", "ratio", "ms per 1k",
           "bytes/rule", "bookkeeping");
    for (int rules : {1000, 10000}) {
        std::string dir = base + "/" + std::to_string(rules);
        std::filesystem::create_directories(dir);
        std::vector<std::string> patterns;
        write_package(dir, rules, patterns);
        std::vector<double> t, b;
        // Both sides run in each round, and sorting makes index 1 the median of three.
        for (int r = 0; r < 3; ++r) {
            t.push_back(run_mkbin_ms(dir));
            b.push_back(baseline_ms(patterns));
        }
        std::sort(t.begin(), t.end());
        std::sort(b.begin(), b.end());
        void *area = brp_restore_dump((dir + "/.rules").c_str(), dump_key);
        if (area == nullptr) return 1;
        uint64_t size = std::filesystem::file_size(dir + "/.rules");
        uint64_t area_size = brp_get_region_size(area);
        double share = 100.0 * static_cast<double>(bookkeeping_bytes(area)) / static_cast<double>(area_size);
        // Freed only after bookkeeping_bytes, which follows pointers inside the area.
        free(area);
        double per1k = t[1] / (rules / 1000.0);
        printf("%8d %10.1f %12.1f %7.2f %12.1f %10.0f %11.1f%%", rules, t[1], b[1], t[1] / b[1], per1k,
               static_cast<double>(size) / rules, share);
        // Needs an earlier size to compare with; 40 ms per 1k followed by 44 prints 1.10, and 1.00
        // means linear.
        if (previous > 0) printf("   growth per rule %.2f", per1k / previous);
        printf("\n");
        fflush(stdout);
        previous = per1k;
    }
    // MKBIN_BENCH_KEEP=1 leaves the generated packages for profiling.
    const char *keep = getenv("MKBIN_BENCH_KEEP");
    if (keep == nullptr || *keep != '1') std::filesystem::remove_all(base);
    return 0;
}
