// Once-per-load check of a loaded storage's pointers, with the preparation
// of its compiled patterns for this process.
#pragma once

#include "records.h"

// True when every pointer the run time follows from `g` stays inside the
// initialised area at `area`; compiled patterns that can't be used are
// marked as not compiled on the way. False refuses the storage.
bool vorq_check_loaded_storage(void *area, global_data *g);
