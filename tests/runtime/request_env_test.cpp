// The request environment and buffers through the public header: the
// environment filter and the global server, the prepared buffer, the queue
// buffer of recent calls and the read-only open test.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Copies each node's text into a std::string, walking from the head, so the result stays usable
// after the list is cleaned or rebuilt. An empty list gives an empty vector.
std::vector<std::string> server_entries() {
    std::vector<std::string> out;
    for (const vorq_func_param_node *n = vorq_get_global_server()->head; n != nullptr; n = n->next) out.push_back(n->value);
    return out;
}

TEST(RuntimeRequestEnv, FilterKeepsExactlyTheRequestVariables) {
    const char *kept[] = {"HTTP_HOST",          "SERVER_NAME",      "SERVER_PORT",       "REMOTE_ADDR",
                          "REQUEST_SCHEME",     "SCRIPT_URI",       "SCRIPT_NAME",       "PHPE_SCRIPT_URI",
                          "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE", "SCRIPT_FILENAME",
                          "DOCUMENT_ROOT",      "REQUEST_URI",      "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
                          "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",  "PHPE_SERVER_NAME",  "QUERY_STRING",
                          "HTTP_JENKINS_JOB"};
    for (const char *name : kept) {
        // The filter looks at a whole "NAME=value" entry, and the spaces in this value must not
        // matter. The check below it takes the bare name instead and answers with text equal to
        // that name, or null.
        const std::string entry = std::string(name) + "=anything at all";
        EXPECT_EQ(vorq_need_save_env_variable(entry.c_str(), static_cast<int>(entry.size())), 1) << name;
        EXPECT_STREQ(vorq_env_filter_check(name, static_cast<int>(std::strlen(name))), name);
    }
    // Near misses: one letter more or fewer than a kept name, the wrong case, a kept name without
    // "=", an empty name, a longer name that starts with a kept one, and the empty string.
    const char *dropped[] = {"HTTP_HOSTS=x", "HTTP_HOS=x", "http_host=x", "PATH=/bin", "HTTP_USER_AGENT=x",
                             "HTTP_HOST", "=HTTP_HOST", "REQUEST_URI_EXTRA_LONG_NAME=x", ""};
    for (const char *entry : dropped)
        EXPECT_EQ(vorq_need_save_env_variable(entry, static_cast<int>(std::strlen(entry))), 0) << entry;
    // Only the name part within the given length counts.
    EXPECT_EQ(vorq_need_save_env_variable("HTTP_HOST=x", 9), 0);
    // A length of 9 covers just "HTTP_HOST" and the X after it is ignored; a length of 10 takes
    // the X in, and the answer is null.
    EXPECT_STREQ(vorq_env_filter_check("HTTP_HOSTX", 9), "HTTP_HOST") << "the name is the given length";
    EXPECT_EQ(vorq_env_filter_check("HTTP_HOSTX", 10), nullptr);
}

TEST(RuntimeRequestEnv, GlobalServerFromTheProcessEnvironment) {
    setenv("HTTP_HOST", "shop.example", 1);
    // With the 13 characters of "QUERY_STRING=" this entry would be 2013 long, so it must be cut:
    // 13 + 1011 = 1024.
    setenv("QUERY_STRING", std::string(2000, 'q').c_str(), 1);
    setenv("HTTP_COOKIE", "secret", 1);
    vorq_init_global_server();
    std::vector<std::string> got = server_entries();
    bool host = false, query = false;
    for (const std::string &e : got) {
        EXPECT_EQ(e.find("HTTP_COOKIE"), std::string::npos);
        if (e == "HTTP_HOST=shop.example") host = true;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        if (e.rfind("QUERY_STRING=", 0) == 0) {
            query = true;
            EXPECT_EQ(e.size(), 1024u) << "entries are capped";
        }
    }
    EXPECT_TRUE(host);
    EXPECT_TRUE(query);

    // This start must also drop what the start from the environment put in, or the list would not
    // be empty here.
    vorq_init_global_server_no_env();
    EXPECT_TRUE(server_entries().empty());
    // Adding directly does not go through the name filter: ANY is not a kept name, yet the entry
    // is stored. The 8 is the length of "ANY=text", and 0 means success here.
    EXPECT_EQ(vorq_add_value_to_global_server("ANY=text", 8), 0);
    EXPECT_EQ(server_entries(), std::vector<std::string>{"ANY=text"});
    vorq_clean_global_server();
    EXPECT_TRUE(server_entries().empty());
}

