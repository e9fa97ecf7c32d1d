// Replaying recorded calls. Each verdict line holds what its call was judged
// on: the script, the function, the queue before the chain upper-cased its
// newest letter, and every parameter as the table held it. A call is played
// as a request of its own: the queue's older letters are put back into the
// library's queue oldest first, then the call goes through vorq_check_call
// (which adds its own letter, marked by the new package's parameter tests),
// on the recorded table texts. Its new verdict is compared with the recorded
// one.
#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "json_line.h"

namespace check {

namespace {

struct recorded {
    std::string file;
    long line = 0;
    std::string script, function, queue;
    std::vector<std::string> table;
    std::vector<std::string> request;  // "NAME=value"
    bool cut = false;                  // the line had to be shortened: a text may be incomplete
    verdict was;
};

// The verdict that the line records: the log recognizer (every call of
// vorq.log_all) is no rule's verdict.
verdict recorded_verdict(const json &l) {
    verdict v;
    const std::string action = l.str("action");
    const long long id = l.num("rule_id");
    if (id == 0 && l.str("recognizer") == "Log recognizer") return v;
    if (action != "blocked" && action != "would_block" && action != "logged") return v;
    v.none = false;
    v.rule_id = id;
    v.action = action == "logged" ? "log" : "block";
    return v;
}

const char *request_var(void *ctx, const char *name, size_t len) {
    const auto *vars = static_cast<const std::vector<std::string> *>(ctx);
    for (const std::string &v : *vars)
        if (v.size() > len && v.compare(0, len, name, len) == 0 && v[len] == '=') return v.c_str() + len + 1;
    return nullptr;
}

// The new verdict of a recorded call; `queue_ok` says whether the older
// letters were put back as recorded.
verdict replay_one(const recorded &r, bool &queue_ok) {
    vorq_request_info info;
    std::memset(&info, 0, sizeof info);
    info.repeat_limit = 1;
    info.script_path = r.script.empty() ? nullptr : r.script.c_str();
    info.get_var = request_var;
    info.ctx = const_cast<std::vector<std::string> *>(&r.request);
    vorq_request_begin(&info);
    vorq_check_result res;
    std::memset(&res, 0, sizeof res);
    queue_ok = true;
    const int excluded = info.script_path ? vorq_script_excluded(info.script_path) : 0;
    if (r.function == "(request start)") {
        if (info.script_path != nullptr && !excluded)
            vorq_check_chain_rinit(&res, 0, 0, 0, info.script_path);
    } else {
        // The queue is "x|y|z|", newest first: its first letter is this call's.
        const std::string older = r.queue.size() >= 2 ? r.queue.substr(2) : std::string();
        // One other call before each letter: a letter equal to the one before
        // it was kept as its own entry when recorded, and must not fold into
        // it now (the repeat limit folds letters with no call in between).
        for (size_t k = older.size(); k >= 2; k -= 2) {
            vorq_queue_buffer_anyops(1);
            vorq_queue_buffer_add(older[k - 2]);
        }
        const char *now = vorq_queue_buffer_string();
        queue_ok = now != nullptr && older == std::string(now, static_cast<size_t>(vorq_queue_buffer_string_len()));
        vorq_free_func_params_new();
        for (const std::string &p : r.table) vorq_add_func_param_new(p.data(), static_cast<int>(p.size()));
        // The recorded queue begins with this call's letter: it was not
        // folded then (or folded into an equal one, which gives the same
        // text), so it is not folded now.
        vorq_call call{r.function.c_str(), nullptr, nullptr, info.script_path, 1, excluded, 0, 0, 0};
        vorq_check_call(&call, &res);
    }
    vorq_request_end();
    return verdict_of(res);
}

std::string example(const recorded &r) {
    std::string s = r.function + "(";
    for (size_t i = 0; i < r.table.size(); ++i) {
        std::string p = r.table[i].size() > 40 ? r.table[i].substr(0, 37) + "..." : r.table[i];
        for (char &c : p)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
        s += (i ? ", \"" : "\"") + p + "\"";
    }
    s += ") in " + (r.script.empty() ? std::string("(no script)") : r.script) + " (" + r.file + ":" +
         std::to_string(r.line) + ")";
    return s;
}

struct change_list {
    long count = 0;
    std::vector<std::string> examples;
    void add(const std::string &e) {
        ++count;
        if (examples.size() < 3) examples.push_back(e);
    }
};

void print_section(const char *title, const std::map<std::string, change_list> &m) {
    long total = 0;
    for (const auto &[k, v] : m) total += v.count;
    std::printf("%s: %ld\n", title, total);
    for (const auto &[k, v] : m) {
        std::printf("  %s: %ld\n", k.c_str(), v.count);
        for (const std::string &e : v.examples) std::printf("    %s\n", e.c_str());
    }
}

}  // namespace

int replay_logs(const std::vector<std::string> &logs, built_package &b, bool profile) {
    (void)b;
    if (profile) {
        // The library's per-rule timing: every rule the walk tries adds its
        // time to its identifier's record.
        vorq_counter_saver_set_active(1, 1);
        vorq_counter_saver_reset();
    }
    long lines = 0, played = 0, same = 0, not_judged = 0, unreadable = 0, cut = 0, queue_differs = 0;
    std::map<std::string, change_list> became_blocked, unblocked, changed;
    for (const std::string &file : logs) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vorq-check: %s: cannot be read\n", file.c_str());
            return 2;
        }
        std::string text;
        for (long n = 1; std::getline(in, text); ++n) {
            ++lines;
            json l;
            if (!parse_json_line(text, l)) {
                ++unreadable;
                continue;
            }
            if (l.str("event") != "verdict") continue;
            recorded r;
            r.file = file;
            r.line = n;
            r.script = l.str("script");
            r.function = l.str("function");
            const json *q = l.get("queue");
            const json *t = l.get("table_params");
            // Lines without a queue were not judged (write-logged only, a
            // script never checked); lines of an older extension lack both.
            if (q == nullptr || q->kind != json::string_v || t == nullptr || t->kind != json::array_v) {
                ++not_judged;
                continue;
            }
            r.queue = q->text;
            for (const json &p : t->items) r.table.push_back(p.text);
            if (const json *rq = l.get("request"); rq && rq->kind == json::array_v)
                for (const json &v : rq->items) r.request.push_back(v.text);
            const json *c = l.get("cut");
            r.cut = c != nullptr && c->kind == json::bool_v && c->b;
            // A text of the table that the line could not hold whole.
            if (const json *lens = l.get("table_lengths"); lens && lens->kind == json::array_v) {
                if (lens->items.size() != r.table.size()) r.cut = true;
                for (size_t k = 0; k < lens->items.size() && k < r.table.size(); ++k)
                    if (static_cast<size_t>(lens->items[k].number) != r.table[k].size()) r.cut = true;
            }
            if (r.cut) ++cut;
            r.was = recorded_verdict(l);
            bool queue_ok = true;
            const verdict now = replay_one(r, queue_ok);
            if (!queue_ok) ++queue_differs;
            ++played;
            const bool was_block = !r.was.none && r.was.action == "block";
            const bool now_block = !now.none && now.action == "block";
            if (r.was.text() == now.text()) {
                ++same;
            } else if (now_block && !was_block) {
                became_blocked["rule " + std::to_string(now.rule_id)].add(example(r) + ", was " + r.was.text());
            } else if (was_block && !now_block) {
                unblocked["rule " + std::to_string(r.was.rule_id)].add(example(r) + ", now " + now.text());
            } else {
                changed[r.was.text() + " -> " + now.text()].add(example(r));
            }
        }
    }
    if (profile) {
        std::vector<std::pair<uint64_t, uint32_t>> rules;
        uint64_t total = 0;
        int pos = 0;
        for (const vorq_counter_record *c = vorq_counter_saver_iterate(&pos); c != nullptr;
             c = vorq_counter_saver_iterate(&pos)) {
            rules.emplace_back(c->total, c->id);
            total += c->total;
        }
        vorq_counter_saver_set_active(0, 0);
        std::sort(rules.begin(), rules.end(), [](const auto &x, const auto &y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        std::printf("%ld lines, %ld calls replayed; %zu rules tried, %llu ns in their tests\n", lines, played,
                    rules.size(), static_cast<unsigned long long>(total));
        for (const auto &[ns, id] : rules)
            std::printf("  rule %u: %llu ns (%.1f %%)\n", id, static_cast<unsigned long long>(ns),
                        total ? 100.0 * static_cast<double>(ns) / static_cast<double>(total) : 0.0);
        return 0;
    }
    std::printf("%ld lines, %ld calls replayed: %ld unchanged, %ld changed\n", lines, played, same, played - same);
    if (not_judged) std::printf("note: %ld verdict lines record no judged call (no queue): not replayed\n", not_judged);
    if (unreadable) std::printf("note: %ld lines are not JSON objects: skipped\n", unreadable);
    if (cut) std::printf("note: %ld calls were recorded with a text cut to fit the line: their replay may differ\n", cut);
    if (queue_differs)
        std::printf("note: %ld recorded queues could not be put back as recorded (the queue's own limits)\n",
                    queue_differs);
    print_section("become blocked", became_blocked);
    print_section("no longer blocked", unblocked);
    print_section("other verdict changes", changed);
    return 0;
}

}  // namespace check
