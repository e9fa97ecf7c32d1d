// Per-script rule files (mksbins): "autorules.slist" maps every script named
// by a rule to the base name of its ".srule" file, which holds that script's
// rules in file order. Built in a forked child in three passes like ".rules"
// (three_pass.h).
#include "script_files.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brp_map.h"
#include "dumper.h"
#include "messages.h"
#include "publish.h"
#include "storage_kinds.h"
#include "three_pass.h"
#include "rule_record.h"
#include "rule_walk.h"

namespace {

// Longest temporary name: base name, ".srule.raw", NUL.
constexpr size_t SCRIPT_FILE_NAME_SIZE = SCRIPT_BASE_NAME_LEN + 16;

const char *heap_base_name(typed_map *names, const char *script) {
    const void *v = map_get_(tmap(names), script);
    return v != nullptr ? static_cast<const char *>(brp_load_ptr(v)) : nullptr;
}

void file_name(char *out, const char *base, const char *suffix) {
    snprintf(out, SCRIPT_FILE_NAME_SIZE, "%s%s", base, suffix);
}

// A pass that ran out of room for a text, an entry, a table or a rule.
[[noreturn]] void pass_failed(script_pass r, const char *script, const rule *failed, const char *file) {
    switch (r) {
        case script_pass::no_name:
            fatal("[0340] No room for the rule file name of script %s in the pass of %s\n", script, file);
        case script_pass::no_entry:
            fatal("[0341] No room for the list entry of script %s in the pass of %s\n", script, file);
        case script_pass::no_rule:
            fatal("[0342] No room for rule %llu of script %s in the pass of %s\n",
                  static_cast<unsigned long long>(failed->id), script, file);
        default:
            fatal("[0343] No room for the pointer table in the pass of %s\n", file);
    }
}

// Both builds of a run (the list and each rule file) report a size pass
// too large for a storage with this one message.
constexpr const char *SCRIPT_TOO_BIG =
    "[0365] The size pass of %s asked for %llu bytes, more than the %llu bytes a storage can hold\n";

struct list_build {
    typed_map *names;
};

void fill_list_pass(brp_area *area, int pass, void *context) {
    static const char *const no_root[3] = {
        "[0163] Something wrong on list allocation calculate size state\n",
        "[0166] Something wrong on list allocation calculate size state\n",
        "[0168] Something wrong on list allocation calculate size state\n",
    };
    const char *who = nullptr;
    script_pass r = fill_script_list(area, static_cast<list_build *>(context)->names, &who);
    if (r == script_pass::no_root) fatal("%s", no_root[pass]);
    if (r != script_pass::ok) pass_failed(r, who, nullptr, SCRIPT_LIST_RAW_NAME);
}

void build_list_file(typed_map *names) {
    static const pass_messages messages = {
        {"[0162] Something wrong on initialization calculate size state\n",
         "[0165] Something wrong on initialization\n", "[0167] Something wrong on copy initialization\n"},
        "[0164] Something wrong on global data memory allocation\n",
        "[0169] Something wrong on bin creation\n",
        SCRIPT_TOO_BIG,
    };
    list_build build{names};
    build_in_three_passes(SCRIPT_LIST_RAW_NAME, messages, fill_list_pass, &build);
}

struct rule_file_build {
    const char *script;
    const rule *front;
    const char *raw;
};

void fill_rule_file_pass(brp_area *area, int /*pass*/, void *context) {
    const auto *b = static_cast<rule_file_build *>(context);
    const rule *failed = nullptr;
    script_pass r = fill_script_rules(area, b->front, &failed);
    if (r != script_pass::ok) pass_failed(r, b->script, failed, b->raw);
}

void build_rule_file(const char *script, const rule *front, const char *raw) {
    static const pass_messages messages = {
        {"[0170] Something wrong on initialization calculate size state\n",
         "[0172] Something wrong on initialization\n", "[0173] Something wrong on copy initialization\n"},
        "[0171] Something wrong on global data memory allocation\n",
        "[0174] Something wrong on bin creation\n",
        SCRIPT_TOO_BIG,
    };
    rule_file_build build{script, front, raw};
    build_in_three_passes(raw, messages, fill_rule_file_pass, &build);
}

void release_all(typed_map *scripts, typed_map *names) {
    map_cursor cur = map_iter_();
    while (map_next_(tmap(names), &cur) != nullptr) free(brp_load_ptr(map_value_(&cur)));
    map_deinit_(tmap(names));
    cur = map_iter_();
    while (map_next_(tmap(scripts), &cur) != nullptr) {
        rule *r = static_cast<rule *>(brp_load_ptr(map_value_(&cur)));
        while (r != nullptr) {
            rule *next = r->next;
            free_rule(r);
            r = next;
        }
    }
    map_deinit_(tmap(scripts));
}

// The child: every temporary file, the list first, then one rule file per
// script in the script map's order. Ends the process.
[[noreturn]] void build_script_files(typed_map *scripts, typed_map *names) {
    build_list_file(names);
    map_cursor cur = map_iter_();
    while (const char *script = map_next_(tmap(scripts), &cur)) {
        char raw[SCRIPT_FILE_NAME_SIZE];
        file_name(raw, heap_base_name(names, script), SCRIPT_RULE_RAW_SUFFIX);
        build_rule_file(script, static_cast<const rule *>(brp_load_ptr(map_value_(&cur))), raw);
    }
    release_all(scripts, names);
    exit(0);
}

// The second half of a restore test: the restored file's pointers lie
// inside its area (the checksum does not cover the relocation list). The
// restored block is released either way.
void pointer_test(const char *raw, void *restored) {
    const bool sound = storage_pointers_sound(restored, storage_kind_of(raw));
    free(restored);
    if (!sound) fatal("[0348] %s has pointers outside its area (a damaged relocation list)\n", raw);
}

// Makes the renames into the current directory durable.
void sync_rule_directory() {
    if (sync_directory(".") != 0) {
        int e = errno;
        fatal("[0347] Can't sync the directory of the per-script rule files (Errno:%d, %s)\n", e, strerror(e));
    }
}

// The parent: wait for the child, restore-test each temporary file and put
// it in place. rename() replaces an existing file in one step, so the old
// file is not removed first: a reader always finds either the old or the
// new file under the final name, never none.
void publish_script_files(pid_t child, typed_map *names) {
    int value = 0;
    switch (wait_for_child(child, &value)) {
        case child_end::exited: fatal_stdout("[0175] Child exited with code %d\n", value);
        case child_end::signaled: fatal_stdout("[0176] Child terminated abnormally, signal %d\n", value);
        case child_end::ok: break;
    }

    void *restored = brp_restore_dump(SCRIPT_LIST_RAW_NAME, dump_key);
    if (restored == nullptr) fatal("[0177] Something wrong on restore test of %s\n", SCRIPT_LIST_RAW_NAME);
    pointer_test(SCRIPT_LIST_RAW_NAME, restored);
    if (publish_raw(SCRIPT_LIST_RAW_NAME, SCRIPT_LIST_NAME) != 0) {
        int e = errno;
        fatal("[0203] Can't rename %s to %s (Errno:%d, %s)\n", SCRIPT_LIST_RAW_NAME, SCRIPT_LIST_NAME, e, strerror(e));
    }
    sync_rule_directory();

    map_cursor cur = map_iter_();
    while (map_next_(tmap(names), &cur) != nullptr) {
        const char *base = static_cast<const char *>(brp_load_ptr(map_value_(&cur)));
        char raw[SCRIPT_FILE_NAME_SIZE];
        char final_name[SCRIPT_FILE_NAME_SIZE];
        file_name(raw, base, SCRIPT_RULE_RAW_SUFFIX);
        file_name(final_name, base, SCRIPT_RULE_SUFFIX);
        restored = brp_restore_dump(raw, dump_key);
        if (restored == nullptr) fatal("[0178] Something wrong on restore test of %s\n", raw);
        pointer_test(raw, restored);
        // A failed rename of a rule file is not reported; the list is already in place.
        (void)rename(raw, final_name);
        chmod(final_name, 0644);
    }
    sync_rule_directory();
}

}  // namespace