TEST(RuntimeRequestEnv, PreparedBuffer) {
    // The buffer is shared by the whole process, so the counts below hold only from an empty,
    // unfixed start.
    vorq_clear_prepared_buffer();
    // Three answers are told apart: 0 for null text, 1 for stored and -1 for no room left.
    EXPECT_EQ(vorq_add_prepared_buffer_req_data(nullptr), 0);
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(vorq_add_prepared_buffer_req_data(("req" + std::to_string(i)).c_str()), 1) << i;
    EXPECT_EQ(vorq_add_prepared_buffer_req_data("81st"), -1);
    EXPECT_EQ(vorq_is_prepared_buffer_fixed(), 0);
    // Fixing marks where the request part ends, at 80 entries here. The restore further down goes
    // back to this mark.
    vorq_fix_prepared_buffer();
    EXPECT_EQ(vorq_is_prepared_buffer_fixed(), 1);
    // The second round shows that a restore really gives the 20 dynamic places back: 80 + 20 = 100
    // is reached again, and the next addition is refused again.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) ASSERT_EQ(vorq_add_prepared_buffer_dyn_data("dyn"), 1) << i;
        EXPECT_EQ(vorq_add_prepared_buffer_dyn_data("101st"), -1);
        EXPECT_EQ(vorq_prepared_buffer_length(), 100);
        EXPECT_STREQ(vorq_prepared_buffer_get(99), "dyn");
        vorq_restore_buffer_for_dynamic();
        EXPECT_EQ(vorq_prepared_buffer_length(), 80);
        EXPECT_STREQ(vorq_prepared_buffer_get(79), "req79");
        // Index 80 held "dyn" a moment ago. After the restore it lies past the length, so the
        // getter must answer null and not the old text.
        EXPECT_EQ(vorq_prepared_buffer_get(80), nullptr);
    }
    EXPECT_EQ(vorq_prepared_buffer_get(-1), nullptr);
    // Clearing also takes the fixed mark away, which the last check of this test relies on.
    vorq_clear_prepared_buffer();
    const std::string long_text(5000, 'z');
    ASSERT_EQ(vorq_add_prepared_buffer_req_data(long_text.c_str()), 1);
    // A text of 5000 characters is cut to 4095, not refused: the addition above still answers 1.
    EXPECT_EQ(std::strlen(vorq_prepared_buffer_get(0)), 4095u);
    EXPECT_EQ(vorq_is_prepared_buffer_fixed(), 0);
}

// Built from the reported length and not from the terminator, so a wrong length shows up as a
// different string.
std::string queue() { return std::string(vorq_queue_buffer_string(), static_cast<size_t>(vorq_queue_buffer_string_len())); }

