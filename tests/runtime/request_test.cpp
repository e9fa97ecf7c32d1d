// The request lifecycle through the public header: what vorq_request_begin
// sets up (queue buffer, RCE logger mode, parameters, environment from the
// host or the process, packet count, current script) and what
// vorq_request_end takes down; and the names of the kept request variables.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Returns copies in list order, so a test can compare both the content and the order of the
// entries.
std::vector<std::string> server_entries() {
    std::vector<std::string> out;
    for (const vorq_func_param_node *n = vorq_get_global_server()->head; n != nullptr; n = n->next) out.push_back(n->value);
    return out;
}

// A host's request variables, and the names it was asked for.
struct host_vars {
    std::map<std::string, std::string> values;
    std::vector<std::string> asked;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // ctx. The name is taken by its length, with no need for a terminator.
    static const char *get(void *ctx, const char *name, size_t len) {
        auto *self = static_cast<host_vars *>(ctx);
        // Recorded before the lookup, so names the host has no value for are listed too.
        self->asked.emplace_back(name, len);
        const auto it = self->values.find(std::string(name, len));
        // Null means the variable is absent, while a present but empty one gives "". The pointer
        // stays valid as long as the map entry is not changed.
        return it == self->values.end() ? nullptr : it->second.c_str();
    }
};

std::vector<std::string> kept_names() {
    std::vector<std::string> out;
    // The names are numbered from 0 without gaps, and the first null ends the loop.
    for (int i = 0; const char *name = vorq_request_var_name(i); ++i) out.emplace_back(name);
    return out;
}

TEST(RuntimeRequest, TheKeptVariablesAreTheFiltersNames) {
    const std::vector<std::string> names = kept_names();
    ASSERT_EQ(names.size(), 21u);
    EXPECT_EQ(names.front(), "HTTP_HOST");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "no name twice";
    for (const std::string &name : names) {
        EXPECT_STREQ(vorq_env_filter_check(name.c_str(), static_cast<int>(name.size())), name.c_str());
        const std::string entry = name + "=x";
        EXPECT_EQ(vorq_need_save_env_variable(entry.c_str(), static_cast<int>(entry.size())), 1) << name;
    }
    // Both ends are checked: below the first index, and 21, one past the last of the 21 names.
    EXPECT_EQ(vorq_request_var_name(-1), nullptr);
    EXPECT_EQ(vorq_request_var_name(21), nullptr);
}

TEST(RuntimeRequest, BeginTakesTheHostsVariablesEachCutToTheLibrarysLength) {
    host_vars host;
    const std::string long_query(2000, 'q');
    // HTTP_COOKIE is no kept name, so it must never be asked for. The empty SERVER_NAME must still
    // give an entry, unlike a missing variable.
    host.values = {{"HTTP_HOST", "site.example"}, {"REQUEST_URI", "/index.php?a=1"}, {"QUERY_STRING", long_query},
                   {"HTTP_COOKIE", "secret"}, {"SERVER_NAME", ""}};
    const std::string script = "/var/www/site/index.php";
    // The structure holds bare pointers to the script text and to the host, so both must live
    // until the request has begun. The 3 is the repeat limit.
    vorq_request_info info{3, script.c_str(), host_vars::get, &host};
    vorq_request_begin(&info);
    EXPECT_EQ(host.asked, kept_names()) << "asked once per kept name, in order";
    // The entries follow the order of the kept names, not the sorted order of the map.
    // "QUERY_STRING=" takes 13 of the 1024 characters, which leaves 1011 of the 2000 for the
    // value.
    const std::vector<std::string> expected = {"HTTP_HOST=site.example", "SERVER_NAME=", "REQUEST_URI=/index.php?a=1",
                                               "QUERY_STRING=" + long_query.substr(0, 1024 - 13)};
    EXPECT_EQ(server_entries(), expected);
    EXPECT_STREQ(vorq_get_cur_php_fname(), script.c_str());
    vorq_request_end();
    EXPECT_TRUE(server_entries().empty());
    EXPECT_EQ(vorq_isset_cur_php_fname(), 0);
}

TEST(RuntimeRequest, BeginWithoutAHostReaderTakesTheProcessEnvironment) {
    setenv("HTTP_HOST", "cli.example", 1);
    setenv("HTTP_COOKIE", "secret", 1);
    const vorq_request_info zero{};
    // A null info and one without a reader must both fall back to the process environment. The
    // cast gives both list elements the same pointer type, which the loop needs.
    for (const vorq_request_info *info : {static_cast<const vorq_request_info *>(nullptr), &zero}) {
        vorq_request_begin(info);
        bool host = false;
        for (const std::string &e : server_entries()) {
            EXPECT_EQ(e.find("HTTP_COOKIE"), std::string::npos);
            host |= e == "HTTP_HOST=cli.example";
        }
        EXPECT_TRUE(host);
        EXPECT_EQ(vorq_isset_cur_php_fname(), 0) << "no script given";
        vorq_request_end();
    }
    // Environment changes outlast a test, so they are undone for the tests that follow.
    unsetenv("HTTP_HOST");
    unsetenv("HTTP_COOKIE");
}

