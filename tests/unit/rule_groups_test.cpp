// Tests of the rule groups: the group list read from "rules.yaml", the member
// lists linking rules to their groups, the membership check of a restored
// storage, and the linear fill and check against the literal double loops.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "messages.h"
#include "records.h"
#include "rule_groups.h"
#include "test_util.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// An initialised area in a heap buffer.
struct test_area {
    // Sized once and never grown, because the list records and the pointers stored in them refer
    // to addresses inside this buffer.
    std::vector<unsigned char> buf;
    // A failed initialisation is only recorded as a test failure; the test that owns the area
    // still runs on.
    explicit test_area(size_t size) : buf(size) { EXPECT_EQ(brp_malloc_init2(buf.data(), size), 0); }
    brp_area *area() { return buf.data(); }
    // The range is half open: a pointer just past the last byte does not count as held, and
    // neither does null.
    bool holds(const void *p) const {
        const auto *b = static_cast<const unsigned char *>(p);
        return b >= buf.data() && b < buf.data() + buf.size();
    }
};

// Callers rely on the block coming back zeroed: add_rule and add_group set only ids and links, and
// append_member reads a new group's members pointer to decide whether the list is empty. A failed
// allocation is reported but still returned as null, so the area must be large enough for the
// test.
template <typename T>
T *alloc(brp_area *area) {
    auto *p = static_cast<T *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(T))));
    EXPECT_NE(p, nullptr);
    return p;
}

// Rules and groups chained in the order of the calls, allocated in one area.
struct lists {
    // Borrowed, not owned. Several chains may share one area, as the membership check test does,
    // because each keeps its own heads and tails.
    brp_area *area;
    // The tail pointers make an append independent of the chain's length, which matters for the
    // test that chains 20,000 rules.
    rule *rules = nullptr, *rule_tail = nullptr;
    rules_group *groups = nullptr, *group_tail = nullptr;

    // Neither argument is checked: repeated ids, a group id that no group has and group id 0 are
    // all inputs some test needs.
    rule *add_rule(uint64_t id, uint32_t group_id) {
        rule *r = alloc<rule>(area);
        r->id = id;
        r->group_id = group_id;
        if (rule_tail) rule_tail->next = r;
        else rules = r;
        rule_tail = r;
        return r;
    }
    // Group ids may repeat too; a rule is then expected to join each group that carries its id.
    rules_group *add_group(uint32_t group_id) {
        rules_group *g = alloc<rules_group>(area);
        g->group_id = group_id;
        if (group_tail) group_tail->next = g;
        else groups = g;
        group_tail = g;
        return g;
    }
};

// Appends a member by walking the member list.
void append_member(rules_group *g, rule *r, struct group_member *m) {
    // The caller supplies the member record, so the same helper serves members allocated in an
    // area and members held in a vector.
    m->rule = r;
    m->next = nullptr;
    if (g->members == nullptr) {
        g->members = m;
        return;
    }
    // The walk to the end makes filling a group quadratic in its members, which is acceptable for
    // the small reference lists only.
    struct group_member *t = g->members;
    while (t->next) t = t->next;
    t->next = m;
}

// Returns the rule pointers in list order, so a test can compare the identity of the rules and not
// just their ids, which may repeat.
std::vector<rule *> members_of(const rules_group *g) {
    std::vector<rule *> out;
    for (struct group_member *m = g->members; m; m = m->next) {
        rule *r = m->rule;  // packed: copied, never bound to a reference
        out.push_back(r);
    }
    return out;
}

// What a function printed on standard error and its exit status, run in a
// child process (status 0 when it returned).
struct outcome {
    // Stays -1 when no pipe could be made, a value no expected outcome uses, so such a run cannot
    // pass for a success.
    int status = -1;
    std::string err;
    bool operator==(const outcome &o) const { return status == o.status && err == o.err; }
};