TEST(RuntimeRequestEnv, QueueBufferRepeatsAndMarks) {
    // The expected text has the newest letter on the left and a "|" after each one. A letter equal
    // to the newest is added again only when the operations since then have reached the limit, so
    // with limit 0 it is always added. In the last row the second f is skipped, but the f after i
    // is added because i is then the newest.
    struct row {
        uint64_t repeat_limit;
        std::vector<std::string> ops;  // a letter, or "op" for another operation, or "mark"
        const char *expect;
    } rows[] = {
        {1, {"e", "e"}, "e|"},
        {0, {"e", "e"}, "e|e|"},
        {1, {"e", "op", "e"}, "e|e|"},        // one operation in between reaches the limit of 1
        {2, {"e", "op", "e"}, "e|"},          // below a limit of 2
        {1, {"e", "mark", "e"}, "e|E|"},      // a marked letter is not the same letter
        {1, {"i", "f", "e"}, "e|f|i|"},
        {5, {"f", "f", "i", "f"}, "f|i|f|"},
    };
    for (const row &r : rows) {
        // Sets the limit and empties the text, so no row sees the letters of the row before.
        vorq_queue_buffer_init(r.repeat_limit);
        EXPECT_EQ(queue(), "");
        for (const std::string &op : r.ops) {
            // The two words are tested first; otherwise their first characters would be added as
            // letters.
            if (op == "op")
                vorq_queue_buffer_anyop();
            else if (op == "mark")
                vorq_queue_buffer_uppercase_last();
            else
                vorq_queue_buffer_add(op[0]);
        }
        EXPECT_EQ(queue(), r.expect) << "limit " << r.repeat_limit;
    }
}

// A host may count other calls itself and hand the count over only before
// it adds a letter, marks one or reads the queue. Random requests played
// both ways (every operation handed over at once; counted and handed over
// in one piece) must read the same queue, byte for byte, at every read and
// at the end, under every repeat limit. Reads between letters split a run
// of operations into several counts; long runs reach limits above 1; 3000
// events move the text and drop the oldest entries.
TEST(RuntimeRequestEnv, CountedOperationsGiveTheQueueOfSingleOnes) {
    enum kind { letter, mark, ops, read };
    struct event {
        kind k;
        char letter;
        uint64_t n;
    };
    // A fixed seed replays the same events on each run with the same C library, so a failure can
    // be repeated.
    std::srand(20261221);
    for (uint64_t limit : {0, 1, 2, 3, 7, 40}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<event> events;
            for (int i = 0; i < 3000; ++i) {
                // Shares out of 100: 40 letters, 5 marks, 45 runs of operations and 10 reads. The
                // letter e is drawn twice as often as i or f, which makes repeats of the newest
                // letter common. A run may have length 0.
                const int r = std::rand() % 100;
                if (r < 40)
                    events.push_back({letter, "eeif"[std::rand() % 4], 0});
                else if (r < 45)
                    events.push_back({mark, 0, 0});
                else if (r < 90)  // mostly short runs, sometimes a long one
                    events.push_back({ops, 0, static_cast<uint64_t>(std::rand() % 10 == 0 ? std::rand() % 60 : std::rand() % 3)});
                else
                    events.push_back({read, 0, 0});
            }
            // Plays the one event list from a fresh queue and returns the text seen at each read.
            // Both ways use the same queue buffer, so one play must finish before the other
            // starts.
            auto play = [&](bool counted) {
                std::vector<std::string> seen;
                uint64_t pending = 0;
                // Passes the collected count on in one call and starts counting anew. When
                // operations are played singly, pending stays 0 and this does nothing.
                auto hand_over = [&] {
                    if (counted && pending != 0) vorq_queue_buffer_anyops(pending);
                    pending = 0;
                };
                auto look = [&] {
                    hand_over();
                    // The string with its terminator, as the chain gets it.
                    seen.emplace_back(vorq_queue_buffer_string(), static_cast<size_t>(vorq_queue_buffer_string_len()) + 1);
                };
                vorq_queue_buffer_init(limit);
                for (const event &e : events) {
                    switch (e.k) {
                    case letter:
                        // The count must arrive before the letter, because whether a repeated
                        // letter is added depends on the operations before it.
                        hand_over();
                        vorq_queue_buffer_add(e.letter);
                        break;
                    case mark:
                        hand_over();
                        vorq_queue_buffer_uppercase_last();
                        break;
                    case ops:
                        for (uint64_t i = 0; i < e.n; ++i) {
                            if (counted)
                                pending++;
                            else
                                vorq_queue_buffer_anyop();
                        }
                        break;
                    case read:
                        look();
                        break;
                    }
                }
                // A last read hands over operations left at the end and gives even a play without
                // read events one text to compare.
                look();
                return seen;
            };
            const std::vector<std::string> single = play(false), counted = play(true);
            // Must stop the test on a difference, since the loop below indexes both vectors by the
            // size of the first.
            ASSERT_EQ(single.size(), counted.size());
            for (size_t i = 0; i < single.size(); ++i)
                ASSERT_EQ(single[i], counted[i]) << "limit " << limit << ", round " << round << ", read " << i;
        }
    }
}

