// The command `rwldump`: runs the rules whitelist reader on a scratch map with
// standard output as the dump descriptor.
#include "rwldump_command.h"

#include <unistd.h>

#include <cstdio>

#include "brp_map.h"
#include "records.h"
#include "rules_whitelist.h"

int rules_whitelist_dumpfile(const char *path) {
    // The dump is written to the descriptor directly: flush what stdio holds
    // so that the two never interleave.
    std::fflush(stdout);
    typed_map map{};
    vorq_read_whitelist_from_file2(&map, path, STDOUT_FILENO);
    map_deinit_(tmap(&map));
    return 0;
}
