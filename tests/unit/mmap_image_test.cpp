// Mmap dump image and its commands: making an image from a storage file,
// reading it back at the recorded address, refusing every damaged header,
// and the mkdump / qtest / test output and results.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "dump_commands.h"
#include "dumper.h"
#include "mmap_image.h"
#include "test_util.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// A small storage: a root record (slot 0) pointing to a text, to a second
// record that points back, and to the area itself, plus a number.
struct built {
    std::vector<unsigned char> mem;
    built() : mem(4096, 0) {
        brp_area *a = mem.data();
        EXPECT_EQ(brp_malloc_init2(a, mem.size()), 0);
        unsigned char *root = static_cast<unsigned char *>(brp_calloc(a, 1, 32));
        brp_make_pointers_table(a, 1);
        brp_set_pointer_to_number(a, 0, root);
        char *text = brp_strdup(a, "mapped text");
        unsigned char *other = static_cast<unsigned char *>(brp_calloc(a, 1, 16));
        brp_store_ptr(root + 0, text);
        brp_store_ptr(root + 8, other);
        brp_store_ptr(root + 16, a);
        brp_store_u64(root + 24, 0x0102030405060708ull);
        brp_store_ptr(other, root);
    }
};

constexpr uint64_t AREA_SIZE = 4096;

struct MmapImageFile : testing::Test {
    scratch_dir dir;
    std::string bin = dir.file("s.rules");
    std::string img = dir.file("s.dump");
    void SetUp() override {
        built a, b;
        ASSERT_EQ(brp_dump_area(a.mem.data(), b.mem.data(), bin.c_str(), dump_key), 0);
        ASSERT_EQ(brp_create_mmap_dump(bin.c_str(), img.c_str()), 0);
    }
    uint64_t field(const std::string &f, size_t off) const {
        uint64_t v;
        std::memcpy(&v, f.data() + off, 8);
        return v;
    }
    // Makes the image again and maps it at once. An image is only usable
    // where it was made; in a process that maps and unmaps memory (the
    // sanitizer runtimes do) the freed range can be taken by the time a
    // later step maps it, so a refusal for that reason makes a new image.
    void *map_fresh(area_free_cb *release) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (brp_create_mmap_dump(bin.c_str(), img.c_str()) != 0) return nullptr;
            void *area = nullptr;
            image_status s = brp_map_image(img.c_str(), &area);
            if (s == image_status::ok) {
                *release = mmapdumpfile_free;
                return area;
            }
            if (s != image_status::moved) return nullptr;
        }
        return nullptr;
    }
    // Lines of this process's memory map that name the image file.
    int mappings_of(const std::string &path) const {
        std::string maps = read_file("/proc/self/maps");
        int n = 0;
        for (size_t p = maps.find(path); p != std::string::npos; p = maps.find(path, p + 1)) ++n;
        return n;
    }
};

// True when no page of [p, p + len) is mapped in this process.
bool range_unmapped(uintptr_t p, size_t len) {
    long page = sysconf(_SC_PAGESIZE);
    for (uintptr_t q = p & ~uintptr_t(page - 1); q < p + len; q += page) {
        unsigned char v;
        if (mincore(reinterpret_cast<void *>(q), page, &v) == 0 || errno != ENOMEM) return false;
    }
    return true;
}

void expect_storage_at(unsigned char *area) {
    unsigned char *root = static_cast<unsigned char *>(brp_get_pointer_with_number(area, 0));
    ASSERT_NE(root, nullptr);
    ASSERT_GT(root, area);
    ASSERT_LT(root, area + AREA_SIZE);
    EXPECT_STREQ(static_cast<char *>(brp_load_ptr(root)), "mapped text");
    unsigned char *other = static_cast<unsigned char *>(brp_load_ptr(root + 8));
    EXPECT_EQ(brp_load_ptr(other), root);
    EXPECT_EQ(brp_load_ptr(root + 16), area);
    EXPECT_EQ(brp_load_u64(root + 24), 0x0102030405060708ull);
}