// Begin starts each per-request record afresh; end clears them and leaves
// the queue buffer ready with the repeat limit begin was given.
TEST(RuntimeRequest, BeginAndEndResetThePerRequestState) {
    struct row {
        uint64_t repeat_limit;
        const char *twice;  // the queue after two commands in a row
    } rows[] = {{0, "e|e|"}, {5, "e|"}};
    for (const row &r : rows) {
        // Leaves something behind in each record on purpose, so the checks after begin show a real
        // reset and not a state that was clean already.
        vorq_queue_buffer_add('f');
        vorq_add_func_param_new("left over", 9);
        vorq_set_logger_rce();
        vorq_packets_stats_new_sent();
        const uint64_t requests = vorq_packets_stats_get_rinit_cnt();
        vorq_request_info info{r.repeat_limit, "", nullptr, nullptr};
        vorq_request_begin(&info);
        EXPECT_STREQ(vorq_queue_buffer_string(), "");
        EXPECT_EQ(vorq_get_params_new_numb(), 0);
        EXPECT_EQ(vorq_is_rce_logger_log_mode(), 0);
        EXPECT_EQ(vorq_packets_stats_by_id(0), 0u);
        // The request count goes up by one while the packet count is reset to 0: begin does not
        // start this counter afresh.
        EXPECT_EQ(vorq_packets_stats_get_rinit_cnt(), requests + 1);
        EXPECT_EQ(vorq_isset_cur_php_fname(), 0) << "an empty script is none";
        vorq_queue_buffer_add('e');
        vorq_queue_buffer_add('e');
        EXPECT_STREQ(vorq_queue_buffer_string(), r.twice);

        // Gives end something to clear; without a script and a parameter the checks after it would
        // pass trivially.
        vorq_set_cur_php_fname("/var/www/a.php", nullptr, 0);
        vorq_add_func_param_new("call", 4);
        vorq_request_end();
        EXPECT_STREQ(vorq_queue_buffer_string(), "");
        EXPECT_EQ(vorq_get_params_new_numb(), 0);
        EXPECT_EQ(vorq_isset_cur_php_fname(), 0);
        EXPECT_EQ(vorq_get_global_server()->head, nullptr);
        vorq_queue_buffer_add('e');
        vorq_queue_buffer_add('e');
        EXPECT_STREQ(vorq_queue_buffer_string(), r.twice) << "end keeps the request's repeat limit";
        // End has kept this row's limit, so it is set back to 0 and the letters just added are
        // dropped.
        vorq_queue_buffer_init(0);
    }
}

// The per-script rule caches are keyed by the request's name pointers: end
// releases the rule files, so a script's rules come from its file again.
TEST(RuntimeRequest, EndReleasesThePerScriptRules) {
    rt::loaded l(rt::yaml(rt::rule(1, "c:z")));
    testutil::scratch_dir made;
    // Rule 11 belongs to /a.php alone, while the main storage holds just rule 1, so a script rule
    // can come only from this file.
    testutil::write_file(made.file("rules.yaml"), rt::yaml(rt::rule(11, "c:e", "script: '/a.php'")));
    ASSERT_EQ(testutil::run_make_storage({"mksbins", "rules.yaml"}, made.path()).status, 0);
    const std::string dir = l.inst.path("phpzelta.compiled.rules/");
    std::filesystem::create_directories(dir);
    testutil::copy_dir_files(made.path(), dir);
    // Must follow the copying, since it reads the list of scripts from the installed files.
    vorq_load_script_rules();
    // One string serves the whole test: the caches go by the pointer, so each lookup has to pass
    // the same one.
    const std::string script = "/a.php";
    vorq_request_info info{1, script.c_str(), nullptr, nullptr};
    vorq_request_begin(&info);
    EXPECT_NE(vorq_get_script_rules(script.c_str(), script.c_str()), nullptr);
    // With the file deleted, a lookup that still answers can only come from memory.
    std::remove((dir + testutil::script_rule_base(script) + ".srule").c_str());
    EXPECT_NE(vorq_get_script_rules(script.c_str(), script.c_str()), nullptr) << "kept for the request";
    vorq_request_end();
    // The script must be current again; without one the lookup answers null anyway, and the next
    // check would prove nothing about the file.
    vorq_request_begin(&info);
    EXPECT_EQ(vorq_get_script_rules(script.c_str(), script.c_str()), nullptr) << "read again, now missing";
    vorq_request_end();
}

}  // namespace