// The child's standard error is redirected into a pipe that the parent reads to its end before
// collecting the exit status. Whatever fn changes in memory stays in the child, so a caller that
// wants to see side effects has to call the function in its own process as well.
outcome run_forked(const std::function<void()> &fn) {
    // Text still buffered at the fork would exist in both processes and could be written twice,
    // for standard error into the captured text.
    fflush(stdout);
    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        fn();
        fflush(stderr);
        // Leaves without running exit handlers or destructors, which belong to the parent's copy
        // of the test program.
        _exit(0);
    }
    // The parent has to give up its own write end, or read would never see the end of the pipe and
    // the loop below would hang.
    close(fds[1]);
    outcome out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.err.append(chunk, static_cast<size_t>(n));
    // Waiting comes after reading: a child that printed more than the pipe holds would block on
    // the write while the parent blocked on the wait.
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal maps above 128, for example 139 for signal 11, so a crash is
    // distinguishable from a normal return with status 0.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

// ---------------------------------------------------------------------------
// Literal algorithms, the reference for the linear ones
// ---------------------------------------------------------------------------

// Fill as the text states it, for inputs where every rule has a group.
void literal_fill(rule *rules, rules_group *groups, brp_area *area) {
    // Rules form the outer loop and groups the inner one, which fixes the order of allocation as
    // well as the order of members. The byte comparison depends on both. A rule whose group id
    // matches nothing is skipped silently here, hence the restriction on the inputs.
    for (rule *r = rules; r; r = r->next)
        for (rules_group *g = groups; g; g = g->next)
            if (g->group_id == r->group_id) append_member(g, r, alloc<struct group_member>(area));
}

// The check as the text states it (the double loop per rule); returns the
// message it ends with, or an empty text when every rule passes.
std::string literal_check(rule *rules, rules_group *groups) {
    char text[256];
    for (rule *r = rules; r; r = r->next) {
        const uint64_t id = r->id;
        const uint32_t gid = r->group_id;
        // Tested before any group is looked at, so a rule with group id 0 is reported as 0127 even
        // when it is also a member somewhere.
        if (gid == 0) {
            snprintf(text, sizeof text, "[0127] Something wrong in rule id %lu and group\n", id);
            return text;
        }
        bool found = false;
        for (rules_group *g = groups; g; g = g->next)
            for (struct group_member *m = g->members; m; m = m->next) {
                // Members are matched by rule id and not by address, so two rules sharing an id
                // see each other's memberships. With rule 4 in group 1 and another rule 4 in group
                // 2, the first one passes group 1 and then fails on group 2 with "Should be in 1
                // but it is in 2".
                if (m->rule->id != id) continue;
                if (g->group_id == gid) {
                    // The search goes on after a hit, because a stray membership in a later group
                    // must still be reported.
                    found = true;
                } else {
                    snprintf(text, sizeof text,
                             "[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u\n", id,
                             gid, static_cast<uint32_t>(g->group_id));
                    return text;
                }
            }
        // Decided only once all groups were searched; a membership in a wrong group has already
        // returned with 0128 by then.
        if (!found) {
            snprintf(text, sizeof text, "[0129] Something wrong in rule id %lu and group %u does not exists\n", id,
                     gid);
            return text;
        }
    }
    return "";
}

// Runs the check in this process and returns what it printed: the fatal
// hook unwinds back here after the first message instead of ending the
// process (as in the fuzz targets), so thousands of cases need no fork.
struct fatal_called {};
// The hook must not return, so it leaves by an exception that check_message catches.
[[noreturn]] void throw_on_fatal() { throw fatal_called{}; }

