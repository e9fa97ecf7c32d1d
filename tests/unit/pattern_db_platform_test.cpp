// Which Hyperscan databases this processor may run: the loader compares the
// features a database was built for (from Hyperscan's description of it)
// with the processor's, so a database for instructions it lacks is refused
// instead of run.
#include <gtest/gtest.h>

#include "pattern_db_state.h"

namespace {

TEST(RuntimePatternDbPlatform, DatabaseFitsOnlyAProcessorWithItsFeatures) {
    const uint32_t none = 0, avx2 = PD_FEATURE_AVX2, avx512 = PD_FEATURE_AVX2 | PD_FEATURE_AVX512,
                   vbmi = avx512 | PD_FEATURE_AVX512VBMI;
    struct row {
        const char *info;
        uint32_t host;
        bool fits;
    } rows[] = {
        {"Version: 5.4.0 Features:  Mode: BLOCK", none, true},  // the baseline
        {"Version: 5.4.0 Features: AVX2 Mode: BLOCK", avx2, true},
        {"Version: 5.4.0 Features: AVX2 Mode: BLOCK", none, false},
        {"Version: 5.4.0 Features: AVX2 AVX512 Mode: BLOCK", avx2, false},
        {"Version: 5.4.0 Features: AVX2 AVX512 Mode: BLOCK", avx512, true},
        {"Version: 5.4.0 Features: AVX2 AVX512 AVX512VBMI Mode: BLOCK", avx512, false},
        {"Version: 5.4.0 Features: AVX2 AVX512 AVX512VBMI Mode: BLOCK", vbmi, true},
        {"Version: 5.4.0 Features: AVX2 SVE Mode: BLOCK", vbmi, false},  // unknown to us: refused
        {"Version: 5.4.0 Features: AVX2 Mode: STREAM", vbmi, false},     // only block mode is scanned
        {"Version: 5.4.0 Features: AVX2 Mode: BLOCK extra", vbmi, false},
        {"Version: 5.4.0 Mode: BLOCK", vbmi, false},
        {"", vbmi, false},
    };
    for (const row &r : rows) EXPECT_EQ(vorq_pd_database_fits(r.info, r.host), r.fits) << r.info << " on " << r.host;
}

}  // namespace
