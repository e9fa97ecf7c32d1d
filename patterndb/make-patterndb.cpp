// make-patterndb: the rule package of the current directory compiled into a
// pattern database (".rules.v2"): the compiler's makers build the package in
// memory, the rules are translated (translate.cpp), laid out (pd_writer),
// loaded back through the library's own loader, and only then put in place
// by one rename. Nothing is written over the old file before that.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "brp_alloc.h"
#include "brp_map.h"
#include "global_data.h"
#include "messages.h"
#include "pattern_db_state.h"
#include "publish.h"
#include "records.h"
#include "rule_walk.h"
#include "three_pass.h"
#include "translate.h"

namespace {

constexpr const char *DEFAULT_OUTPUT = ".rules.v2";

struct options {
    std::string output = DEFAULT_OUTPUT;
    bool skip_untranslatable = false;
    std::string bits;  // --bits FILE: what each bit tests, for vorq-check
};

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            o.output = argv[++i];
        } else if (std::strcmp(argv[i], "--skip-untranslatable") == 0) {
            o.skip_untranslatable = true;
        } else if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            o.bits = argv[++i];
        } else {
            fatal("[0380] Usage: make-patterndb [-o FILE] [--skip-untranslatable] [--bits FILE] (unknown argument %s)\n",
                  argv[i]);
        }
    }
    return o;
}

// The makers' pass into an initialised area.
global_data *fill_prepared(void *area) {
    global_data *g = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
    if (g == nullptr) fatal("[0382] No room for the global data record in the build area\n");
    fill_params_list_full(RCE_PATTERNS_FILE, BLACK_URLS_FILE, PARAMS_PATTERN_FILE, RULES_YAML_FILE, EXCLUDE_FILES_FILE,
                          area, g);
    return g;
}

[[noreturn]] void no_build_area(uint64_t size) {
    fatal("[0381] Can't prepare a build area of %llu bytes\n", static_cast<unsigned long long>(size));
}

[[noreturn]] void package_too_big(uint64_t measured) {
    fatal("[0383] The package needs %llu bytes, more than a build area can hold\n",
          static_cast<unsigned long long>(measured));
}

// The area of the built package: read by the translation until the process ends.
void *package_area = nullptr;

// The package built as make-storage's final pass builds it: a size pass in
// make-storage's growing size area, then an area of the measured size plus a
// tenth.
const global_data *build_package() {
    const size_area sizing = size_area_open();
    if (sizing.area == nullptr || brp_malloc_init2(sizing.area, SIZE_AREA_INITIAL) != 0)
        no_build_area(SIZE_AREA_INITIAL);
    size_area_fill(
        sizing, [](brp_area *area, void *) { fill_prepared(area); }, nullptr,
        [](brp_area *area, void *) { package_too_big(brp_summary_allocation_size(area)); },
        [](brp_area *area, void *) { no_build_area(brp_get_region_size(area)); }, nullptr);
    const uint64_t measured = brp_summary_allocation_size(sizing.area);
    size_area_close(sizing);
    const uint64_t n = brp_grown_area_size(measured);
    if (n == 0) package_too_big(measured);
    package_area = std::calloc(1, n);
    if (package_area == nullptr || brp_malloc_init2(package_area, n) != 0) no_build_area(n);
    return fill_prepared(package_area);
}

// The per-script rules of the package: heap rules, kept until the process ends.
typed_map package_scripts{};

// The per-script rules that "make-storage mksbins" would write for this
// package, each script's in file order. Where mksbins' walk stops (it cannot
// resolve a rule's check_fp_list without the package's false-positive rules),
// mksbins writes no file, so there are none. That walk ends the process on
// such a stop, so it is tried first in a child, silenced: its messages
// belong to mksbins. Only when it succeeds does this process walk again.
std::vector<pdt::script_rules> per_script_rules() {
    std::vector<pdt::script_rules> out;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(1);
        typed_map trial{};
        make_detectors(RULES_YAML_FILE, nullptr, &trial);
        _exit(0);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) pid = -1;
    if (pid < 0) fatal("[0395] Can't fork the per-script rule walk (Errno:%d, %s)\n", errno, std::strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
    make_detectors(RULES_YAML_FILE, nullptr, &package_scripts);
    map_cursor cur = map_iter_();
    for (const char *name = map_next_(tmap(&package_scripts), &cur); name != nullptr;
         name = map_next_(tmap(&package_scripts), &cur)) {
        pdt::script_rules sr{name, {}};
        // The heap list runs newest first.
        for (const rule *r = static_cast<const rule *>(brp_load_ptr(map_value_(&cur))); r != nullptr; r = r->next)
            sr.rules.insert(sr.rules.begin(), r);
        out.push_back(std::move(sr));
    }
    return out;
}