// An empty result means the check passed: without a fatal message nothing is thrown and nothing is
// captured.
std::string check_message(rule *rules, rules_group *groups) {
    fatal_hook = throw_on_fatal;
    testing::internal::CaptureStderr();
    try {
        check_rules_groups_list(rules, groups);
    } catch (const fatal_called &) {
    }
    // The hook is global, and has to be cleared before the next test: the exit tests expect the
    // process to end with status 255, not an exception.
    fatal_hook = nullptr;
    return testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// The "rules_group" walk
// ---------------------------------------------------------------------------

struct want_group {
    uint32_t group_id;
    const char *name;  // null: no name
    uint32_t app_name_id;
    int32_t enabled;
};

// One input text and the groups it must yield, in list order; an empty vector stands for a null
// list head.
struct walk_case {
    const char *what;
    const char *yaml;
    std::vector<want_group> groups;
};

// The expected numbers show how values are read: "12abc" gives 12, "0x10" gives 16, "010" gives 8,
// and 4294967297, which is 2^32 + 1, keeps its low 32 bits and gives 1. Text without leading
// digits gives group id 0, as with "rules: x" after group_id. In the "writeloggers" case the entry
// w1 starts the second group, and the later group_id 9 lands in it. The first case is also used by
// the check-walk test, so it has to keep at least one group.
const walk_case walk_cases[] = {
    {"every field, in file order; entries before the section and after \"rules\" start no group",
     "preffix:\n"
     "  - e: [system]\n"
     "rules_group:\n"
     "  - group:\n"
     "      group_id: 3\n"
     "      group_name: Web shells\n"
     "      app_name_id: 0x10\n"
     "      enabled: yes\n"
     "  - group:\n"
     "      group_id: 12abc\n"
     "      group_name: Mailers\n"
     "      app_name_id: 4294967297\n"
     "      enabled: true\n"
     "  - group:\n"
     "      group_name: No id\n"
     "      app_name_id: 010\n"
     "      enabled: \"yes\"\n"
     "rules:\n"
     "  - rule:\n"
     "      id: 1\n"
     "      group_id: 3\n",
     {{3, "Web shells", 16, 1}, {12, "Mailers", 1, 0}, {0, "No id", 8, 1}}},
    {"only \"yes\" enables, and a later word does not disable",
     "rules_group:\n"
     "  - group: {group_id: 1, enabled: Yes}\n"
     "  - group: {group_id: 2, enabled: 1}\n"
     "  - group: {group_id: 3, enabled: on}\n"
     "  - group: {group_id: 4, enabled: yes, enabled: no}\n",
     {{1, nullptr, 0, 0}, {2, nullptr, 0, 0}, {3, nullptr, 0, 0}, {4, nullptr, 0, 1}}},
    {"an unknown key feeds the field named last, across groups too",
     "rules_group:\n"
     "  - group:\n"
     "      comment: before any field\n"
     "      group_name: First\n"
     "      comment: Replaced\n"
     "      group_id: 4\n"
     "      note: 9\n"
     "  - group:\n"
     "      comment: 6\n",
     {{9, "Replaced", 0, 0}, {6, nullptr, 0, 0}}},
    {"entries of a sequence value start groups; keys after it are ignored",
     "rules_group:\n"
     "  - group:\n"
     "      group_id: 1\n"
     "      group_name:\n"
     "        - a\n"
     "        - b\n"
     "      app_name_id: 5\n",
     {{1, nullptr, 0, 0}, {0, "a", 0, 0}, {0, "b", 0, 0}}},
    {"the section runs until \"rules\"; \"group\" works outside it on the last group",
     "rules_group:\n"
     "  - group:\n"
     "      group_id: 1\n"
     "writeloggers:\n"
     "  - w1\n"
     "other:\n"
     "  group:\n"
     "    group_id: 9\n"
     "rules:\n"
     "  - rule:\n"
     "      id: 1\n"
     "after:\n"
     "  - x\n",
     {{1, nullptr, 0, 0}, {9, nullptr, 0, 0}}},
    {"\"rules\" inside a group is an unknown key, not the end of the section",
     "rules_group:\n"
     "  - group:\n"
     "      group_id: 1\n"
     "      rules: x\n"
     "  - group:\n"
     "      group_id: 2\n",
     {{0, nullptr, 0, 0}, {2, nullptr, 0, 0}}},
    {"a group before the section leaves its field to the first group in it",
     "group:\n"
     "  group_name: Outside\n"
     "rules_group:\n"
     "  - group:\n"
     "      comment: Inside\n"
     "      group_id: 2\n",
     {{2, "Inside", 0, 0}}},
    {"a section without entries", "rules_group: []\nrules:\n  - rule:\n      id: 1\n", {}},
    {"no section", "writeloggers:\n  - a\ngroup:\n  group_id: 3\n", {}},
};

TEST(RuleGroupWalk, BuildsTheGroupListAsTheWalkReadsIt) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    for (const walk_case &c : walk_cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites the same path, so a recording kept from the previous text would
        // show up as wrong groups.
        testutil::write_file(path, c.yaml);
        // Walked twice: scanned, then replayed from the recording.
        for (const char *walk : {"scanned", "replayed"}) {
            SCOPED_TRACE(walk);
            // Each walk gets a fresh area, so the replayed walk has to build its complete list
            // again and cannot lean on records of the scanned one.
            test_area a(1 << 16);
            rules_group *g = make_groups_detectors(path.c_str(), a.area());
            size_t i = 0;
            for (; g != nullptr; g = g->next, ++i) {
                // Must stop the test and not just report, since the next line indexes the expected
                // groups with i.
                ASSERT_LT(i, c.groups.size()) << "more groups than expected";
                const want_group &w = c.groups[i];
                SCOPED_TRACE("group " + std::to_string(i));
                EXPECT_TRUE(a.holds(g));
                // The unary plus yields a copy of the field; the macro takes its arguments by
                // reference, which a packed field does not allow.
                EXPECT_EQ(+g->group_id, w.group_id);
                EXPECT_EQ(+g->app_name_id, w.app_name_id);
                EXPECT_EQ(+g->enabled, w.enabled);
                EXPECT_TRUE(g->members == nullptr);
                if (w.name == nullptr) {
                    EXPECT_TRUE(g->group_name == nullptr);
                } else {
                    const char *name = g->group_name;
                    ASSERT_NE(name, nullptr);
                    EXPECT_TRUE(a.holds(name));
                    EXPECT_STREQ(name, w.name);
                }
            }
            // Catches a list that ended too early; the assertion in the loop catches one that is
            // too long.
            EXPECT_EQ(i, c.groups.size());
        }
    }
}

