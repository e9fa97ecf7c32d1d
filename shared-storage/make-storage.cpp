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
#include "verify.h"

// The size-calculation pass builds here; it is part of the process image
// and is never released.
constexpr uint64_t CALC_AREA_SIZE = 20u * 1024 * 1024;
static unsigned char calc_area[CALC_AREA_SIZE];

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

enum class pass_start { ok, init_failed, record_failed };

// Prepares an area, allocates the zero-filled global data record as its
// first allocation and roots it in slot 0 of a one-slot pointer table.
// `pass` names the pass in the message of a pointer table that does not fit.
pass_start start_pass(brp_area *area, uint64_t size, global_data **record, const char *pass) {
    if (brp_malloc_init2(area, size) != 0) return pass_start::init_failed;
    *record = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
    if (*record == nullptr) return pass_start::record_failed;
    if (brp_make_pointers_table(area, 1) != 0) fatal("[0364] No room for the pointer table in the %s pass\n", pass);
    brp_set_pointer_to_number(area, 0, *record);
    return pass_start::ok;
}

// Every pass reads every source afresh and makes the same allocations.
void fill_pass(brp_area *area, global_data *record) {
    fill_params_list_full(RCE_PATTERNS_FILE, BLACK_URLS_FILE, PARAMS_PATTERN_FILE, RULES_YAML_FILE,
                          EXCLUDE_FILES_FILE, area, record);
}

// The child: size-calculation pass, final pass, copy pass, dump.
void build_storage() {
    pass_start s = start_pass(calc_area, CALC_AREA_SIZE, &data_test, "size-calculation");
    if (s == pass_start::init_failed) fatal("[0149] Something wrong on initialization calculate size state\n");
    if (s == pass_start::record_failed)
        fatal("[0150] Something wrong on global data allocation calculate size state\n");
    fill_pass(calc_area, data_test);

    const uint64_t measured = brp_summary_allocation_size(calc_area);
    const uint64_t n = brp_grown_area_size(measured);
    if (n == 0)
        fatal("[0363] The size pass asked for %llu bytes, more than the %llu bytes a storage can hold\n",
              static_cast<unsigned long long>(measured), static_cast<unsigned long long>(BRP_MAX_GROWN_AREA));

    void *final_area = malloc(static_cast<size_t>(n));
    void *copy_area = malloc(static_cast<size_t>(n));
    if (final_area == nullptr || copy_area == nullptr) fatal("[0151] Something wrong on global data memory allocation\n");
    memset(final_area, 0, static_cast<size_t>(n));
    memset(copy_area, 0, static_cast<size_t>(n));

    s = start_pass(final_area, n, &data, "final");
    if (s == pass_start::init_failed) fatal("[0152] Something wrong on initialization\n");
    if (s == pass_start::record_failed) fatal("[0153] Something wrong on global data allocation\n");
    fill_pass(final_area, data);

    s = start_pass(copy_area, n, &data_copy, "copy");
    if (s == pass_start::init_failed) fatal("[0154] Something wrong on copy initialization\n");
    if (s == pass_start::record_failed) fatal("[0155] Something wrong on copy global data allocation\n");
    fill_pass(copy_area, data_copy);

    if (brp_dump_area(final_area, copy_area, RAW_NAME, dump_key) != 0) fatal("[0156] Something wrong on bin creation\n");

    free(final_area);
    free(copy_area);
}

// The parent: wait, restore, verify, publish by one rename.
void publish_storage(pid_t child) {
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0) fatal_stdout("[0157] Child exited with code %d\n", WEXITSTATUS(st));
    if (WIFSIGNALED(st)) fatal_stdout("[0158] Child terminated abnormally, signal %d\n", WTERMSIG(st));

    void *storage = brp_restore_dump(RAW_NAME, dump_key);
    if (storage == nullptr) fatal("[0159] Something wrong on restore test\n");
    test_restore_data(storage, storage);
    free(storage);

    if (rename(RAW_NAME, RULES_NAME) != 0) {
        int e = errno;
        fatal("[0202] Can't rename %s to %s (Errno:%d, %s)\n", RAW_NAME, RULES_NAME, e, strerror(e));
    }
    chmod(RULES_NAME, 0644);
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
    // Buffered output must not be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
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
