// Rule groups: the "rules_group" walk that builds the group list in the area,
// the member lists that link every stored rule to the groups carrying its
// "group_id", and the membership check of a restored storage.
#include "rule_groups.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "messages.h"
#include "yaml_walk.h"

namespace {

enum class group_field { none, group_id, group_name, app_name_id, enabled };

group_field field_of(const char *key) {
    if (strcmp(key, "group_id") == 0) return group_field::group_id;
    if (strcmp(key, "group_name") == 0) return group_field::group_name;
    if (strcmp(key, "app_name_id") == 0) return group_field::app_name_id;
    if (strcmp(key, "enabled") == 0) return group_field::enabled;
    return group_field::none;
}

void set_group_field(rules_group *g, group_field field, const char *value, brp_area *area) {
    switch (field) {
        case group_field::group_id:
            g->group_id = static_cast<uint32_t>(atoi(value));
            break;
        case group_field::group_name: {
            // A second name leaves the first copy in the area: every pass
            // allocates the same, and nothing in the area is ever freed here.
            char *copy = brp_strdup(area, value);
            if (copy == nullptr) fatal("[0074] Something wrong with yaml paser. Not enough of memory for %s\n", value);
            g->group_name = copy;
            break;
        }
        case group_field::app_name_id: {
            uint64_t number = 0;
            if (parse_ulong(value, &number) != 0) {
                const int err = errno;
                fatal("[0198] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err, strerror(err));
            }
            g->app_name_id = static_cast<uint32_t>(number);
            break;
        }
        case group_field::enabled:
            if (strcmp(value, "yes") == 0) g->enabled = 1;
            break;
        case group_field::none:
            break;
    }
}

// Per rule id, what the members of all groups say about it, in the order the
// check visits them (groups in list order, members in list order): the
// group_id of the first member with that id, and the first later group_id
// that differs from it. That is all the check needs: the first visited group
// whose id differs from a rule's group_id is `first` when `first` differs,
// else `other`.
struct member_groups {
    uint32_t first = 0;
    uint32_t other = 0;
    bool has_other = false;
};

}  // namespace

// Builds the group list of the "rules_group" section straight into the area.
// Returns the first group, or null when no block entry followed the section
// key. Every failure ends the process with its message.
rules_group *make_groups_detectors(const char *path, brp_area *area) {
    yaml_walk w(path, "[0071] Failed to initialize parser!\n", "[0072] Failed to open file!\n",
                "[0308] %s: YAML error at line %lu, column %lu: %s\n");
    bool in_section = false;  // between the "rules_group" key and the next "rules" key
    bool in_group = false;
    group_field field = group_field::none;  // kept across groups: only a known key changes it
    rules_group *head = nullptr;
    rules_group *current = nullptr;
    // Outside the section and outside a group only the section key and a
    // group key change anything: the walk goes from one of them to the next.
    while (in_section || in_group ? w.next() : w.next_key({"rules_group", "group"})) {
        if (w.is(YAML_BLOCK_ENTRY_TOKEN)) {
            if (!in_section) continue;
            auto *g = static_cast<rules_group *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(rules_group))));
            if (g == nullptr) fatal("[0073] Something wrong with yaml generator. Not enough of memory\n");
            if (current == nullptr) head = g;
            else current->next = g;
            current = g;
        } else if (w.is(YAML_BLOCK_END_TOKEN)) {
            in_group = false;
        } else if (w.is_key()) {
            const char *key = w.scalar();
            if (in_group) {
                // An unknown key keeps the field named last, so its value
                // lands there.
                const group_field f = field_of(key);
                if (f != group_field::none) field = f;
            } else if (strcmp(key, "rules_group") == 0) {
                in_section = true;
            } else if (strcmp(key, "rules") == 0) {
                in_section = false;
            } else if (strcmp(key, "group") == 0) {
                in_group = true;
            }
        } else if (w.is_value()) {
            if (in_group && current != nullptr) set_group_field(current, field, w.scalar(), area);
        }
    }
    return head;
}

