// The request environment's internals that the library does not export:
// the whole-file reader, the walk over an environment file, and the queue
// buffer's record-level forms on a caller's area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "request_env.h"
#include "test_util.h"

namespace {

TEST(RuntimeRequestEnvInternals, EnvironmentFileWalk) {
    testutil::scratch_dir d;
    const std::string file = d.file("environ");
    testutil::write_file(file, std::string("A=1\0SCRIPT_NAME=/x.php\0\0REMOTE_ADDR=10.0.0.1", 45));
    static std::vector<std::string> seen;
    seen.clear();
    EXPECT_EQ(iter_proc_self_environ([](const char *e, int len, void *, const char *) { seen.emplace_back(e, len); },
                                     file.c_str(), nullptr),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "SCRIPT_NAME=/x.php", "REMOTE_ADDR=10.0.0.1"}));
    EXPECT_EQ(iter_proc_self_environ([](const char *, int, void *, const char *) {}, d.file("missing").c_str(), nullptr),
              -1);
}

TEST(RuntimeRequestEnvInternals, SlurpReadsFilesOfAnySize) {
    testutil::scratch_dir d;
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(70000)}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        testutil::write_file(d.file("f"), content);
        char *data = nullptr;
        ASSERT_EQ(slurp_file(d.file("f").c_str(), &data), static_cast<long>(size)) << size;
        EXPECT_EQ(std::string(data, size), content) << size;
        std::free(data);
    }
    char *data = reinterpret_cast<char *>(1);
    EXPECT_EQ(slurp_file(d.file("missing").c_str(), &data), -1);
    EXPECT_EQ(data, nullptr);
}

TEST(RuntimeRequestEnvInternals, QueueRecordOnASmallArea) {
    // The record-level forms work on a caller's area too, and a small area
    // keeps as many entries as its text holds, never writing outside it.
    alignas(8) unsigned char area[128 + 16];
    std::memset(area, 0x5A, sizeof area);
    auto *q = reinterpret_cast<vorq_queue_buffer *>(area);
    _vorq_queue_buffer_init(q, 128, 0);
    for (int i = 0; i < 100; ++i) _vorq_queue_buffer_prepend(q, static_cast<char>('a' + i % 26));
    EXPECT_EQ(q->entries, 39u) << "80 text bytes: 39 entries and the terminator";
    EXPECT_EQ(std::strlen(q->start), 78u);
    EXPECT_EQ(q->start[0], static_cast<char>('a' + 99 % 26)) << "the newest first";
    EXPECT_GE(q->start, reinterpret_cast<char *>(area) + 48);
    for (size_t i = 128; i < sizeof area; ++i) EXPECT_EQ(area[i], 0x5A) << "written past the area at " << i;
}

}  // namespace