TEST_F(MmapImageFile, RoundTripAtRecordedAddress) {
    area_free_cb release = nullptr;
    void *area = map_fresh(&release);
    ASSERT_NE(area, nullptr);
    std::string f = read_file(img);
    ASSERT_EQ(f.size(), 32 + AREA_SIZE);
    uint32_t magic;
    std::memcpy(&magic, f.data(), 4);
    EXPECT_EQ(magic, 28u);
    EXPECT_EQ(field(f, 4) & 0xffffffffu, 0u);  // reserved, zero in a new file
    uint64_t at = field(f, 8);
    EXPECT_NE(at, 0u);
    EXPECT_EQ(at % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(field(f, 16), 32u);
    EXPECT_EQ(field(f, 24), AREA_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area), at + 32);
    EXPECT_EQ(release, &mmapdumpfile_free);
    EXPECT_EQ(mappings_of(img), 0) << "the bytes are read into anonymous memory, never mapped from the file";
    expect_storage_at(static_cast<unsigned char *>(area));
    release(area);
    EXPECT_TRUE(range_unmapped(at, 32 + AREA_SIZE));
    EXPECT_EQ(mappings_of(img), 0);
}

TEST_F(MmapImageFile, DamagedHeadersAreRefused) {
    const std::string good = read_file(img);
    auto with = [&](size_t off, uint64_t v, size_t width) {
        std::string f = good;
        std::memcpy(f.data() + off, &v, width);
        return f;
    };
    struct row {
        const char *what;
        std::string bytes;
        image_status expected;
    };
    const row rows[] = {
        {"empty file", "", image_status::short_header},
        {"31 bytes", good.substr(0, 31), image_status::short_header},
        {"header only", good.substr(0, 32), image_status::truncated},
        {"one byte short", good.substr(0, good.size() - 1), image_status::truncated},
        {"magic 29", with(0, 29, 4), image_status::not_ours},
        {"magic in wrong byte", with(0, 28u << 8, 4), image_status::not_ours},
        {"mmap_ptr 0", with(8, 0, 8), image_status::bad_header},
        {"data_offset 0", with(16, 0, 8), image_status::bad_header},
        {"data_offset 40", with(16, 40, 8), image_status::bad_header},
        {"data_size one more", with(24, AREA_SIZE + 1, 8), image_status::truncated},
        {"data_size huge", with(24, ~uint64_t(0) - 16, 8), image_status::truncated},
        {"data_size below a control header", with(24, 8, 8), image_status::bad_header},
        {"data_size one less than the area", with(24, AREA_SIZE - 1, 8), image_status::bad_area},
        {"area mark damaged", with(32 + 4, 0, 4), image_status::bad_area},
    };
    const uint64_t at = field(good, 8);
    for (const row &r : rows) {
        write_file(img, r.bytes);
        void *area = reinterpret_cast<void *>(1);
        EXPECT_EQ(brp_map_image(img.c_str(), &area), r.expected) << r.what;
        EXPECT_EQ(area, nullptr) << r.what;
        area_free_cb release = nullptr;
        EXPECT_EQ(brp_restore_mmap_dump(img.c_str(), &release), nullptr) << r.what;
        EXPECT_EQ(release, nullptr) << r.what;
        EXPECT_TRUE(range_unmapped(at, good.size())) << r.what;
        EXPECT_EQ(mappings_of(img), 0) << r.what;
    }
    area_free_cb release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(dir.file("missing").c_str(), &release), nullptr);
}

TEST_F(MmapImageFile, RangeInUseIsRefusedAndNothingStaysMapped) {
    // A mapping of our own stands where the image says it was made.
    const size_t len = 32 + AREA_SIZE;
    unsigned char *taken =
        static_cast<unsigned char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(taken, MAP_FAILED);
    std::memset(taken, 0x3c, len);
    std::string f = read_file(img);
    uint64_t at = reinterpret_cast<uintptr_t>(taken);
    std::memcpy(f.data() + 8, &at, 8);
    write_file(img, f);

    void *area = reinterpret_cast<void *>(1);
    EXPECT_EQ(brp_map_image(img.c_str(), &area), image_status::moved);
    EXPECT_EQ(area, nullptr);
    area_free_cb release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(img.c_str(), &release), nullptr);
    EXPECT_EQ(release, nullptr);
    EXPECT_EQ(mappings_of(img), 0);
    // Our mapping was neither replaced nor changed.
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(taken[i], 0x3c) << i;
    munmap(taken, len);
}