TEST(RuleGroupWalk, FailuresStopWithTheirMessage) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    const std::string missing = dir.file("absent.yaml");
    // Taken from the running system, because the wording of the error text differs between C
    // libraries.
    const std::string range = strerror(ERANGE);
    // Rewrites the file and returns its path, so a call can stand directly in the argument list.
    // The pointer belongs to path, which outlives every use.
    auto with = [&](const char *yaml) {
        testutil::write_file(path, yaml);
        return path.c_str();
    };
    test_area a(1 << 16);

    // The number and text of errno are left open here, since a conversion that finds no digits
    // need not set it. The overflow case below pins both to ERANGE.
    EXPECT_EXIT(make_groups_detectors(with("rules_group:\n  - group:\n      app_name_id: twelve\n"), a.area()),
                testing::ExitedWithCode(255),
                "^\\[0198\\] Can't convert a twelve into unsigned long \\(Errno:[0-9]+, [^)]+\\)\n$");
    EXPECT_EXIT(
        make_groups_detectors(with("rules_group:\n  - group:\n      app_name_id: 99999999999999999999\n"), a.area()),
        testing::ExitedWithCode(255),
        "^\\[0198\\] Can't convert a 99999999999999999999 into unsigned long \\(Errno:" + std::to_string(ERANGE) +
            ", " + range + "\\)\n$");
    // The building walk and the checking walk report the same failure under different codes, 0072
    // and 0076, and likewise 0308 and 0309 for malformed YAML.
    EXPECT_EXIT(make_groups_detectors(missing.c_str(), a.area()), testing::ExitedWithCode(255),
                "^\\[0072\\] Failed to open file!\n$");
    EXPECT_EXIT(test_groups_detectors(missing.c_str(), nullptr), testing::ExitedWithCode(255),
                "^\\[0076\\] Failed to open file!\n$");
    EXPECT_EXIT(make_groups_detectors(with("rules_group: [a\n"), a.area()), testing::ExitedWithCode(255),
                "^\\[0308\\] .*rules\\.yaml: YAML error at line [0-9]+, column [0-9]+: .+\n$");
    EXPECT_EXIT(test_groups_detectors(with("rules_group:\n  - group: {a: \"b}\n"), nullptr),
                testing::ExitedWithCode(255), "^\\[0309\\] .*rules\\.yaml: YAML error at line [0-9]+, column [0-9]+: .+\n$");

    // No room for the group record; room for the record but not its name.
    const char *one_group = "rules_group:\n  - group:\n      group_name: Web shells\n";
    // Large enough to be initialised, yet too small for a single group record.
    test_area none(100);
    EXPECT_EXIT(make_groups_detectors(with(one_group), none.area()), testing::ExitedWithCode(255),
                "^\\[0073\\] Something wrong with yaml generator\\. Not enough of memory\n$");
    // Room for the allocator's own data, one chunk header and the record, with 15 bytes to spare:
    // the first allocation succeeds and the one for the name fails.
    test_area record_only(BRP_CONTROL_SIZE + BRP_CHUNK_SIZE + sizeof(rules_group) + 15);
    EXPECT_EXIT(make_groups_detectors(with(one_group), record_only.area()), testing::ExitedWithCode(255),
                "^\\[0074\\] Something wrong with yaml paser\\. Not enough of memory for Web shells\n$");
}

