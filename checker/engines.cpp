// Building a package for the tool and playing requests through the library
// with the extension's sequence: vorq_request_begin, the request-init chain,
// then per call the parameter table and vorq_check_call.
#include "engines.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "params.h"

namespace fs = std::filesystem;

namespace check {

namespace {

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `argv` in `cwd` with both output streams into `log`; the exit
// status, or -1 when it could not be started or was killed.
int run_tool(const std::vector<std::string> &argv, const std::string &cwd, std::string &log) {
    const std::string out = cwd + "/.vorq-check-output";
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    log = read_all(out);
    fs::remove(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A maker beside this program (as installed, and in the build tree), or
// the one an environment variable names.
std::string maker(const std::string &self, const char *name, const char *env) {
    if (const char *p = std::getenv(env); p != nullptr && *p != '\0') return p;
    return (fs::path(self).parent_path() / name).string();
}

// The scanner's folder of marks for the cases that mark files: one empty
// file per marked path, named by the SHA-256 of the path (as the scanner
// names them). Emptied and filled again for each such case.
std::string marks_dir;

void set_marks(const std::vector<std::string> &paths) {
    if (paths.empty()) {
        vorq_set_malware_directory_config(nullptr);
        return;
    }
    std::error_code ec;
    fs::remove_all(marks_dir, ec);
    fs::create_directories(marks_dir, ec);
    for (const std::string &p : paths) {
        char sha[65];
        vorq_get_sha256(p.c_str(), sha);
        std::ofstream(marks_dir + "/" + sha).close();
    }
    vorq_set_malware_directory_config(marks_dir.c_str());
}

// Request variables for vorq_request_begin, answered from the case.
const char *case_var(void *ctx, const char *name, size_t len) {
    const auto *vars = static_cast<const std::map<std::string, std::string> *>(ctx);
    const auto it = vars->find(std::string(name, len));
    return it == vars->end() ? nullptr : it->second.c_str();
}

}  // namespace

bool build_and_load(const std::string &package_dir, const std::string &self, built_package &out, std::string &error) {
    std::error_code ec;
    if (!fs::exists(fs::path(package_dir) / "rules.yaml", ec)) {
        error = package_dir + ": no rules.yaml";
        return false;
    }
    char tmpl[] = "/tmp/vorq-check-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error = "cannot make a scratch folder";
        return false;
    }
    out.scratch = tmpl;
    marks_dir = out.scratch + "/marks";
    const std::string pkg = out.scratch + "/package", base = out.scratch + "/base";
    fs::create_directories(pkg, ec);
    fs::create_directories(base + "/sigs/PA_RULES_VERSION", ec);
    std::ofstream(base + "/.vorq-lock").close();
    // The makers read the package's top folder only; the test cases stay behind.
    for (const auto &e : fs::directory_iterator(package_dir, ec))
        if (e.is_regular_file()) fs::copy_file(e.path(), pkg + "/" + e.path().filename().string(), ec);

    std::string log;
    const int s = run_tool({maker(self, "make-storage", "VORQ_MAKE_STORAGE"), "mkbin"}, pkg, log);
    out.build_log += log;
    if (s != 0) {
        error = "make-storage mkbin failed (status " + std::to_string(s) + "):\n" + log;
        return false;
    }
    vorq_set_base_dir(base.c_str());
    const std::string storage = pkg + "/.rules";
    vorq_copy_options o{storage.c_str(), nullptr};
    const int rc = vorq_make_global_copy(&o);
    if (rc != VORQ_LOADED) {
        error = "the storage made by mkbin did not load (result " + std::to_string(rc) + ")";
        return false;
    }

    const int p = run_tool({maker(self, "make-patterndb", "VORQ_MAKE_PATTERNDB"), "--skip-untranslatable", "--bits",
                            ".rules.v2.bits"},
                           pkg, log);
    out.build_log += log;
    const std::regex refused(R"(\[0387\] Rule (-?\d+):)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), refused); it != std::sregex_iterator(); ++it)
        out.left_out.insert(std::stoll((*it)[1].str()));
    if (p == 127) {
        out.database_note = "make-patterndb could not be run: every case is checked with the storage only";
        return true;
    }
    if (p != 0) {
        out.database_note = "make-patterndb does not translate this package (status " + std::to_string(p) +
                            "): every case is checked with the storage only";
        return true;
    }
    out.database_file = pkg + "/.rules.v2";
    // What each bit tests, for explain: "BIT<tab>TEXT" lines.
    std::ifstream bits(pkg + "/.rules.v2.bits");
    for (std::string line; std::getline(bits, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        char *end = nullptr;
        const unsigned long bit = std::strtoul(line.c_str(), &end, 10);
        if (end == line.c_str() + tab) out.bit_names[static_cast<unsigned>(bit)] = line.substr(tab + 1);
    }
    return true;
}

bool load_database(built_package &b) {
    if (b.database_file.empty()) return false;
    vorq_pd_set_v2_database_paths(b.database_file.c_str(), "/nonexistent/.rules.v2");
    if (vorq_pd_database_init() != 1) {
        b.database_note = "the pattern database did not load: every case is checked with the storage only";
        b.database_file.clear();
        return false;
    }
    vorq_set_database_version(storage_engine);
    b.have_database = true;
    return true;
}

void release(built_package &p) {
    vorq_set_database_version(storage_engine);
    if (p.have_database) vorq_pd_database_deinit();
    vorq_free_global_copy();
    std::error_code ec;
    if (!p.scratch.empty()) fs::remove_all(p.scratch, ec);
    p.scratch.clear();
}

verdict verdict_of(const vorq_check_result &r) {
    verdict v;
    if (!r.has_result) return v;
    v.none = false;
    v.rule_id = r.rule_id;
    // As the extension acts: a blocking verdict blocks unless the internal
    // recognizer reported it (then it is logged, never acted upon).
    const bool block = (r.block_mode == 1 || r.block_mode == 2) && vorq_result_action(&r, 1) != 0;
    v.action = block ? "block" : "log";
    return v;
}

played play(const test_case &c, engine e, vorq_trace_cb trace, void *trace_user, int trace_call,
            vorq_pd_trace_cb pd_trace, void *pd_trace_user) {
    played out;
    vorq_set_database_version(e);
    if (!c.marked_files.empty()) set_marks(c.marked_files);
    vorq_request_info info;
    std::memset(&info, 0, sizeof info);
    info.repeat_limit = 1;  // the extension's default (vorq.repeat_limit)
    // One address per script name for the whole request: the library keys
    // its per-script caches by it.
    info.script_path = c.script.empty() ? nullptr : c.script.c_str();
    info.get_var = case_var;
    info.ctx = const_cast<std::map<std::string, std::string> *>(&c.request);
    vorq_request_begin(&info);
    std::memset(&out.request, 0, sizeof out.request);
    int excluded = -1;
    if (info.script_path != nullptr) {
        excluded = vorq_script_excluded(info.script_path) ? 1 : 0;
        if (!excluded) vorq_check_chain_rinit(&out.request, c.log_all, c.min_level, c.group, info.script_path);
    }
    for (size_t i = 0; i < c.calls.size(); ++i) {
        const call_case &k = c.calls[i];
        vorq_free_func_params_new();
        for (const std::string &p : k.params) add_param(p);
        vorq_call call{k.function.c_str(), nullptr, nullptr, info.script_path, static_cast<uint64_t>(k.other_calls), excluded,
                       c.log_all, c.min_level, c.group};
        vorq_check_result r;
        std::memset(&r, 0, sizeof r);
        const bool this_call = trace_call < 0 || trace_call == static_cast<int>(i);
        const bool traced = trace != nullptr && this_call;
        const bool pd_traced = pd_trace != nullptr && this_call;
        if (traced) vorq_trace_set(trace, trace_user);
        if (pd_traced) vorq_pd_trace_set(pd_trace, pd_trace_user);
        vorq_check_call(&call, &r);
        if (traced) vorq_trace_set(nullptr, nullptr);
        if (pd_traced) vorq_pd_trace_set(nullptr, nullptr);
        excluded = call.excluded;
        char q[4096];
        const int n = vorq_judged_queue(q, sizeof q);
        out.queues.push_back(n < 0 ? std::string("(not judged)") : std::string(q, n < (int)sizeof q ? n : sizeof q));
        out.calls.push_back(r);
    }
    vorq_request_end();
    if (!c.marked_files.empty()) set_marks({});
    vorq_set_database_version(storage_engine);
    return out;
}

}  // namespace check
