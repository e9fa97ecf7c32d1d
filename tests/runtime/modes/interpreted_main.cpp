// Runs the library's black-box tests linked in, with every pattern loaded
// for the interpreter alone (as earlier releases matched), the pattern
// database's confirmations included: the same tests pass on PCRE's JIT in
// runtime_tests, so each of their verdicts holds both ways.
#include <gtest/gtest.h>

#include "pattern_db_state.h"
#include "storage_check.h"

int main(int argc, char **argv) {
    vorq_set_pattern_jit(false, false);
    vorq_set_pd_pattern_jit(false, false);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