TEST(RuleGroupWalk, CheckWalkReadsEverythingAndChangesNothing) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    testutil::write_file(path, walk_cases[0].yaml);
    test_area a(1 << 16);
    rules_group *g = make_groups_detectors(path.c_str(), a.area());
    ASSERT_NE(g, nullptr);
    // The file changed after the build: still no message.
    testutil::write_file(path, "rules_group:\n  - group:\n      group_id: 77\n      app_name_id: twelve\n");
    // Copies the whole area, including the allocator's own data, so even an allocation that was
    // freed again could show as a difference.
    const std::vector<unsigned char> before = a.buf;
    const outcome o = run_forked([&] { test_groups_detectors(path.c_str(), g); });
    EXPECT_EQ(o, (outcome{0, ""}));
    // Run again in this process, because changes made by the forked run would never reach a.buf
    // and the comparison below would prove nothing.
    test_groups_detectors(path.c_str(), g);
    EXPECT_EQ(a.buf, before);
}

// ---------------------------------------------------------------------------
// Member lists
// ---------------------------------------------------------------------------

TEST(RuleGroupFill, RuleJoinsEveryGroupWithItsIdInRuleOrder) {
    test_area a(1 << 16);
    lists l{a.area()};
    // Two groups share id 7 with another group between them, so a fill that stopped at the first
    // match would leave seven_b empty.
    rules_group *seven_a = l.add_group(7);
    rules_group *eight = l.add_group(8);
    rules_group *seven_b = l.add_group(7);
    rules_group *unused = l.add_group(9);
    rule *r1 = l.add_rule(1, 7);
    rule *r2 = l.add_rule(2, 8);
    rule *r3 = l.add_rule(3, 7);
    fill_rules_groups_list(l.rules, l.groups, a.area());

    EXPECT_EQ(members_of(seven_a), (std::vector<rule *>{r1, r3}));
    EXPECT_EQ(members_of(seven_b), (std::vector<rule *>{r1, r3}));
    EXPECT_EQ(members_of(eight), (std::vector<rule *>{r2}));
    EXPECT_TRUE(unused->members == nullptr);
    // Allocated rule by rule, and for a rule group by group.
    const std::vector<const void *> order{seven_a->members, seven_b->members, eight->members,
                                          seven_a->members->next, seven_b->members->next};
    // Rule 1 takes the first two members, in seven_a and seven_b, rule 2 the one in eight, and
    // rule 3 the last two. Rising addresses stand for the order of allocation in a fresh area.
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(a.holds(order[i]));
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "member " << i;
        }
    }
    // The result passes the check.
    EXPECT_EQ(run_forked([&] { check_rules_groups_list(l.rules, l.groups); }), (outcome{0, ""}));
}

