// Unit tests of the built-in tables: the old-format numbers, the table from a
// function letter back to a function name, the environment-name checksum and
// the environment table with its check of a restored table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "builtin_tables.h"
#include "env_crc.h"
#include "name_tables.h"
#include "records.h"
#include "test_util.h"

namespace {

// Read by value: the packed field cannot bind to a reference.
uint32_t entries(const typed_map &t) { return t.map.entry_count; }

// An area holding one zero-filled global data record.
class BuiltinTables : public ::testing::Test {
protected:
    static constexpr size_t area_size = 1 << 20;
    std::vector<unsigned char> buf = std::vector<unsigned char>(area_size);
    brp_area *area = buf.data();
    global_data *g = nullptr;

    void SetUp() override {
        ASSERT_EQ(brp_malloc_init2(area, area_size), 0);
        g = static_cast<global_data *>(brp_calloc(area, 1, GLOBAL_DATA_SIZE));
        ASSERT_NE(g, nullptr);
    }
    unsigned char *env_table() { return reinterpret_cast<unsigned char *>(g) + offsetof(global_data, env_table); }
    unsigned char *env_slot(unsigned i) { return env_table() + 8 * i; }
    bool in_area(const void *p) const {
        auto *b = static_cast<const unsigned char *>(p);
        return b >= buf.data() && b < buf.data() + buf.size();
    }
};

// Every name of the old format with the number it ends with: the later row
// of "exec" and "mail" replaces the earlier one.
const std::map<std::string, uint32_t> old_format_numbers{
    {"Reserved", 0}, {"AnyOp", 1}, {"BAD", 2}, {"file_get_contents", 3}, {"file_put_contents", 4},
    {"curl_exec", 5}, {"fopen", 6}, {"fwrite", 7}, {"mysql_query", 8}, {"mail", 53},
    {"include", 10}, {"include_once", 11}, {"require", 12}, {"require_once", 13}, {"curl_init", 14},
    {"symlink", 15}, {"socket_connect", 16}, {"register_shutdown_function", 17}, {"register_tick_function", 18},
    {"base64_decode", 19}, {"str_rot13", 20}, {"str_replace", 21}, {"gzinflate", 22}, {"assert", 23},
    {"exec", 50}, {"passthru", 25}, {"gzdeflate", 26}, {"system", 27}, {"shell_exec", 28},
    {"proc_open", 29}, {"popen", 30}, {"curl_multi_exec", 31}, {"parse_ini_file", 32}, {"show_source", 33},
    {"eval", 34}, {"pcntl_exec", 35}, {"NoCommand", 255}, {"BadRCE", 36}, {"BadSuspicious", 37},
    {"BadUrl", 38}, {"rawurldecode", 39}, {"preg_replace", 40}, {"trim", 41}, {"create_function", 42},
    {"call_user_func", 43}, {"set_exception_handler", 44}, {"openssl_decrypt", 45}, {"strrev", 46},
    {"obf_ops", 48}, {"string_ops", 49}, {"file", 51}, {"url", 52}, {"fsockopen", 54},
    {"stream_socket_client", 55}, {"pfsockopen", 56}, {"gzuncompress", 47}, {"move_uploaded_file", 57},
};

TEST_F(BuiltinTables, OldFormatMapHoldsEveryNameWithItsLastNumber) {
    ASSERT_EQ(old_format_numbers.size(), 57u);
    make_old_format(&g->old_format_map, &g->old_convert_map, &g->func_dict, area);
    std::map<std::string, uint32_t> got;
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(tmap(&g->old_format_map), &cur))
        got[k] = brp_load_u32(map_get_(tmap(&g->old_format_map), k));
    EXPECT_EQ(got, old_format_numbers);
    EXPECT_EQ(entries(g->old_format_map), 57u);
    // Every number went through `staged`: it holds the last row's.
    EXPECT_EQ(brp_load_u32(reinterpret_cast<unsigned char *>(&g->old_format_map) + offsetof(typed_map, staged)), 57u);
    // An empty "preffix" section leaves the letter table empty.
    EXPECT_EQ(entries(g->old_convert_map), 0u);
}

TEST_F(BuiltinTables, EachLetterLeadsToItsFirstFunctionInIterationOrder) {
    testutil::scratch_dir dir;
    const std::string path = dir.file("rules.yaml");
    testutil::write_file(path,
                         "preffix:\n"
                         "  - e: [system, exec, passthru, shell_exec, popen, proc_open]\n"
                         "  - f: [fopen]\n");
    make_transformators(path.c_str(), &g->func_dict, area, 0);

    // The expected function of each letter, from func_dict's own order.
    std::map<std::string, std::string> want;
    map_cursor cur = map_iter_();
    while (const char *k = map_next_(tmap(&g->func_dict), &cur)) {
        const std::string letter(1, static_cast<const char *>(map_get_(tmap(&g->func_dict), k))[0]);
        want.emplace(letter, k);
    }
    // Otherwise the listing order would pass as well.
    ASSERT_NE(want["e"], "system");

    make_old_format(&g->old_format_map, &g->old_convert_map, &g->func_dict, area);
    std::map<std::string, std::string> got;
    cur = map_iter_();
    while (const char *k = map_next_(tmap(&g->old_convert_map), &cur))
        got[k] = static_cast<const char *>(map_get_(tmap(&g->old_convert_map), k));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 2u);
}