TEST(RuntimeRequestEnv, QueueBufferKeepsTheNewest512AcrossMoves) {
    vorq_queue_buffer_init(0);
    std::string expect;
    for (int i = 0; i < 5000; ++i) {
        const char letter = "eifu"[i % 4];
        vorq_queue_buffer_add(letter);
        // A simple model of the queue: the new letter goes in front, and each entry takes two
        // characters, so 1024 characters are 512 entries. After 513 additions the model has 1026
        // characters, and the cut drops the last two, the oldest entry.
        expect = std::string(1, letter) + "|" + expect;
        if (expect.size() > 1024) expect.resize(1024);
        ASSERT_EQ(queue(), expect) << "after " << i + 1 << " additions";
        // The terminator must sit exactly at the reported length, also after the text has been
        // moved.
        ASSERT_EQ(std::strlen(vorq_queue_buffer_string()), static_cast<size_t>(vorq_queue_buffer_string_len()));
    }
}

TEST(RuntimeRequestEnv, ReadOnlyOpen) {
    // Frees the recorded parameters first, so the check sees just this row's: the path, then the
    // mode if there is one.
    auto params = [](std::vector<std::string> v) {
        vorq_free_func_params_new();
        for (const std::string &p : v) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
    };
    // The rows change one input at a time. Rule 80000 passes and 79999 does not, while 120000 is
    // already too high; recognizer 5 fails where 4 passes. For fopen the mode must be given and
    // must only read: "r", "rb" and "R" pass, but a "+" or a "w" does not.
    struct row {
        const char *func;
        std::vector<std::string> params;
        uint32_t recognizer;
        int32_t rule;
        int expect;
    } rows[] = {
        {"file_get_contents", {"/etc/passwd"}, 4, 80000, 1},
        {"file_get_contents", {"/etc/passwd"}, 4, 79999, 0},
        {"file_get_contents", {"/etc/passwd"}, 4, 120000, 0},
        {"file_get_contents", {"/etc/passwd"}, 5, 90000, 0},
        {"fopen", {"/etc/passwd", "r"}, 4, 90000, 1},
        {"fopen", {"/etc/passwd", "rb"}, 4, 90000, 1},
        {"fopen", {"/etc/passwd", "R"}, 4, 90000, 1},
        {"fopen", {"/etc/passwd", "r+"}, 4, 90000, 0},
        {"fopen", {"/etc/passwd", "rb+"}, 4, 90000, 0},
        {"fopen", {"/etc/passwd", "w"}, 4, 90000, 0},
        {"fopen", {"/etc/passwd"}, 4, 90000, 0},
        {"file_put_contents", {"/x", "y"}, 4, 90000, 0},
    };
    for (const row &r : rows) {
        // The parameters must be recorded before the check, which is not handed them as arguments.
        params(r.params);
        EXPECT_EQ(vorq_check_open_read(r.func, 0, r.recognizer, r.rule), r.expect)
            << r.func << " " << (r.params.size() > 1 ? r.params[1] : "") << " " << r.rule;
    }
    EXPECT_EQ(vorq_check_open_read(nullptr, 0, 4, 90000), 0);
}

}  // namespace