TEST(RuleGroupFill, RuleWithoutAGroupStops) {
    test_area a(1 << 16);
    lists l{a.area()};
    l.add_group(1);
    l.add_group(2);
    l.add_rule(5, 1);
    // The rule before it is valid, so the message must name the rule that failed and not simply
    // the first one.
    l.add_rule(42, 0);
    EXPECT_EXIT(fill_rules_groups_list(l.rules, l.groups, a.area()), testing::ExitedWithCode(255),
                "^\\[0124\\] Something wrong in rule id 42 and group\n$");

    lists m{a.area()};
    m.add_group(1);
    m.add_group(2);
    m.add_rule(5, 9);
    EXPECT_EXIT(fill_rules_groups_list(m.rules, m.groups, a.area()), testing::ExitedWithCode(255),
                "^\\[0126\\] Something wrong in rule id 5 and group 9 does not exists\n$");
    // An empty group list must end with the same message as a list in which no group matches.
    EXPECT_EXIT(fill_rules_groups_list(m.rules, nullptr, a.area()), testing::ExitedWithCode(255),
                "^\\[0126\\] Something wrong in rule id 5 and group 9 does not exists\n$");

    lists n{a.area()};
    n.add_group(1);
    n.add_rule(5, 1);
    // The lists themselves live in the roomy area; only the member allocation is directed to this
    // one, which can be initialised but has no space for a member.
    test_area full(BRP_MIN_AREA + 2);
    EXPECT_EXIT(fill_rules_groups_list(n.rules, n.groups, full.area()), testing::ExitedWithCode(255),
                "^\\[0125\\] Something wrong with rules-group creation generator\\. Not enough of memory\n$");
}

// ---------------------------------------------------------------------------
// Membership check
// ---------------------------------------------------------------------------

TEST(RuleGroupCheck, ReportsTheFirstBrokenMembership) {
    test_area a(1 << 16);

    // Same id in two groups: filled fine, refused by the check.
    lists twice{a.area()};
    twice.add_group(1);
    twice.add_group(2);
    twice.add_rule(4, 1);
    twice.add_rule(4, 2);
    fill_rules_groups_list(twice.rules, twice.groups, a.area());
    EXPECT_EXIT(check_rules_groups_list(twice.rules, twice.groups), testing::ExitedWithCode(255),
                "^\\[0128\\] Something wrong in rule id 4 and group\\. Should be in 1 but it is in 2\n$");

    // A membership lost after the fill.
    lists lost{a.area()};
    lost.add_group(1);
    rules_group *g3 = lost.add_group(3);
    lost.add_rule(1, 1);
    lost.add_rule(6, 3);
    fill_rules_groups_list(lost.rules, lost.groups, a.area());
    // Drops the whole member list of group 3. Rule 1 is still linked correctly, so the check has
    // to get past it and name rule 6.
    g3->members = nullptr;
    EXPECT_EXIT(check_rules_groups_list(lost.rules, lost.groups), testing::ExitedWithCode(255),
                "^\\[0129\\] Something wrong in rule id 6 and group 3 does not exists\n$");

    lists zero{a.area()};
    zero.add_group(1);
    // No fill is run first, since it would stop on this rule itself; the check must refuse group
    // id 0 without needing any members.
    zero.add_rule(8, 0);
    EXPECT_EXIT(check_rules_groups_list(zero.rules, zero.groups), testing::ExitedWithCode(255),
                "^\\[0127\\] Something wrong in rule id 8 and group\n$");

    // Members are matched by id: a copy of the rule elsewhere counts.
    lists copy{a.area()};
    rules_group *g = copy.add_group(5);
    copy.add_rule(11, 5);
    rule *other = alloc<rule>(a.area());
    // Only the id is set. The rule in the chain is never linked itself, so the check can pass only
    // by comparing ids.
    other->id = 11;
    append_member(g, other, alloc<struct group_member>(a.area()));
    EXPECT_EQ(run_forked([&] { check_rules_groups_list(copy.rules, copy.groups); }), (outcome{0, ""}));
}

