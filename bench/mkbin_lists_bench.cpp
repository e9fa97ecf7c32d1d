// mkbin time per 10,000 list lines for packages with 10k, 100k and 1M-line
// exclude and black URL lists; the growth factor between sizes is the figure
// (1.0 is linear). Runs the built make-storage on generated packages.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// Lines shaped like real lists: one line in ten of the exclude list is a
// short general name ("s<k>.php") and the others are paths ending with one of
// them, met before or after it, so the suffix reduction both skips and
// replaces; the set ends with one entry per general name. The black URL list
// repeats each of its entries twenty times.
void write_package(const std::string &dir, int lines) {
    std::ofstream y(dir + "/rules.yaml");
    y << "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n";
    std::ofstream ex(dir + "/exclude_files_list");
    const int general = lines / 10;
    for (int i = 0; i < lines; ++i) {
        if (i % 10 == 3)
            ex << "s" << (i / 10 * 7919) % general << ".php\n";
        else
            ex << "/var/www/site" << i << "/wp-content/s" << i % general << ".php\n";
    }
    std::ofstream bl(dir + "/black_urls_list");
    const int distinct = lines / 20;
    for (int i = 0; i < lines; ++i) bl << "host" << (i * 104729) % distinct << ".malware-drop.example/gate\n";
}


}  // namespace

int main() {
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkbin-lists-bench";
    std::filesystem::remove_all(base);
    double previous = 0;
    printf("%10s %12s %16s %8s\n", "lines", "mkbin ms", "ms per 10k", "growth");
    for (int lines : {10000, 100000, 1000000}) {
        std::string dir = base + "/" + std::to_string(lines);
        std::filesystem::create_directories(dir);
        write_package(dir, lines);
        std::vector<double> t;
        for (int r = 0; r < 3; ++r) t.push_back(run_mkbin_ms(dir));
        std::sort(t.begin(), t.end());
        double per10k = t[1] / (lines / 10000.0);
        printf("%10d %12.1f %16.2f %8s\n", lines, t[1], per10k,
               previous > 0 ? std::to_string(per10k / previous).substr(0, 4).c_str() : "-");
        fflush(stdout);
        previous = per10k;
    }
    std::filesystem::remove_all(base);
    return 0;
}
