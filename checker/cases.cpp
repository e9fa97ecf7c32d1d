// Reading vorq-check's case files with libyaml's document loader: the whole
// file as a node tree, then walked into test_case records. Every mistake
// names the file and the line of the node at fault.
#include "cases.h"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace check {

// Writes the form that parse_verdict reads, so a verdict survives the round trip: rule 12 with
// action block becomes "12 block".
std::string verdict::text() const {
    if (none) return "none";
    return std::to_string(rule_id) + " " + action;
}

// Splits at the first space, so "12 block" gives the id "12" and the action "block", while "12
// block" with two spaces fails because the action would begin with a space. The result is reset
// first, so a failed parse leaves a default verdict and not the caller's old one.
bool parse_verdict(const std::string &text, verdict &out) {
    out = verdict{};
    if (text == "none") return true;
    const size_t sp = text.find(' ');
    if (sp == std::string::npos) return false;
    const std::string id = text.substr(0, sp), action = text.substr(sp + 1);
    // The empty id is refused here because strtoll would accept it: on "" it returns 0 with end at
    // the terminator, and " block" would pass as rule 0.
    if (id.empty() || (action != "block" && action != "log")) return false;
    char *end = nullptr;
    const long long v = std::strtoll(id.c_str(), &end, 10);
    // Digits must fill the whole id; "12x block" stops at the x and is refused.
    if (*end != '\0') return false;
    out.none = false;
    out.rule_id = v;
    out.action = action;
    return true;
}

namespace {

// Walks a loaded document without owning it. The nodes belong to doc, so a reader is usable only
// until yaml_document_delete, while error is its own string and outlives the document.
struct reader {
    yaml_document_t *doc;
    std::string file;
    std::string error;

    bool fail(const yaml_node_t *n, const std::string &what) {
        if (error.empty())
            error = file + ":" + std::to_string(n ? n->start_mark.line + 1 : 0) + ": " + what;
        return false;
    }
    // Mapping pairs and sequence items hold node ids, not pointers, so each child is looked up
    // through here.
    yaml_node_t *node(int id) { return yaml_document_get_node(doc, id); }
    // Reads the scalar member of the node's union, so the caller must have checked the type. The
    // explicit length keeps zero bytes inside the text.
    static std::string scalar(const yaml_node_t *n) {
        return std::string(reinterpret_cast<const char *>(n->data.scalar.value), n->data.scalar.length);
    }
    // Unquoted numbers are scalars too, so 5 arrives as the text "5".
    bool text(yaml_node_t *n, std::string &out, const char *what) {
        if (n == nullptr || n->type != YAML_SCALAR_NODE) return fail(n, std::string(what) + " must be a text");
        out = scalar(n);
        return true;
    }
    // Base 0 lets the prefix choose: "0x1F" is 31, "010" is octal and gives 8. Empty text needs
    // its own test, since strtol leaves end at the terminator there as well.
    bool number(yaml_node_t *n, int &out, const char *what) {
        std::string t;
        if (!text(n, t, what)) return false;
        char *end = nullptr;
        const long v = std::strtol(t.c_str(), &end, 0);
        if (t.empty() || *end != '\0') return fail(n, std::string(what) + " must be a number");
        out = static_cast<int>(v);
        return true;
    }

    // "none" / "ID ACTION", or a map {storage: ..., database: ...}.
    bool expect(yaml_node_t *n, expectation &out) {
        // Tells a written "none" apart from an absent key; call and one_case test it once their
        // keys are read.
        out.given = true;
        if (n->type == YAML_SCALAR_NODE) {
            if (!parse_verdict(scalar(n), out.storage))
                return fail(n, "expect must be none or a rule id and block or log, not \"" + scalar(n) + "\"");
            // A single verdict holds for both engines.
            out.database = out.storage;
            return true;
        }
        if (n->type != YAML_MAPPING_NODE) return fail(n, "expect must be a verdict or a map of engines");
        bool have_storage = false, have_database = false;
        // top is one past the last pair in use; libyaml's end marks the allocated space instead.
        for (auto *p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            std::string key, value;
            if (!text(node(p->key), key, "an engine") || !text(node(p->value), value, "a verdict")) return false;
            verdict v;
            if (!parse_verdict(value, v)) return fail(node(p->value), "not a verdict: \"" + value + "\"");
            if (key == "storage") {
                out.storage = v;
                have_storage = true;
            } else if (key == "database") {
                out.database = v;
                have_database = true;
            } else {
                return fail(node(p->key), "unknown engine \"" + key + "\" (storage, database)");
            }
        }
        // With one engine left out, its verdict would stay at the default and pass for something
        // the author of the case had expected.
        if (!have_storage || !have_database) return fail(n, "expect names both engines: storage and database");
        return true;
    }

    // Keys may come in any order, so what is required is tested only after the loop. A repeated
    // function replaces the earlier one, while a repeated params adds to the list.
    bool call(yaml_node_t *n, call_case &out) {
        if (n->type != YAML_MAPPING_NODE) return fail(n, "a call must be a map");
        out.line = static_cast<int>(n->start_mark.line + 1);
        for (auto *p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            std::string key;
            if (!text(node(p->key), key, "a key")) return false;
            yaml_node_t *v = node(p->value);
            if (key == "function") {
                if (!text(v, out.function, "function")) return false;
            } else if (key == "params") {
                if (v->type != YAML_SEQUENCE_NODE) return fail(v, "params must be a list of texts");
                for (auto *i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
                    std::string t;
                    if (!text(node(*i), t, "a parameter")) return false;
                    out.params.push_back(t);
                }
                // Counted over the finished list: 10 pass, 11 fail.
                if (out.params.size() > 10) return fail(v, "at most 10 parameters (the library's table)");
            } else if (key == "other_calls") {
                if (!number(v, out.other_calls, "other_calls")) return false;
                if (out.other_calls < 0) return fail(v, "other_calls must not be negative");
            } else if (key == "expect") {
                if (!expect(v, out.expect)) return false;
            } else {
                // Refusing unknown keys catches misspellings: "parms" would otherwise give a call
                // without parameters and no message.
                return fail(node(p->key), "unknown key \"" + key + "\" in a call");
            }
        }
        if (out.function.empty()) return fail(n, "a call needs a function");
        if (!out.expect.given) return fail(n, "a call needs expect");
        return true;
    }