// ---------------------------------------------------------------------------
// Linear algorithms against the literal ones
// ---------------------------------------------------------------------------

TEST(RuleGroupEquivalence, FillGivesTheLiteralAreaByteForByte) {
    // A fixed seed makes each run use the same inputs, so a failing trial number can be
    // reproduced.
    std::mt19937 rng(20240611);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        test_area a(1 << 16);
        lists l{a.area()};
        std::vector<uint32_t> ids;
        // At least one group is needed, because rules draw their group ids from the existing
        // groups; that keeps the fill away from its fatal exits. Ids run from 1 to 6, so with 7 or
        // 8 groups some id must repeat.
        const int n_groups = pick(1, 8);
        for (int i = 0; i < n_groups; ++i) {
            ids.push_back(static_cast<uint32_t>(pick(1, 6)));
            l.add_group(ids.back());
        }
        const int n_rules = pick(0, 40);
        for (int i = 0; i < n_rules; ++i)
            l.add_rule(static_cast<uint64_t>(pick(1, 20)), ids[static_cast<size_t>(pick(0, n_groups - 1))]);
        // Some groups already hold members: both must append after them.
        for (rules_group *g = l.groups; g; g = g->next)
            for (int k = pick(0, 2); k > 0 && l.rules; --k) append_member(g, l.rules, alloc<struct group_member>(a.area()));

        // Taken after the existing members were added, so both fills start from the same
        // half-filled lists.
        const std::vector<unsigned char> start = a.buf;
        fill_rules_groups_list(l.rules, l.groups, a.area());
        const std::vector<unsigned char> fast = a.buf;
        a.buf = start;  // same address, so stored pointers compare as bytes
        literal_fill(l.rules, l.groups, a.area());
        // Each rule has at least one matching group, so a fill that changed nothing is wrong;
        // without this, two fills that both did nothing would compare equal.
        if (n_rules > 0) {
            EXPECT_NE(fast, start);
        }
        // Equality covers the member order, the addresses chosen for the members and the
        // allocator's own data, not just the contents of the lists.
        ASSERT_EQ(fast, a.buf);
    }
}

