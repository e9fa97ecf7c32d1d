// Debug log and dictionary printing: the per-process log file and its four
// modes, a call's parameters as one log line, the printers over a storage's
// func_dict, groups_map and rule groups (and their silence without one), the
// RCE-logger flag and the old-format operation record.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brp_map.h"
#include "records.h"
#include "state.h"
#include "test_util.h"
#include "vorq.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::scratch_dir;

// Each process logs to the base path plus "." and its process id, so a base of "dbg" in process 42
// gives "dbg.42".
std::string log_of(const std::string &base, pid_t pid) { return read_file(base + "." + std::to_string(pid)); }

// "[<seconds>.<milliseconds>] " at the start of `text`, with the seconds
// close to now; the rest of the text, or "<no stamp>".
std::string after_stamp(const std::string &text) {
    // The match refers into `text` and does not copy it, so the suffix is turned into a string of
    // its own before returning.
    std::smatch m;
    static const std::regex stamp(R"(^\[(\d+)\.(\d{1,3})\] )");
    if (!std::regex_search(text, m, stamp)) return "<no stamp>";
    const long long sec = std::stoll(m[1].str());
    const long long now = static_cast<long long>(time(nullptr));
    // Five seconds either way allow for a slow run. The two marker strings differ, so a failure
    // message tells a missing stamp from a wrong clock value.
    if (sec < now - 5 || sec > now + 5) return "<stamp far from now>";
    return m.suffix().str();
}

TEST(RuntimeDebugLog, ModesShapeEachPiece) {
    scratch_dir dir;
    const std::string base = dir.file("dbg");
    // Mode 1 writes stamp and newline, 2 the stamp alone, 0 neither, and the other values tried, a
    // negative one among them, just the newline. Modes 2 and 0 thus let a caller build one line
    // from several pieces.
    struct row {
        int mode;
        bool stamped;
        const char *tail;
    } rows[] = {
        {1, true, "v=7 x\n"}, {2, true, "v=7 x"}, {0, false, "v=7 x"}, {3, false, "v=7 x\n"}, {-4, false, "v=7 x\n"},
    };
    for (const row &r : rows) {
        // All rows share one file and writes add to its end, so text left by the previous row
        // would spoil the comparison.
        unlink((base + "." + std::to_string(getpid())).c_str());
        EXPECT_EQ(vorq_write_debug_log(base.c_str(), r.mode, "v=%d %s", 7, "x"), 0);
        const std::string text = log_of(base, getpid());
        // Unstamped rows are compared whole, so a stamp that should not be there fails the test
        // too.
        EXPECT_EQ(r.stamped ? after_stamp(text) : text, r.tail) << "mode " << r.mode;
    }
}

TEST(RuntimeDebugLog, PiecesOfOneLineStayTogether) {
    scratch_dir dir;
    const std::string base = dir.file("params");
    // The second node is built first because the first one points to it. Both live on the stack
    // and need no freeing.
    vorq_func_param_node second{const_cast<char *>("two"), nullptr, 2, nullptr, 3};
    vorq_func_param_node first{const_cast<char *>("one"), nullptr, 1, &second, 3};
    const vorq_func_param_list list{&first, &second, 2, 0};
    vorq_print_params(&list, "fopen", base.c_str());
    // A null list must write nothing; any output would appear between the two expected lines.
    vorq_print_params(nullptr, "ignored", base.c_str());
    vorq_write_debug_log(base.c_str(), 1, "next");
    const std::string text = log_of(base, getpid());
    const size_t end = text.find('\n');
    ASSERT_NE(end, std::string::npos);
    // Only one stamp is stripped, so a stamp repeated before a later piece of the line would
    // remain in the text and fail the comparison.
    EXPECT_EQ(after_stamp(text.substr(0, end + 1)), "FUNC PARAMS fopen:one,two,\n");
    EXPECT_EQ(after_stamp(text.substr(end + 1)), "next\n");
}

TEST(RuntimeDebugLog, ParameterTableFormAndEmptyTable) {
    scratch_dir dir;
    const std::string base = dir.file("table");
    // The parameter table outlives a single test, so it is emptied before use and again after
    // printing.
    vorq_free_func_params_new();
    vorq_print_params_new("empty", base.c_str());
    // An empty table leaves no trace at all: the log file is not even created.
    EXPECT_FALSE(file_exists(base + "." + std::to_string(getpid())));
    ASSERT_EQ(vorq_add_func_param_new("a.php", 5), 0);
    ASSERT_EQ(vorq_add_func_param_new("rb", 2), 0);
    vorq_print_params_new("fopen", base.c_str());
    vorq_free_func_params_new();
    EXPECT_EQ(after_stamp(log_of(base, getpid())), "FUNC PARAMS fopen:a.php,rb,\n");
}