TEST_F(MmapImageFile, FromDamagedStorageFails) {
    std::string s = read_file(bin);
    std::string flipped = s;
    flipped[flipped.size() - 100] ^= 1;  // inside the scrambled area: checksum fails
    const std::string rows[] = {flipped, s.substr(0, s.size() - 1), "not a storage file", ""};
    std::string out = dir.file("bad.dump");
    for (const std::string &bytes : rows) {
        write_file(bin, bytes);
        EXPECT_EQ(brp_create_mmap_dump(bin.c_str(), out.c_str()), -1) << bytes.size();
        EXPECT_EQ(mappings_of(out), 0);
    }
    EXPECT_EQ(brp_create_mmap_dump(dir.file("missing").c_str(), out.c_str()), -1);
}

TEST_F(MmapImageFile, OverLongerFileHasExactLength) {
    std::string junk(3 * AREA_SIZE + 17, '\xA5');
    write_file(img, junk);
    ASSERT_EQ(brp_create_mmap_dump(bin.c_str(), img.c_str()), 0);
    std::string f = read_file(img);
    ASSERT_EQ(f.size(), 32 + AREA_SIZE);
    EXPECT_EQ(field(f, 24), AREA_SIZE);
    // The image is a fresh file, not the old one rewritten: nothing of it
    // remains, the reserved word included.
    EXPECT_EQ(f.substr(4, 4), std::string(4, '\0'));
    void *area = nullptr;
    image_status st = brp_map_image(img.c_str(), &area);
    if (st == image_status::ok) {
        expect_storage_at(static_cast<unsigned char *>(area));
        mmapdumpfile_free(area);
    } else {
        EXPECT_EQ(st, image_status::moved);  // the address was taken meanwhile
    }
}

TEST_F(MmapImageFile, ChangesStayInTheProcess) {
    area_free_cb release = nullptr;
    unsigned char *area = static_cast<unsigned char *>(map_fresh(&release));
    ASSERT_NE(area, nullptr);
    const std::string before = read_file(img);
    unsigned char *root = static_cast<unsigned char *>(brp_get_pointer_with_number(area, 0));
    ASSERT_NE(root, nullptr);
    brp_store_u64(root + 24, 0xdeadbeefull);
    std::memset(area + AREA_SIZE - 64, 0x77, 64);
    EXPECT_EQ(read_file(img), before);
    release(area);
    // Mapped again at once (nothing in between can take the range): the
    // stored values are the made ones.
    area = static_cast<unsigned char *>(brp_restore_mmap_dump(img.c_str(), &release));
    ASSERT_NE(area, nullptr);
    expect_storage_at(area);
    release(area);
    EXPECT_EQ(read_file(img), before);
}

TEST_F(MmapImageFile, FileCutOrRewrittenInPlaceLeavesTheAreaAlone) {
    area_free_cb release = nullptr;
    unsigned char *area = static_cast<unsigned char *>(map_fresh(&release));
    ASSERT_NE(area, nullptr);
    const std::string before = read_file(img);
    // Cut in place (a mapping of the file would fault on every page past
    // the new end), then rewritten in place with other bytes of the same size.
    ASSERT_EQ(truncate(img.c_str(), 0), 0);
    expect_storage_at(area);
    FILE *f = std::fopen(img.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string other(before.size(), '\x5a');
    ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), f), other.size());
    ASSERT_EQ(std::fclose(f), 0);
    expect_storage_at(area);
    release(area);
}

TEST(MmapImageCallback, MapsHeaderAndZeroedArea) {
    scratch_dir dir;
    std::string path = dir.file("cb.dump");
    write_file(path, std::string(100, 'x'));
    unsigned char *area = static_cast<unsigned char *>(mmapdumpfile_calloc(1000, const_cast<char *>(path.c_str())));
    ASSERT_NE(area, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(area[i], 0) << i;
    EXPECT_EQ(brp_load_u64(area - 24), reinterpret_cast<uintptr_t>(area - 32));
    area[0] = 9;  // shared: reaches the file
    mmapdumpfile_free(area);
    std::string f = read_file(path);
    ASSERT_EQ(f.size(), 1032u);
    EXPECT_EQ(f[32], 9);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mmapdumpfile_calloc(10, const_cast<char *>(dir.file("no/such/dir").c_str())), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("open(dumpfile, O_CREAT | O_RDWR, 0644): ", 0), 0u);
}

// ---- the commands ----

struct captured {
    int result;
    std::string out, err;
};

template <class F>
captured capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = f();
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {r, out, err};
}

// The commands take storages the compiler writes: a real one.
const std::string &package_storage() {
    static const std::string path = testutil::fixture("storage/empty-package.rules");
    return path;
}