TEST(RuleGroupEquivalence, CheckGivesTheLiteralFirstMessage) {
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Counts the results by message code, so the test can show at the end that no kind of result
    // was left out.
    std::map<std::string, int> seen;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int n_rules = pick(1, 12), n_groups = pick(0, 5);
        std::vector<rule> rules(static_cast<size_t>(n_rules));
        std::vector<rules_group> groups(static_cast<size_t>(n_groups));
        for (auto &r : rules) {
            // Up to 12 rules share 6 ids, so duplicates are frequent and lead to the "should be
            // in" message without further damage.
            r.id = static_cast<uint64_t>(pick(1, 6));
            r.group_id = static_cast<uint32_t>(pick(1, 4));
        }
        for (auto &g : groups) g.group_id = static_cast<uint32_t>(pick(1, 4));
        // Correct memberships, then damage: lost and stray members, changed
        // rule ids and groups, a rule without group.
        std::vector<std::vector<size_t>> member_rules(groups.size());
        for (size_t r = 0; r < rules.size(); ++r)
            for (size_t g = 0; g < groups.size(); ++g)
                if (groups[g].group_id == rules[r].group_id) member_rules[g].push_back(r);
        // Zero to three changes per trial, so that some inputs stay correct and others combine
        // several faults, where the first message to be reported matters.
        for (int k = pick(0, 3); k > 0; --k) {
            const size_t r = static_cast<size_t>(pick(0, n_rules - 1));
            switch (pick(0, 4)) {
                case 0:
                    // Without a group, the range passed to pick would be 0 to -1, which the
                    // distribution does not allow.
                    if (n_groups > 0) {
                        auto &v = member_rules[static_cast<size_t>(pick(0, n_groups - 1))];
                        if (!v.empty()) v.erase(v.begin() + pick(0, static_cast<int>(v.size()) - 1));
                    }
                    break;
                case 1:
                    if (n_groups > 0) member_rules[static_cast<size_t>(pick(0, n_groups - 1))].push_back(r);
                    break;
                // The members point at the rule itself, so its memberships change id along with
                // it; a conflict arises only with other rules of that id.
                case 2: rules[r].id = static_cast<uint64_t>(pick(1, 6)); break;
                // No group ever has id 5, so a rule moved there has no valid membership left;
                // other values may or may not match an existing group.
                case 3: rules[r].group_id = static_cast<uint32_t>(pick(1, 5)); break;
                // Sets the group id to 0 in one of four draws and otherwise leaves the rule as it
                // was.
                default: rules[r].group_id = pick(0, 3) == 0 ? 0 : rules[r].group_id; break;
            }
        }
        // Counted beforehand because the groups and members hold pointers into the vector, which
        // growing it would invalidate.
        size_t total = 0;
        for (const auto &v : member_rules) total += v.size();
        std::vector<struct group_member> members(total);
        size_t used = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            if (g + 1 < groups.size()) groups[g].next = &groups[g + 1];
            for (size_t r : member_rules[g]) append_member(&groups[g], &rules[r], &members[used++]);
        }
        // Linked only after the damage is done; the vectors are not resized from here on, so the
        // addresses of their elements stay valid.
        for (size_t r = 0; r + 1 < rules.size(); ++r) rules[r].next = &rules[r + 1];
        rules_group *head = groups.empty() ? nullptr : &groups[0];

        const std::string literal = literal_check(&rules[0], head);
        ASSERT_EQ(check_message(&rules[0], head), literal);
        // The first six characters are the bracketed code, such as "[0128]"; a passing check
        // yields the empty key.
        ++seen[literal.substr(0, 6)];
    }
    // The random inputs reach every result.
    for (const char *kind : {"", "[0127]", "[0128]", "[0129]"}) EXPECT_GT(seen[kind], 0) << kind;
}

// 20,000 rules in 50 groups: every group gets its rules, in rule order. The
// cost per rule at growing sizes is measured by bench/rule_groups_bench.cpp.
TEST(RuleGroupEquivalence, ManyRulesEachLinkedToTheirGroupInOrder) {
    constexpr int n_rules = 20000, n_groups = 50;
    test_area a(size_t{16} << 20);
    lists l{a.area()};
    for (int g = 1; g <= n_groups; ++g) l.add_group(static_cast<uint32_t>(g));
    // Rules are dealt out in turn: ids 1 to 50 go to groups 1 to 50, and id 51 starts again at
    // group 1.
    for (int i = 0; i < n_rules; ++i) l.add_rule(static_cast<uint64_t>(i + 1), static_cast<uint32_t>(i % n_groups + 1));

    fill_rules_groups_list(l.rules, l.groups, a.area());
    // Called directly with no hook set, so a refused membership would end the test program with
    // its message.
    check_rules_groups_list(l.rules, l.groups);

    for (rules_group *g = l.groups; g; g = g->next) {
        const std::vector<rule *> m = members_of(g);
        ASSERT_EQ(m.size(), static_cast<size_t>(n_rules / n_groups));
        // Group 3 must hold ids 3, 53, 103 and so on, 400 in all; the formula checks membership
        // and order at once.
        for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(+m[i]->id, g->group_id + i * n_groups);
    }
}

}  // namespace