// The published parameter set: poly 0x31, init 0xFF, MSB first, no
// reflection, no final XOR. Written as a bit-serial shift register fed one
// message bit at a time.
uint8_t ref_crc8(const std::string &text) {
    unsigned reg = 0xFF;
    for (unsigned char byte : text)
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned feedback = ((reg >> 7) ^ (byte >> bit)) & 1u;
            reg = (reg << 1) & 0xFFu;
            if (feedback) reg ^= 0x31u;
        }
    return static_cast<uint8_t>(reg);
}

const std::vector<std::string> env_names{
    "REQUEST_METHOD", "PHPE_REQUEST_METHOD", "QUERY_STRING", "DOCUMENT_ROOT", "PHPE_DOCUMENT_ROOT",
    "SERVER_NAME", "PHPE_SERVER_NAME", "SCRIPT_NAME", "SCRIPT_FILENAME", "REQUEST_SCHEME",
    "PHPE_REQUEST_SCHEME", "SERVER_PORT", "PHPE_REQUEST_URI", "REMOTE_ADDR", "REQUEST_URI",
    "SCRIPT_URI", "PHPE_SCRIPT_URI", "HTTP_JENKINS_JOB", "HTTP_TEST_SUITE", "HTTP_REPEATER_HASH",
    "HTTP_HOST",
};

TEST(EnvCrc, MatchesThePublishedParameterSet) {
    EXPECT_EQ(ref_crc8("123456789"), 0xF7);  // the reference itself
    EXPECT_EQ(vorq_env_gencrc("123456789"), 0xF7);
    EXPECT_EQ(vorq_env_gencrc("REQUEST_METHOD"), 154);
    EXPECT_EQ(vorq_env_gencrc("HTTP_HOST"), 96);
    EXPECT_EQ(vorq_env_gencrc(""), 0xFF);
    for (const std::string &s : env_names) EXPECT_EQ(vorq_env_gencrc(s.c_str()), ref_crc8(s)) << s;
    EXPECT_EQ(vorq_env_gencrc("\x80\xff\x01"), ref_crc8("\x80\xff\x01"));  // high bytes are unsigned
}

std::map<unsigned, std::string> env_slots() {
    std::map<unsigned, std::string> want;
    for (const std::string &s : env_names) want[ref_crc8(s)] = s;
    return want;
}

TEST_F(BuiltinTables, EnvTableHoldsEachNameAtItsChecksumAndNothingElse) {
    vorq_make_env_table(area, env_table(), 0);
    std::map<unsigned, std::string> want = env_slots();
    ASSERT_EQ(want.size(), 21u);
    for (unsigned i = 0; i < ENV_TABLE_SLOTS; ++i) {
        SCOPED_TRACE(i);
        const char *held = static_cast<const char *>(brp_load_ptr(env_slot(i)));
        if (want.count(i) == 0) {
            EXPECT_EQ(held, nullptr);
            continue;
        }
        ASSERT_NE(held, nullptr);
        EXPECT_STREQ(held, want[i].c_str());
        EXPECT_TRUE(in_area(held));  // a copy in the area, not the built-in text
    }
    vorq_make_env_table(area, env_table(), 1);  // an intact table passes
}

// Mode 0 clears every slot first, whatever the table held (run in a child:
// a slot found taken ends the process with [0122]).
TEST_F(BuiltinTables, EnvTableBuildClearsStaleSlots) {
    std::memset(env_table(), 0x01, 8 * ENV_TABLE_SLOTS);
    EXPECT_EXIT(
        {
            vorq_make_env_table(area, env_table(), 0);
            const auto want = env_slots();
            for (unsigned i = 0; i < ENV_TABLE_SLOTS; ++i)
                if ((brp_load_ptr(env_slot(i)) == nullptr) != (want.count(i) == 0)) exit(1);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BuiltinTables, EnvTableCheckStopsAtAWrongOrMissingName) {
    vorq_make_env_table(area, env_table(), 0);
    static const char other[] = "GET";
    unsigned char *slot = env_slot(ref_crc8("REQUEST_METHOD"));
    brp_store_ptr(slot, other);
    EXPECT_EXIT(vorq_make_env_table(area, env_table(), 1), testing::ExitedWithCode(255),
                "^\\[0121\\] Something wrong on env table test wrong value REQUEST_METHOD=>GET\n$");
    brp_store_ptr(slot, nullptr);
    EXPECT_EXIT(vorq_make_env_table(area, env_table(), 1), testing::ExitedWithCode(255),
                "^\\[0120\\] Something wrong on env table test can't find REQUEST_METHOD\n$");
}

}  // namespace
