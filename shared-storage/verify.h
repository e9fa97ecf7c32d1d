// Checks of a restored storage against the sources of the current directory;
// a storage is published only when every check passes.
#pragma once

#include "brp_alloc.h"

// Returns only when every check passed; the first disagreement prints its
// numbered message and ends the process with status 255. `area` is the area
// that check-mode makers may allocate in, or null (the checks that need one
// are then left out).
void test_restore_data(void *storage, brp_area *area);
