// Once-per-load check of a loaded storage's pointers, with its patterns
// compiled for this process.
#pragma once

#include "records.h"

// True when every pointer the run time follows from `g` stays inside the
// initialised area at `area`; on the way every pattern is compiled again
// from its text into the process's copy of its record, and one that does not
// compile is marked as not compiled. False refuses the storage (call
// vorq_release_loaded_patterns then too).
bool vorq_check_loaded_storage(void *area, global_data *g);

// Releases the patterns compiled by the check; with the storage they serve.
void vorq_release_loaded_patterns(void);