int script_base_name(const char *script, char out[SCRIPT_BASE_NAME_LEN + 1]) {
    out[0] = '\0';
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest covers the terminating zero byte as well.
    if (EVP_Digest(script, std::strlen(script) + 1, md, &len, EVP_sha256(), nullptr) != 1 || len != 32) return -1;
    static const char hex[] = "0123456789abcdef";
    size_t p = std::strlen(SCRIPT_BASE_PREFIX);
    std::memcpy(out, SCRIPT_BASE_PREFIX, p);
    for (unsigned int i = 0; i < len; ++i) {
        out[p++] = hex[md[i] >> 4];
        out[p++] = hex[md[i] & 15];
    }
    out[p] = '\0';
    return 0;
}

script_pass fill_script_list(brp_area *area, typed_map *names, const char **failed_script) {
    auto *root = static_cast<typed_map *>(brp_calloc(area, 1, static_cast<int32_t>(sizeof(typed_map))));
    if (root == nullptr) return script_pass::no_root;
    map_cursor cur = map_iter_();
    while (const char *script = map_next_(tmap(names), &cur)) {
        char *copy = brp_strdup(area, static_cast<const char *>(brp_load_ptr(map_value_(&cur))));
        if (copy == nullptr) {
            *failed_script = script;
            return script_pass::no_name;
        }
        brp_store_ptr(&root->staged, copy);
        if (brp_map_set_(tmap(root), script, &root->staged, 8, area) != 0) {
            *failed_script = script;
            return script_pass::no_entry;
        }
    }
    if (brp_make_pointers_table(area, 1) != 0) return script_pass::no_table;
    brp_set_pointer_to_number(area, 0, root);
    return script_pass::ok;
}