// The walk of the check: reads the whole file and compares nothing; the
// restored groups are checked against the rules by check_rules_groups_list.
void test_groups_detectors(const char *path, rules_group * /*groups*/) {
    yaml_walk w(path, "[0075] Failed to initialize parser!\n", "[0076] Failed to open file!\n",
                "[0309] %s: YAML error at line %lu, column %lu: %s\n");
    w.to_end();
}

// Appends one member per (rule, group with the rule's group_id) to the
// group's member list: rules in list order, and for each rule the matching
// groups in list order, which is also the order of the allocations. The
// result equals appending by walking each member list; a tail per group and
// an index of groups by id keep it linear.
void fill_rules_groups_list(rule *rules, rules_group *groups, brp_area *area) {
    std::vector<rules_group *> group_list;
    std::vector<struct group_member *> tails;
    std::unordered_map<uint32_t, std::vector<size_t>> groups_by_id;
    for (rules_group *g = groups; g != nullptr; g = g->next) {
        struct group_member *tail = g->members;
        while (tail != nullptr && tail->next != nullptr) tail = tail->next;
        const uint32_t group_id = g->group_id;  // packed: never bound to a reference
        groups_by_id[group_id].push_back(group_list.size());
        group_list.push_back(g);
        tails.push_back(tail);
    }
    for (rule *r = rules; r != nullptr; r = r->next) {
        const uint64_t id = r->id;
        const uint32_t group_id = r->group_id;
        if (group_id == 0) fatal("[0124] Something wrong in rule id %lu and group\n", id);
        const auto found = groups_by_id.find(group_id);
        if (found == groups_by_id.end())
            fatal("[0126] Something wrong in rule id %lu and group %u does not exists\n", id, group_id);
        for (const size_t i : found->second) {
            auto *m = static_cast<struct group_member *>(
                brp_calloc(area, 1, static_cast<int32_t>(sizeof(struct group_member))));
            if (m == nullptr)
                fatal("[0125] Something wrong with rules-group creation generator. Not enough of memory\n");
            m->rule = r;
            if (tails[i] == nullptr) group_list[i]->members = m;
            else tails[i]->next = m;
            tails[i] = m;
        }
    }
}

// Checks every restored rule against the restored member lists, members
// compared by rule id. The first failure in the order of the double loop
// (rules; then groups and their members) ends the process with its message.
void check_rules_groups_list(rule *rules, rules_group *groups) {
    std::unordered_map<uint64_t, member_groups> by_rule_id;
    for (rules_group *g = groups; g != nullptr; g = g->next) {
        const uint32_t group_id = g->group_id;
        for (struct group_member *m = g->members; m != nullptr; m = m->next) {
            // A member without a rule names no id; it can match no rule.
            if (m->rule == nullptr) continue;
            const uint64_t id = m->rule->id;  // packed: never bound to a reference
            const auto [it, added] = by_rule_id.try_emplace(id);
            member_groups &seen = it->second;
            if (added) {
                seen.first = group_id;
            } else if (!seen.has_other && group_id != seen.first) {
                seen.other = group_id;
                seen.has_other = true;
            }
        }
    }
    for (rule *r = rules; r != nullptr; r = r->next) {
        const uint64_t id = r->id;
        const uint32_t group_id = r->group_id;
        if (group_id == 0) fatal("[0127] Something wrong in rule id %lu and group\n", id);
        const auto found = by_rule_id.find(id);
        if (found != by_rule_id.end()) {
            const member_groups &seen = found->second;
            const uint32_t wrong = seen.first != group_id ? seen.first : seen.other;
            if (seen.first != group_id || seen.has_other)
                fatal("[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u\n", id,
                      group_id, wrong);
        } else {
            fatal("[0129] Something wrong in rule id %lu and group %u does not exists\n", id, group_id);
        }
    }
}
