// vorq-check's test cases: a package's tests/*.yaml read into plain records.
// A case is one request (script, request variables, chain settings) and the
// watched calls made during it, each with the verdict it must get.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace check {

// A verdict as a rule author writes it: "none", or a rule id and an action.
struct verdict {
    bool none = true;
    long long rule_id = 0;
    std::string action;  // "block" or "log"
    std::string text() const;
};

// What a call (or the request start) must get; `database` differs from
// `storage` only where the case says so.
struct expectation {
    bool given = false;
    verdict storage;
    verdict database;
};

struct call_case {
    std::string function;
    std::vector<std::string> params;
    int other_calls = 0;  // calls that add no letter, made since the watched call before
    expectation expect;
    int line = 0;
};

struct test_case {
    std::string name;
    std::string file;  // the YAML file it came from
    std::string script;
    std::map<std::string, std::string> request;  // request variables, e.g. HTTP_HOST
    int log_all = 0;
    int min_level = 0;
    int group = 0;
    std::vector<std::string> marked_files;  // paths the malware scanner marked as dangerous
    expectation request_expect;  // the request-init chain's verdict, when given
    std::vector<call_case> calls;
};

// Parses "none", "80101 block", "1103 log". False on anything else.
bool parse_verdict(const std::string &text, verdict &out);

// Reads every case of one YAML file, appending to `out`. False with a
// message naming the file and line in `error` on a malformed file.
bool read_case_file(const std::string &path, std::vector<test_case> &out, std::string &error);

// Reads PACKAGE_DIR/tests/*.yaml (and *.yml) in name order.
bool read_package_cases(const std::string &package_dir, std::vector<test_case> &out, std::string &error);

}  // namespace check