script_pass fill_script_rules(brp_area *area, const rule *front, const rule **failed_rule) {
    // The heap list runs newest first; making each copy the new front of the
    // stored chain turns it round into file order.
    rule *stored = nullptr;
    for (const rule *r = front; r != nullptr; r = r->next) {
        rule *c = copy_rule(area, r, 0);
        if (c == nullptr) {
            *failed_rule = r;
            return script_pass::no_rule;
        }
        c->next = stored;
        stored = c;
    }
    if (brp_make_pointers_table(area, 1) != 0) return script_pass::no_table;
    brp_set_pointer_to_number(area, 0, stored);
    return script_pass::ok;
}

int mk_host_binfiles(const char *rules_file) {
    typed_map scripts{};
    make_detectors(rules_file, nullptr, &scripts);
    if (scripts.map.entry_count == 0) {
        map_deinit_(tmap(&scripts));
        fprintf(stderr, "[0160] No host scripts rules find\n");
        return 0;
    }

    typed_map names{};
    map_cursor cur = map_iter_();
    while (const char *script = map_next_(tmap(&scripts), &cur)) {
        char base[SCRIPT_BASE_NAME_LEN + 1];
        if (script_base_name(script, base) != 0) fatal("[0345] Can't compute the SHA-256 digest of script %s\n", script);
        char *copy = strdup(base);
        brp_store_ptr(&names.staged, copy);
        if (copy == nullptr || map_set_(tmap(&names), script, &names.staged, 8) != 0)
            fatal("[0344] Something wrong on script name map for %s\n", script);
    }

    // One build at a time in this directory, from before the child's first
    // write until the last rename.
    const int lock = lock_directory(".");
    if (lock < 0) {
        int e = errno;
        fatal("[0346] Can't lock the directory of the per-script rule files (Errno:%d, %s)\n", e, strerror(e));
    }
    pid_t pid = fork_build();
    if (pid < 0) fatal("[0161] Fork error\n");
    if (pid == 0) build_script_files(&scripts, &names);
    publish_script_files(pid, &names);
    unlock_directory(lock);
    release_all(&scripts, &names);
    return 0;
}
