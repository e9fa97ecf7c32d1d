// The pattern-database engine's side of the library as the loader and the
// chains see it. The ".rules.v2" reader is not built yet, so no database is
// ever loaded: the loader always falls back to the storage, and every
// question about a database answers "not loaded".
#include "state.h"

namespace {

int database_version;  // 0 storage, 1 pattern database

}  // namespace

int vorq_pd_database_init(void) { return 0; }

void vorq_pd_database_deinit(void) {}

int vorq_pd_database_check_rinit(vorq_check_result *, int32_t, int32_t, const char *, int) { return 0; }

int vorq_pd_database_func_foreach(vorq_func_cb) { return 0; }

void vorq_set_database_version(int version) { database_version = version; }

int vorq_get_database_version(void) { return database_version; }