TEST(RuntimeDebugLog, LongMessagesAreCutAndUnopenableFilesDropped) {
    scratch_dir dir;
    const std::string base = dir.file("long");
    const std::string big(20000, 'x');
    vorq_write_debug_log(base.c_str(), 0, "%s", big.c_str());
    // A message of 20000 characters is cut to its first 15999. Mode 0 adds neither stamp nor
    // newline, so the file holds exactly the cut text.
    EXPECT_EQ(log_of(base, getpid()), std::string(15999, 'x'));
    // A file that cannot be opened still gives 0, so the result does not reveal a lost message.
    EXPECT_EQ(vorq_write_debug_log(dir.file("no-such-dir/log").c_str(), 1, "lost"), 0);
    // The base alone is already one character longer than VORQ_PATH_MAX, before any process id is
    // appended.
    const std::string too_long_base = "/" + std::string(VORQ_PATH_MAX, 'n');
    EXPECT_EQ(vorq_write_debug_log(too_long_base.c_str(), 1, "lost"), 0);
}

TEST(RuntimeDebugLog, EachProcessWritesItsOwnFile) {
    scratch_dir dir;
    const std::string base = dir.file("proc");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vorq_write_debug_log(base.c_str(), 0, "child");
        // `_exit` ends the child at once, without running exit handlers or flushing copied output
        // buffers, and keeps it from going on with the rest of the tests.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child guarantees that its file is complete before it is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    vorq_write_debug_log(base.c_str(), 0, "parent");
    EXPECT_EQ(log_of(base, child), "child");
    EXPECT_EQ(log_of(base, getpid()), "parent");
}

