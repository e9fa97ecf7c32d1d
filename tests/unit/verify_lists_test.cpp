// Tests of the list checks: tables built by the readers pass against their
// own files, and a changed file or a tampered table stops with the exact
// numbered message on standard error and status 255.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "list_files.h"
#include "test_util.h"
#include "verify_lists.h"

namespace {

// The four list files of a package; an empty text means the file is absent.
struct package {
    std::string exclude, black, params, rce;
};

void write_package(const testutil::scratch_dir &dir, const package &p) {
    const std::pair<const char *, const std::string *> files[] = {
        {"exclude_files_list", &p.exclude},
        {"black_urls_list", &p.black},
        {"params_pattern_list", &p.params},
        {"rce_patterns_list", &p.rce},
    };
    for (const auto &[name, content] : files) {
        std::remove(dir.file(name).c_str());
        if (!content->empty()) testutil::write_file(dir.file(name), *content);
    }
}

// The list tables of a global data record, built by the readers in an area.
struct built_tables {
    std::vector<unsigned char> buf = std::vector<unsigned char>(1 << 20);
    global_data *g = nullptr;

    explicit built_tables(const testutil::scratch_dir &dir) {
        brp_area *area = buf.data();
        EXPECT_EQ(brp_malloc_init2(area, buf.size()), 0);
        g = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
        for (const auto &[name, desc] : {std::pair{"fopen", "fs0"}, {"system", "es0"}, {"mail", "ms0"}})
            EXPECT_EQ(brp_map_set_(tmap(&g->func_dict), name, desc, 4, area), 0);
        read_file_from_map(dir.file("black_urls_list").c_str(), &g->black_urls, area);
        read_file_params_from_map(dir.file("params_pattern_list").c_str(), &g->func_dict, area);
        g->rce_patterns = read_file_from_storage(dir.file("rce_patterns_list").c_str(), area);
        read_rev_ordered_set_from_file(dir.file("exclude_files_list").c_str(), &g->exclude_files, area);
    }
    // The list steps of the verification, in its order.
    void check(const testutil::scratch_dir &dir) {
        check_file_rev_ordered_set(dir.file("exclude_files_list").c_str(), &g->exclude_files);
        check_file(dir.file("black_urls_list").c_str(), &g->black_urls);
        check_file_param(dir.file("params_pattern_list").c_str(), &g->func_dict);
        check_file_rce(dir.file("rce_patterns_list").c_str(), g->rce_patterns);
    }
};

// A regular expression that matches `text` literally.
std::string re_literal(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("[](){}.*+?^$|\\", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

TEST(VerifyListsPass, TablesBuiltFromTheFilesPass) {
    const std::string long_line(5000, 'u');  // read as entries of 4095 and 905 characters
    const package rows[] = {
        {},  // no list file at all
        {"# comment\n\na.php\nx/a.php\nphp\n  b.txt # why\n",
         "  evil.org  \n\nx\na#b\n" + long_line + "\n",
         "fopen: suspicious_files_list,black_urls_list,rce_patterns_list,log_check_list\n"
         "system\nunknown:bogus\n:black_urls_list\n\n",
         "\n a|log|abc\nb|x|(does not compile\nc|d|e|f\n\n"},
        {std::string(4095, 'n') + ".x\n", "", "mail rce_patterns_list\n", "||\n"},
    };
    for (const auto &row : rows) {
        testutil::scratch_dir dir;
        write_package(dir, row);
        EXPECT_EXIT(
            {
                built_tables t(dir);
                t.check(dir);
                t.check(dir);  // the checks leave the suspicious-file list empty
                std::exit(susp_head == nullptr ? 0 : 1);
            },
            testing::ExitedWithCode(0), "^$");
    }
}

struct fail_row {
    const char *name;
    package built;   // the files the tables are built from
    package checked;  // the files at check time
    std::function<void(global_data *)> tamper;  // change to the built tables, or none
    std::string message;  // with "@" standing for the directory
};

TEST(VerifyListsFail, DisagreementStopsWithItsMessage) {
    const package base{"a.php\n", "a\n", "fopen:black_urls_list\n", "a|log|x\n"};
    auto with = [&](package p, std::string package::*field, std::string content) {
        p.*field = std::move(content);
        return p;
    };
    const fail_row rows[] = {
        {"exclude entry missing", base, with(base, &package::exclude, "a.php\nb.txt\n"), nullptr,
         "[0130] Something wrong on finding of b.txt\n"},
        {"exclude probe present", with(base, &package::exclude, "a.php\na.php1______1\n"), base, nullptr,
         "[0131] Something wrong on finding of a.php1______1(should be absent)\n"},
        {"exclude set emptied", base, base, [](global_data *g) { g->exclude_files.count = 0; },
         "[0130] Something wrong on finding of a.php\n"},
        {"black URL with a leading tab", with(base, &package::black, "\tevil.org\n"),
         with(base, &package::black, "\tevil.org\n"), nullptr,
         "[0132] Something wrong on finding of evil.org, filename: '@/black_urls_list'\n"},
        {"black URL added", base, with(base, &package::black, "a\nb\n"), nullptr,
         "[0132] Something wrong on finding of b, filename: '@/black_urls_list'\n"},
        {"black URL probe present", with(base, &package::black, "a\na1______1\n"), base, nullptr,
         "[0133] Something wrong on finding of a1______1(should be absent), filename: '@/black_urls_list'\n"},
        {"params function not in func_dict", with(base, &package::params, "nothere:black_urls_list\n"),
         with(base, &package::params, "nothere:black_urls_list\n"), nullptr,
         "[0134] Something wrong on params checking nothere\n"},
        {"params lines with two masks", with(base, &package::params, "fopen:black_urls_list\nfopen:rce_patterns_list\n"),
         with(base, &package::params, "fopen:black_urls_list\nfopen:rce_patterns_list\n"), nullptr,
         "[0135] Something wrong on params value checking fopen\n"},
        {"params flag changed", base, base,
         [](global_data *g) { static_cast<char *>(map_get_(tmap(&g->func_dict), "fopen"))[2] = '3'; },
         "[0135] Something wrong on params value checking fopen\n"},
        {"rce line without bars", with(base, &package::rce, "abc\n"), with(base, &package::rce, "abc\n"), nullptr,
         "[0137] Something wrong on rce checking abc\n\n"},
        {"rce line with one bar", with(base, &package::rce, "a|abc\n"), with(base, &package::rce, "a|abc\n"), nullptr,
         "[0138] Something wrong on rce checking a|abc\n\n"},
        {"rce mode changed", base, with(base, &package::rce, "a|y|x\n"), nullptr,
         "[0139] Something wrong on rce checking a|y|x\n\n"},
        {"rce log flag changed", base, base, [](global_data *g) { g->rce_patterns->log = 0; },
         "[0139] Something wrong on rce checking a|log|x\n\n"},
        {"rce chain lost", base, base, [](global_data *g) { g->rce_patterns = nullptr; },
         "[0139] Something wrong on rce checking a|log|x\n\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testutil::scratch_dir dir;
        std::string message = row.message;
        const size_t at = message.find('@');
        if (at != std::string::npos) message.replace(at, 1, dir.path());
        EXPECT_EXIT(
            {
                write_package(dir, row.built);
                built_tables t(dir);
                if (row.tamper) row.tamper(t.g);
                write_package(dir, row.checked);
                t.check(dir);
                std::exit(0);
            },
            testing::ExitedWithCode(255), "^" + re_literal(message) + "$");
    }
}

TEST(VerifyListsParam, LinesWithoutNameOrMaskPassWithoutLookup) {
    // func_dict is empty: a lookup would stop with [0134].
    EXPECT_EXIT(
        {
            typed_map empty{};
            for (const char *line : {"fopen\n", "fopen:\n", ":black_urls_list\n", "fopen:bogus\n", "\n",
                                     "fopen\tblack_urls_list\n", "fopen:black_urls_list\t\n"})
                check_param(line, std::strlen(line), &empty);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// A chain of RCE records on the heap: only the fields the check reads.
struct rce_chain {
    std::vector<std::string> texts;
    std::vector<rce_pattern> recs;
    rce_chain(std::vector<std::string> t, const std::vector<int32_t> &logs) : texts(std::move(t)), recs(texts.size()) {
        for (size_t i = 0; i < recs.size(); ++i) {
            recs[i].pattern = texts[i] == "(null)" ? nullptr : texts[i].data();
            recs[i].log = logs[i];
            recs[i].next = i + 1 < recs.size() ? &recs[i + 1] : nullptr;
        }
    }
    const rce_pattern *first() const { return recs.empty() ? nullptr : recs.data(); }
};

// The check answers what walking the whole chain for every line answers: on
// random chains and lists (repeated, absent and null patterns, log values 0,
// 1 and 2), it passes exactly when every line has a record of its pattern and
// mode, and otherwise stops at the first line that has none.
TEST(VerifyListsRceDeathTest, IndexedCheckAgreesWithTheChainWalk) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rce_patterns_list");
    unsigned seed = 12345;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char *const words[] = {"p", "q", "^r", "s.*", "(null)"};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> texts;
        std::vector<int32_t> logs;
        for (unsigned i = next(6); i > 0; --i) {
            texts.emplace_back(words[next(5)]);
            logs.push_back(static_cast<int32_t>(next(3)));
        }
        const rce_chain chain(texts, logs);
        std::string file;
        std::string first_missing;
        for (unsigned i = 1 + next(5); i > 0; --i) {
            const std::string pattern = words[next(4)];
            const bool log = next(2) == 1;
            const std::string line = std::string("n|") + (log ? "log" : "block") + "|" + pattern + "\n";
            file += line;
            bool found = false;
            for (const rce_pattern *r = chain.first(); r != nullptr; r = r->next)
                found = found || (r->pattern != nullptr && r->log == (log ? 1 : 0) && pattern == r->pattern);
            if (!found && first_missing.empty()) first_missing = line;
        }
        testutil::write_file(path, file);
        if (first_missing.empty()) {
            check_file_rce(path.c_str(), chain.first());
        } else {
            std::string want = "^\\[0139\\] Something wrong on rce checking ";
            for (char c : first_missing.substr(0, first_missing.size() - 1)) {
                if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) want += '\\';
                want += c;
            }
            EXPECT_EXIT(check_file_rce(path.c_str(), chain.first()), testing::ExitedWithCode(255), want + "\n\n$");
        }
    }
}

// 100,000 distinct lines against a chain of 100,000 records: a walk of the
// chain per line makes 5 billion comparisons (minutes); the alarm is a hang
// guard, not a timing test.
TEST(VerifyListsRceDeathTest, LongListIsCheckedWithoutWalkingTheChainPerLine) {
    constexpr size_t n = 100000;
    testutil::scratch_dir dir;
    std::vector<std::string> texts;
    std::string file;
    for (size_t i = 0; i < n; ++i) {
        texts.push_back("pattern" + std::to_string(i));
        file += "n|log|" + texts.back() + "\n";
    }
    const rce_chain chain(texts, std::vector<int32_t>(n, 1));
    testutil::write_file(dir.file("rce_patterns_list"), file);
    EXPECT_EXIT(
        {
            alarm(20);
            check_file_rce(dir.file("rce_patterns_list").c_str(), chain.first());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
