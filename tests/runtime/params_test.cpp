// Parameter capture through the public header: the ten-slot table, the
// older list form, domain extraction and the parameter tests that mark a
// call's letter.
#include <cstring>
#include <string>

#include "harness.h"

namespace {

// The ten-slot table belongs to the library and outlives a test, so every test here that adds to
// it empties it first; otherwise slots filled earlier would shift the indexes and use up the room.
TEST(RuntimeParams, TableHoldsTenSlotsFormattedAsAssignments) {
    vorq_free_func_params_new();
    for (int i = 0; i < 10; ++i) {
        const std::string v = "value" + std::to_string(i);
        EXPECT_EQ(vorq_add_func_param_new(v.c_str(), static_cast<int>(v.size())), 0);
    }
    // Ten adds have filled the table, so this one is refused and nothing is evicted: the count
    // stays 10 and slot 9 still holds value9.
    EXPECT_EQ(vorq_add_func_param_new("eleventh", 8), -1);
    EXPECT_EQ(vorq_get_params_new_numb(), 10);
    // The letter after PHPFP_ follows the slot number, from A for slot 0 to J for slot 9.
    EXPECT_STREQ(vorq_get_params_new_raw(0), "PHPFP_A=value0");
    EXPECT_STREQ(vorq_get_params_new_raw(9), "PHPFP_J=value9");
    EXPECT_EQ(vorq_get_params_new_raw(10), nullptr);
    EXPECT_EQ(vorq_get_params_new_raw(-1), nullptr);

    vorq_free_func_params_new();
    EXPECT_EQ(vorq_get_params_new_numb(), 0);
    EXPECT_EQ(vorq_get_params_new_raw(0), nullptr);
    for (const char *v : {"a", "bb", "ccc"}) vorq_add_func_param_new(v, static_cast<int>(std::strlen(v)));
    int index = 0, len = -1;
    std::vector<std::pair<std::string, int>> seen;
    // Each call moves index on by itself; the end is a null return, which also leaves index at -1
    // and len at 0.
    for (const char *v = vorq_get_params_new(&index, &len); v != nullptr; v = vorq_get_params_new(&index, &len))
        seen.emplace_back(v, len);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"bb", 2}, {"ccc", 3}}));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(len, 0);
    // The finished walk left index at -1, so it has to be set again before it can name a slot.
    index = 1;
    EXPECT_STREQ(vorq_get_params_index_new(&index, &len), "bb");
    EXPECT_EQ(index, 1) << "the index form does not advance";
}

TEST(RuntimeParams, LongValuesAreCutAndBinaryValuesKept) {
    struct row {
        size_t size;
        int expect_len;
    } rows[] = {{1024, 1024}, {1025, 1023}, {5000, 1023}, {0, 0}};
    for (const row &r : rows) {
        vorq_free_func_params_new();
        const std::string v(r.size, 'x');
        ASSERT_EQ(vorq_add_func_param_new(v.c_str(), static_cast<int>(v.size())), 0);
        int index = 0, len = -1;
        const char *got = vorq_get_params_index_new(&index, &len);
        EXPECT_EQ(len, r.expect_len) << r.size;
        EXPECT_EQ(std::strlen(got), static_cast<size_t>(r.expect_len)) << "the value is terminated at its length";
    }
    // A NUL inside the value does not hide what follows it, nor leave bytes
    // of an earlier, longer value under the recorded length.
    vorq_free_func_params_new();
    // Twelve A's go into the first slot and are then freed. If the next copy stopped at the NUL,
    // bytes 2 to 5 could still read as A's within the recorded length 6.
    vorq_add_func_param_new("AAAAAAAAAAAA", 12);
    vorq_free_func_params_new();
    const char binary[] = {'a', '\0', 'w', 'g', 'e', 't'};
    vorq_add_func_param_new(binary, 6);
    int index = 0, len = 0;
    const char *got = vorq_get_params_index_new(&index, &len);
    ASSERT_EQ(len, 6);
    // The explicit length is needed on both sides, since a plain C-string comparison would end
    // after the first byte.
    EXPECT_EQ(std::string(got, 6), std::string(binary, 6));
    EXPECT_EQ(got[6], '\0');
}