TEST_F(MmapImageFile, CommandMkdumpReplacesOnlyWhenMade) {
    std::string dump = dir.file("rules.dump");
    const std::string real = package_storage();
    // qtest right after mkdump, while the image's address is still free.
    captured c = capture([&] { return mk_mmap_dumpfile(real.c_str(), dump.c_str()) * 10 + test_mmap_dumpfile(dump.c_str(), 1); });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "Create " + dump + " [" + dump + ".tmp] file... done\nquick test mmap " + dump + " file... success\n");
    EXPECT_EQ(c.err, "");
    EXPECT_FALSE(file_exists(dump + ".tmp"));
    const std::string made = read_file(dump);
    EXPECT_EQ(made.size(), 32 + field(read_file(real), 1));

    // A storage whose root is not what a ".rules" holds (here the small test
    // storage) has pointers the readers would follow out of it: refused.
    c = capture([&] { return mk_mmap_dumpfile(bin.c_str(), dump.c_str()); });
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "Create " + dump + " [" + dump + ".tmp] file... fail\n");
    EXPECT_EQ(c.err, "[0324] " + bin + " has pointers outside its area (a damaged relocation list)\n");
    EXPECT_EQ(read_file(dump), made);

    std::string bad = dir.file("bad.rules");
    write_file(bad, "garbage");
    c = capture([&] { return mk_mmap_dumpfile(bad.c_str(), dump.c_str()); });
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "Create " + dump + " [" + dump + ".tmp] file... fail\n");
    EXPECT_EQ(read_file(dump), made);

    c = capture([&] { return test_mmap_dumpfile(bad.c_str(), 1); });
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "quick test mmap " + bad + " file... fail\n");
    c = capture([&] { return test_mmap_dumpfile(bad.c_str(), 0); });
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "integrity test mmap " + bad + " file... fail\n");
}

TEST_F(MmapImageFile, CommandRenameFailure) {
    // A non-empty directory cannot be replaced by a file.
    std::string dump = dir.file("taken");
    ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
    write_file(dump + "/keep", "x");
    captured c = capture([&] { return mk_mmap_dumpfile(package_storage().c_str(), dump.c_str()); });
    EXPECT_NE(c.result, 0);
    EXPECT_EQ(c.out, "Create " + dump + " [" + dump + ".tmp] file... ");
    EXPECT_EQ(c.err.rfind("rename(tmpfile, dumpfile): ", 0), 0u) << c.err;
    EXPECT_EQ(read_file(dump + "/keep"), "x");
}

TEST(MmapImageCommand, OverlongDumpNameIsRefusedBeforeWriting) {
    scratch_dir dir;
    const std::string base = dir.path() + "/";
    for (size_t len : {size_t(4091), size_t(4092), size_t(5000)}) {
        std::string name = base + std::string(len - base.size(), 'n');
        captured c = capture([&] { return mk_mmap_dumpfile("/nonexistent.rules", name.c_str()); });
        if (len == 4091) {
            // Fits: the command runs and fails on the missing storage file.
            EXPECT_EQ(c.out, "Create " + name + " [" + name + ".tmp] file... fail\n");
        } else {
            EXPECT_EQ(c.out, "");
            EXPECT_EQ(c.err, "[0320] Dump file name is too long: " + std::to_string(len) + " bytes, at most 4091\n");
        }
        EXPECT_EQ(c.result, 1);
    }
}

TEST(MmapImageCommandDeathTest, IntegrityTestWithoutSourcesEndsWith255) {
    scratch_dir dir;
    const std::string bin = testutil::fixture("storage/empty-package.rules");
    const std::string dump = dir.file("empty.dump");
    // The image is made in the process that maps it, so its address is free.
    EXPECT_EXIT(
        {
            if (chdir(dir.path().c_str()) != 0) _exit(3);
            if (brp_create_mmap_dump(bin.c_str(), dump.c_str()) != 0) _exit(4);
            test_mmap_dumpfile(dump.c_str(), 0);
            _exit(0);
        },
        testing::ExitedWithCode(255), "\\[0[0-9]{3}\\]");
    // The quick test reads no source and passes in the same directory.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    captured c = capture([&] { return brp_create_mmap_dump(bin.c_str(), dump.c_str()) * 10 + test_mmap_dumpfile(dump.c_str(), 1); });
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "quick test mmap " + dump + " file... success\n");
}

}  // namespace