// A heap-built root record installed as the loaded storage for one test; the
// previous state comes back afterwards.
class RuntimeDictPrinters : public ::testing::Test {
protected:
    // The new root is not installed yet: tests fill the maps first and choose when, or whether,
    // the globals point at it.
    void SetUp() override {
        saved_root = global_data_ptr;
        saved_dict = func_dict_ptr;
        root = std::make_unique<global_data>();
    }
    void TearDown() override {
        // The globals get their old values back before the maps are released, so they never point
        // at freed map storage.
        global_data_ptr = saved_root;
        func_dict_ptr = saved_dict;
        map_deinit_(tmap(&root->func_dict));
        map_deinit_(tmap(&root->groups_map));
    }
    void install() {
        global_data_ptr = root.get();
        func_dict_ptr = &root->func_dict;
    }
    // The stored size is fixed at 4 bytes, so a descriptor must be three characters and the
    // terminator, as in "as0"; a shorter one would be read past its end.
    void func(const char *name, const char *descriptor) {
        ASSERT_EQ(map_set_(tmap(&root->func_dict), name, descriptor, 4), 0);
    }
    void group_text(const char *name, const char *text) {
        // The terminator is stored with the text, so the value can be read back as a C string.
        ASSERT_EQ(map_set_(tmap(&root->groups_map), name, text, static_cast<int32_t>(strlen(text) + 1)), 0);
    }
    // The first function of func_dict's iteration order whose letter is `c`.
    std::string first_with_letter(char c) {
        map_cursor cur = map_iter_();
        while (const char *name = map_next_(tmap(&root->func_dict), &cur))
            if (static_cast<const char *>(map_value_(&cur))[0] == c) return name;
        return "";
    }
    // Runs one printer with standard output captured and returns its lines without their newlines.
    // No output gives an empty vector.
    static std::vector<std::string> printed(void (*print)()) {
        testing::internal::CaptureStdout();
        print();
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The maps' iteration order is not something the tests fix, so both sides of a comparison are
    // sorted.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    std::unique_ptr<global_data> root;
    global_data *saved_root = nullptr;
    typed_map *saved_dict = nullptr;
};

TEST_F(RuntimeDictPrinters, NothingWithoutALoadedStorage) {
    // The dictionary has an entry, so empty output can only come from the missing pointer and not
    // from a lack of data. Each pointer is also tried alone.
    func("system", "as0");
    for (const auto &[with_root, with_dict] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
        global_data_ptr = with_root ? root.get() : nullptr;
        func_dict_ptr = with_dict ? &root->func_dict : nullptr;
        for (void (*print)() : {vorq_print_func_dict_letter, vorq_print_func_dict, vorq_print_groups_dict})
            EXPECT_TRUE(printed(print).empty()) << with_root << with_dict;
    }
}

TEST_F(RuntimeDictPrinters, LetterDictionaryListsFunctionsThenUnwatchedGroupTexts) {
    func("system", "ad0");
    func("exec", "as0");
    func("fopen", "bs0");
    group_text("x-name", "fopen");  // its text is a watched function: not listed
    // A listed group text is shown under the first character of its key, so "y-name" with
    // "network" prints as y and network.
    group_text("y-name", "network");
    install();
    EXPECT_EQ(sorted(printed(vorq_print_func_dict_letter)),
              sorted({"a\tsystem", "a\texec", "b\tfopen", "y\tnetwork"}));
}

TEST_F(RuntimeDictPrinters, DictionaryByLetterPrintsEachLetterOnce) {
    func("system", "ad0");
    func("exec", "as0");
    func("fopen", "bs0");
    func("fwrite", "bs0");
    func("mail", "cs0");
    group_text("a", "commands");  // the one-character key of letter a
    group_text("bb", "not a letter key");
    install();
    // Letter a has a one-character key, so its group text replaces the function names. Letters b
    // and c have none and fall back to a function; for b, with two candidates, the expected name
    // is the first in the map's own order.
    EXPECT_EQ(sorted(printed(vorq_print_func_dict)),
              sorted({"a\tcommands", "b\t" + first_with_letter('b'), "c\tmail"}));
}

TEST_F(RuntimeDictPrinters, GroupsDictionaryListsEnabledGroups) {
    rules_group third{}, second{}, first{};
    char n1[] = "shell", n2[] = "disabled", n3[] = "mail";
    // The last member links the nodes as first, second, third. The printer keeps that order, so
    // the result is compared unsorted; the group whose fifth value is 0 is left out.
    first = {10, 0, n1, 0, 1, nullptr, &second};
    second = {20, 0, n2, 0, 0, nullptr, &third};
    third = {30, 0, n3, 77, 1, nullptr, nullptr};  // an application id does not exclude it
    root->group_detectors = &first;
    func("system", "as0");
    install();
    EXPECT_EQ(printed(vorq_print_groups_dict), (std::vector<std::string>{"10\tshell", "30\tmail"}));
    // The groups are local to this test while the root lives until tear-down, so the pointer is
    // cleared before they go out of scope.
    root->group_detectors = nullptr;
}

TEST_F(RuntimeDictPrinters, EvalIsInTheListWithoutADictionaryOrWhenWatched) {
    func_dict_ptr = nullptr;
    EXPECT_EQ(vorq_is_eval_in_func_list(), 1);
    func("system", "as0");
    install();
    EXPECT_EQ(vorq_is_eval_in_func_list(), 0);
    // The installed pointer refers to this same map, so the new entry counts without a second
    // install.
    func("eval", "es0");
    EXPECT_EQ(vorq_is_eval_in_func_list(), 1);
}

TEST(RuntimeRceLogger, FlagFollowsSetAndReset) {
    // The flag is process-wide, so the test clears it first and does not rely on what ran before;
    // it also leaves it cleared.
    vorq_reset_logger_rce();
    EXPECT_EQ(vorq_is_rce_logger_log_mode(), 0);
    vorq_set_logger_rce();
    EXPECT_EQ(vorq_is_rce_logger_log_mode(), 1);
    vorq_reset_logger_rce();
    EXPECT_EQ(vorq_is_rce_logger_log_mode(), 0);
}

TEST(RuntimeAnyopOld, RecordBytesReadLittleEndian) {
    struct row {
        uint8_t a, b;
        // The low 16 bits are 1, `a` fills the next byte and `b` the top one: 2 and 3 give
        // 0x03020001. The row with 0xFF and 0x80 would show a sign extension spilling into
        // neighbouring bytes.
        uint32_t value;
    } rows[] = {{2, 3, 0x03020001u}, {0xFF, 0x80, 0x80FF0001u}, {0, 0, 0x00000001u}};
    for (const row &r : rows) EXPECT_EQ(vorq_make_anyop_old(r.a, r.b), r.value) << int(r.a) << "," << int(r.b);
}

}  // namespace
