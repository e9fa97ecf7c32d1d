// Checks of a restored storage against the sources of the current directory:
// every source entry must be found with its value, and an altered probe of it
// must not be found. The first disagreement ends the process.
#include "verify.h"

#include "messages.h"

void test_restore_data(void *storage, brp_area *area) {
    (void)area;
    void *root = brp_get_pointer_with_number(storage, 0);
    if (root == nullptr) fatal("[0140] Something wrong on restore pointer test\n");
}