void write_file(const std::string &path, const std::string &bytes) {
    const int fd = create_fresh_file(path.c_str());
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    const int saved = errno;
    if (fd < 0 || done != bytes.size() || close(fd) != 0 || sync_file(path.c_str()) != 0) {
        const int e = fd < 0 || done != bytes.size() ? saved : errno;
        unlink(path.c_str());
        fatal("[0384] Can't write %s (Errno:%d, %s)\n", path.c_str(), e, std::strerror(e));
    }
}

}  // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);
    char dir[4096];
    directory_of(o.output.c_str(), dir, sizeof dir);
    if (lock_directory(".") < 0) fatal("[0385] Can't lock the package directory (Errno:%d, %s)\n", errno, std::strerror(errno));

    // Before the package build, which leaves the false-positive entries in
    // process memory: mksbins walks without them.
    const std::vector<pdt::script_rules> scripts = per_script_rules();
    const global_data *g = build_package();
    if (g->signs < INT32_MIN || g->signs > INT32_MAX)
        fatal("[0386] The signature %lld does not fit the 32 bits of a pattern database\n",
              static_cast<long long>(g->signs));

    pdt::translation t;
    pdt::translate(g, scripts, t);
    for (const pdt::refusal &r : t.refused)
        fprintf(stderr, "[0387] Rule %lld: %s cannot be translated with the same verdicts: %s\n",
                static_cast<long long>(r.id), r.field.c_str(), r.reason.c_str());
    if (!t.refused.empty() && !o.skip_untranslatable)
        fatal("[0388] %zu rules cannot be translated; nothing was written (--skip-untranslatable leaves them out)\n",
              t.refused.size());

    if (t.db.words > PD_MAX_WORDS)
        fatal("[0396] The package needs %u words of match state, more than the %u that the library accepts; split it\n",
              t.db.words, PD_MAX_WORDS);
    const std::string why = pdt::unreachable(t.db);
    if (!why.empty()) fatal("[0389] A detection entry can never fire: %s\n", why.c_str());
    std::string bytes;
    try {
        bytes = pdw::write(t.db).bytes;
    } catch (const std::exception &e) {
        fatal("[0390] Can't lay out the pattern database: %s\n", e.what());
    }

    const std::string raw = o.output + ".raw";
    write_file(raw, bytes);
    const int loaded = vorq_pd_load_file(raw.c_str());
    vorq_pd_unload();
    if (!loaded) {
        unlink(raw.c_str());
        fatal("[0391] The written database %s does not load through the library's loader\n", raw.c_str());
    }
    if (rename(raw.c_str(), o.output.c_str()) != 0) {
        const int e = errno;
        unlink(raw.c_str());
        fatal("[0392] Can't rename %s to %s (Errno:%d, %s)\n", raw.c_str(), o.output.c_str(), e, std::strerror(e));
    }
    if (!o.bits.empty()) {
        // One line per bit: its number, a tab, what it tests (no newline in
        // a rule's expression survives the package's YAML as one).
        std::string text;
        for (const auto &[bit, name] : t.bit_names) {
            std::string line = name;
            for (char &c : line)
                if (c == '\n' || c == '\r') c = ' ';
            text += std::to_string(bit) + "\t" + line + "\n";
        }
        write_file(o.bits, text);
    }
    if (sync_directory(dir) != 0)
        fatal("[0393] Can't sync the directory of %s (Errno:%d, %s)\n", o.output.c_str(), errno, std::strerror(errno));
    printf("[0394] %s: %zu detection entries for %u of %u rules (%zu left out, %u can never fire)\n", o.output.c_str(),
           t.detections, t.translated, t.rules, t.refused.size(), t.never_fire);
    return 0;
}
