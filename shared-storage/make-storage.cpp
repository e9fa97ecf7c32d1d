// make-storage: command dispatch, and the forked three-pass build of ".rules"
// (mkbin) with its restore test before the result is published.
#include <libgen.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brp_alloc.h"
#include "dump_commands.h"
#include "dumper.h"
#include "global_data.h"
#include "messages.h"
#include "publish.h"
#include "records.h"
#include "rwldump_command.h"
#include "script_files.h"
#include "three_pass.h"
#include "verify.h"
#include "yaml_walk.h"

// Global data record of the size-calculation, final and copy pass.
global_data *data_test = nullptr;
global_data *data = nullptr;
global_data *data_copy = nullptr;

namespace {

const char *const RAW_NAME = ".rules.raw";
const char *const RULES_NAME = ".rules";

void print_help(const char *path) {
    std::string copy(path ? path : "make-storage");
    const char *name = basename(copy.data());
    printf("Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n"
           "\tcreate dump for mmap from the preivous step .rules file\n  %s qtest dumpfile\n\tdumpfile quicktest\n"
           "  %s test dumpfile\n\tdumpfile more thourough integrity test\n  %s rwldump rules_whitelist_file\n"
           "\tdump rules whitelist file (v3, v4) content as yaml\n  %s mksbins rulesfile\n"
           "       create per script rules files",
           name, name, name, name, name, name);
}

// One pass: the zero-filled global data record as the area's first
// allocation, rooted in slot 0 of a one-slot pointer table; then every source
// is read afresh, with the same allocations in every pass.
void fill_storage_pass(brp_area *area, int pass, void * /*context*/) {
    static const char *const record_failed[3] = {
        "[0150] Something wrong on global data allocation calculate size state\n",
        "[0153] Something wrong on global data allocation\n",
        "[0155] Something wrong on copy global data allocation\n",
    };
    global_data **const records[3] = {&data_test, &data, &data_copy};
    global_data *record = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
    *records[pass] = record;
    if (record == nullptr) fatal("%s", record_failed[pass]);
    static const char *const pass_name[3] = {"size-calculation", "final", "copy"};
    if (brp_make_pointers_table(area, 1) != 0)
        fatal("[0364] No room for the pointer table in the %s pass\n", pass_name[pass]);
    brp_set_pointer_to_number(area, 0, record);
    fill_params_list_full(RCE_PATTERNS_FILE, BLACK_URLS_FILE, PARAMS_PATTERN_FILE, RULES_YAML_FILE,
                          EXCLUDE_FILES_FILE, area, record);
}

// The child: size-calculation pass, final pass, copy pass, dump.
void build_storage() {
    static const pass_messages messages = {
        {"[0149] Something wrong on initialization calculate size state\n",
         "[0152] Something wrong on initialization\n", "[0154] Something wrong on copy initialization\n"},
        "[0151] Something wrong on global data memory allocation\n",
        "[0156] Something wrong on bin creation\n",
        "[0363] The size pass of %s asked for %llu bytes, more than the %llu bytes a storage can hold\n",
    };
    build_in_three_passes(RAW_NAME, messages, fill_storage_pass, nullptr);
}

// The parent: wait, restore, verify, publish by one rename.
void publish_storage(pid_t child) {
    int value = 0;
    switch (wait_for_child(child, &value)) {
        case child_end::exited: fatal_stdout("[0157] Child exited with code %d\n", value);
        case child_end::signaled: fatal_stdout("[0158] Child terminated abnormally, signal %d\n", value);
        case child_end::ok: break;
    }

    void *storage = brp_restore_dump(RAW_NAME, dump_key);
    if (storage == nullptr) fatal("[0159] Something wrong on restore test\n");
    test_restore_data(storage, storage);
    free(storage);

    if (publish_raw(RAW_NAME, RULES_NAME) != 0) {
        int e = errno;
        fatal("[0202] Can't rename %s to %s (Errno:%d, %s)\n", RAW_NAME, RULES_NAME, e, strerror(e));
    }
    if (sync_directory(".") != 0) {
        int e = errno;
        fatal("[0322] Can't sync the directory of %s (Errno:%d, %s)\n", RULES_NAME, e, strerror(e));
    }
}

// Returns 0; every failure ends the process with status 255.
int mk_binfile() {
    // One build at a time in this directory: the lock is taken before the
    // child writes ".rules.raw" and held (by both processes) until they end,
    // after the rename.
    if (lock_directory(".") < 0) {
        int e = errno;
        fatal("[0321] Can't lock the package directory (Errno:%d, %s)\n", e, strerror(e));
    }
    // The child's passes and the parent's checks walk "rules.yaml" some forty
    // times: scanned once here, the child inherits the recording and both
    // replay it (each walk still compares the file with the recorded bytes).
    // A file that does not scan cleanly is left to the child's first walk,
    // which reports it as before.
    yaml_walk::prerecord(RULES_YAML_FILE);
    pid_t pid = fork_build();
    if (pid < 0) fatal("[0148] Fork error\n");
    if (pid == 0) {
        build_storage();
        return 0;
    }
    publish_storage(pid);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "mkbin") == 0) return mk_binfile();
    if (argc >= 4 && strcmp(argv[1], "mkdump") == 0) return mk_mmap_dumpfile(argv[2], argv[3]);
    if (argc >= 3 && strcmp(argv[1], "qtest") == 0) return test_mmap_dumpfile(argv[2], 1);
    if (argc >= 3 && strcmp(argv[1], "test") == 0) return test_mmap_dumpfile(argv[2], 0);
    if (argc >= 3 && strcmp(argv[1], "rwldump") == 0) return rules_whitelist_dumpfile(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "mksbins") == 0) return mk_host_binfiles(argv[2]);
    print_help(argc > 0 ? argv[0] : nullptr);
    return 0;
}