    // Keys that are absent leave the fields of out as they came in. After a failure out may be
    // half filled, and read_case_file drops it.
    bool one_case(yaml_node_t *n, test_case &out) {
        if (n->type != YAML_MAPPING_NODE) return fail(n, "a case must be a map");
        for (auto *p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            std::string key;
            if (!text(node(p->key), key, "a key")) return false;
            yaml_node_t *v = node(p->value);
            if (key == "name") {
                if (!text(v, out.name, "name")) return false;
            } else if (key == "script") {
                if (!text(v, out.script, "script")) return false;
            } else if (key == "request") {
                if (v->type != YAML_MAPPING_NODE) return fail(v, "request must be a map of variables");
                for (auto *q = v->data.mapping.pairs.start; q < v->data.mapping.pairs.top; ++q) {
                    std::string name, value;
                    if (!text(node(q->key), name, "a variable") || !text(node(q->value), value, "a value"))
                        return false;
                    // A variable given twice keeps its last value.
                    out.request[name] = value;
                }
            } else if (key == "log_all") {
                if (!number(v, out.log_all, "log_all")) return false;
            } else if (key == "min_level") {
                if (!number(v, out.min_level, "min_level")) return false;
            } else if (key == "group") {
                if (!number(v, out.group, "group")) return false;
            } else if (key == "marked_files") {
                if (v->type != YAML_SEQUENCE_NODE) return fail(v, "marked_files must be a list of paths");
                for (auto *i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
                    std::string t;
                    if (!text(node(*i), t, "a path")) return false;
                    // The empty test must come first, as t[0] is then known to be a real
                    // character. "/tmp/a.php" passes, "tmp/a.php" does not.
                    if (t.empty() || t[0] != '/') return fail(node(*i), "a marked file is an absolute path");
                    out.marked_files.push_back(t);
                }
            } else if (key == "request_expect") {
                if (!expect(v, out.request_expect)) return false;
            } else if (key == "calls") {
                if (v->type != YAML_SEQUENCE_NODE) return fail(v, "calls must be a list");
                for (auto *i = v->data.sequence.items.start; i < v->data.sequence.items.top; ++i) {
                    // A fresh record for each item, so no parameters carry over from the call
                    // before.
                    call_case c;
                    if (!call(node(*i), c)) return false;
                    out.calls.push_back(c);
                }
            } else {
                return fail(node(p->key), "unknown key \"" + key + "\" in a case");
            }
        }
        if (out.name.empty()) return fail(n, "a case needs a name");
        // An empty calls list counts as no calls; request_expect alone is enough.
        if (out.calls.empty() && !out.request_expect.given) return fail(n, "a case needs calls or request_expect");
        return true;
    }
};

// unique_ptr skips its deleter for a null pointer, so fclose is not reached when fopen failed.
struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

// Appends to out. When a case is bad, the ones before it in the file have already been added and
// stay there; error is written only on failure.
bool read_case_file(const std::string &path, std::vector<test_case> &out, std::string &error) {
    std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = path + ": cannot be opened";
        return false;
    }
    yaml_parser_t parser;
    yaml_document_t doc;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_file(&parser, f.get());
    if (!yaml_parser_load(&parser, &doc)) {
        // Built before yaml_parser_delete, because the problem and its mark are fields of the
        // parser.
        error = path + ":" + std::to_string(parser.problem_mark.line + 1) + ": " +
                (parser.problem ? parser.problem : "YAML error");
        yaml_parser_delete(&parser);
        return false;
    }
    // The loaded document owns its nodes, so the parser can go before the walk begins.
    yaml_parser_delete(&parser);
    reader r{&doc, path, ""};
    yaml_node_t *root = yaml_document_get_root_node(&doc);
    bool ok = true;
    if (root == nullptr) {
        // An empty file holds no cases.
    } else if (root->type != YAML_SEQUENCE_NODE) {
        ok = r.fail(root, "the file must be a list of cases");
    } else {
        for (auto *i = root->data.sequence.items.start; ok && i < root->data.sequence.items.top; ++i) {
            test_case c;
            c.file = path;
            ok = r.one_case(r.node(*i), c);
            if (ok) out.push_back(c);
        }
    }
    yaml_document_delete(&doc);
    if (!ok) error = r.error;
    return ok;
}

// Takes the files directly inside tests, not those in subfolders, and stops at the first bad one;
// cases from earlier files remain in out.
bool read_package_cases(const std::string &package_dir, std::vector<test_case> &out, std::string &error) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(package_dir) / "tests";
    std::error_code ec;
    // With the error code passed in, a missing folder gives false instead of an exception.
    if (!fs::is_directory(dir, ec)) {
        error = dir.string() + ": no tests folder";
        return false;
    }
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".yaml" || ext == ".yml")) files.push_back(e.path().string());
    }
    // Directory order is unspecified, so sorting makes the order of cases repeatable. It goes by
    // bytes: "case10.yaml" comes before "case2.yaml".
    std::sort(files.begin(), files.end());
    for (const std::string &f : files)
        if (!read_case_file(f, out, error)) return false;
    return true;
}

}  // namespace check
