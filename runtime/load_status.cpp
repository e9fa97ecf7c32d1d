// What the loaded copy is, for a host's status page: the engine in use, when
// the copy was put in use and how many rules it holds. Recorded once per
// load (vorq_note_loaded, called by the loader when it installs a copy); the
// rule count is taken on the first question after it, once per load.
#include <ctime>

#include "pattern_db_state.h"
#include "state.h"

namespace {

int64_t loaded_time;   // wall-clock seconds of the last install
int64_t loaded_rules;  // rules of the storage, or detection entries of the database

// The rules of a storage: the chain of the root record (the per-script rule
// files are loaded later, script by script, and are not counted).
int64_t storage_rules(const global_data *g) {
    int64_t n = 0;
    for (const rule *r = g->detectors; r != nullptr; r = r->next) n++;
    return n;
}

// The detection entries of the loaded database: list 2i + 1 of every function
// entry i (list 2i holds its clearing entries).
int64_t database_entries(const pd_state &s) {
    if (s.list_first == nullptr) return 0;
    int64_t n = 0;
    for (uint32_t i = 0; i < s.entry_count; i++) n += s.list_first[2 * i + 2] - s.list_first[2 * i + 1];
    return n;
}

}  // namespace

// The count is taken when the status is first asked for after a load, not
// at the load: walking 10,000 rule records that lie apart costs a load about
// a twentieth more, for a figure that most workers never show.
void vorq_note_loaded(void) {
    loaded_time = static_cast<int64_t>(std::time(nullptr));
    loaded_rules = -1;
}

extern "C" {

int vorq_get_loaded_engine(void) {
    if (vorq_get_database_version() == 1 && pd.base != nullptr) return VORQ_ENGINE_PATTERN_DB;
    if (restored_storage == nullptr || global_data_ptr == nullptr) return VORQ_ENGINE_NONE;
    return global_storage_free_cb == vorq_release_image ? VORQ_ENGINE_IMAGE : VORQ_ENGINE_STORAGE;
}

int64_t vorq_get_loaded_time(void) { return vorq_get_loaded_engine() == VORQ_ENGINE_NONE ? 0 : loaded_time; }

int64_t vorq_get_loaded_rule_count(void) {
    if (vorq_get_loaded_engine() == VORQ_ENGINE_NONE) return 0;
    if (loaded_rules < 0) {
        if (vorq_get_database_version() == 1)
            loaded_rules = database_entries(pd);
        else
            loaded_rules = storage_rules(global_data_ptr);
    }
    return loaded_rules;
}

}  // extern "C"