// Here the caller owns the list, which starts zeroed, and entries are numbered from 1, unlike the
// table's slots from 0.
TEST(RuntimeParams, ListForm) {
    vorq_func_param_list list{};
    EXPECT_EQ(vorq_add_func_param(&list, "first", 5), 0);
    EXPECT_EQ(vorq_add_func_param_value_add(&list, nullptr, "note", 3, 0), 0);
    const std::string big(2000, 'y');
    EXPECT_EQ(vorq_add_func_param_value(&list, big.c_str(), nullptr, 2000), 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_STREQ(list.head->value, "first");
    EXPECT_EQ(list.head->index, 1);
    EXPECT_STREQ(list.head->next->value, "") << "a missing value is the empty string";
    EXPECT_STREQ(list.head->next->text, "note");
    EXPECT_EQ(list.tail->index, 3);
    // Of the 2000 bytes 1024 are kept, one more than the table keeps of an overlong value.
    EXPECT_EQ(list.tail->length, 1024);
    EXPECT_EQ(std::strlen(list.tail->value), 1024u);
    EXPECT_EQ(list.error, 0);
    // Freeing also resets head, tail and count, so the caller's struct keeps no pointers to
    // released entries.
    vorq_free_func_params(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST(RuntimeParams, DomainExtraction) {
    struct row {
        const char *text;
        const char *domain;
    } rows[] = {
        {"https://www.evil.example/path", "evil.example"},
        {"evil.example:8080/x", "evil.example"},
        {"ftp://host.example", "host.example"},
        {"www.site.example", "site.example"},
        {"abc", "abc"},
        {"", ""},
        {"http://ab", "ab"},
        {"wwwx.example", "wwwx.example"},
    };
    for (const row &r : rows) {
        char out[256];
        // The filler makes a missing terminator visible, above all for the empty text, where the
        // function must still write a NUL.
        std::memset(out, 'Z', sizeof out);
        vorq_extract_domain_name(r.text, out, sizeof out);
        EXPECT_STREQ(out, r.domain) << r.text;
    }
    char small[5];
    vorq_extract_domain_name("http://longhost.example/", small, sizeof small);
    // Five bytes hold four characters and the NUL, so longhost.example becomes "long".
    EXPECT_STREQ(small, "long") << "cut to the output, always terminated";
}

TEST(RuntimeParams, BlackListedDomainsAndLengthLimits) {
    rt::loaded l(rt::yaml(rt::rule(1, "c:U")),
                 {{"black_urls_list", "evil.example\nbad.io\n"}, {"params_pattern_list", "curl_exec: black_urls_list\n"}});
    char d[3];
    // The lookup fills d with the letter and flags used below, so the test stops if it fails.
    ASSERT_NE(vorq_is_function_hooked("curl_exec", d), nullptr);
    EXPECT_EQ(vorq_get_params_flags(d), 2);
    struct row {
        const char *param;
        bool marked;
    } rows[] = {{"https://www.evil.example/x.php", true}, {"http://good.example/", false},
                {"bad.io/x", true}, {"bad.", false} /* 4 bytes: never looked up */};
    for (const row &r : rows) {
        vorq_free_func_params_new();
        vorq_add_func_param_new(r.param, static_cast<int>(std::strlen(r.param)));
        // The check upper-cases the letter in place; a copy keeps d[0] lower-case for the next
        // row.
        char letter = d[0];
        vorq_param_check(&letter, nullptr, vorq_get_params_flags(d));
        EXPECT_EQ(letter, r.marked ? 'U' : 'u') << r.param;
        // The rule c:U tells the cases apart by case alone: "U|" fires it, "u|" does not.
        std::string buf(1, letter);
        buf += "|";
        vorq_check_result res;
        vorq_check_chain(nullptr, &res, 0, "curl_exec", buf.data(), 2, 0, 0);
        EXPECT_EQ(res.has_result, r.marked ? 1u : 0u) << r.param;
    }
    // Flags 0 leave the letter alone.
    char letter = 'u';
    vorq_param_check(&letter, nullptr, 0);
    EXPECT_EQ(letter, 'u');
}

}  // namespace
