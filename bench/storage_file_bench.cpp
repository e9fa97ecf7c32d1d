// Storage-file cost against plain file I/O of the same bytes, in one run:
// restore (read, unscramble, checksum, relocate) versus a plain read into
// fresh memory, and dump (slot scan, checksum, scramble, write) versus a
// plain write; the restore also from the file's bytes already in memory (its
// own work without the read). Reports medians and their ratios; the restores
// and the read run interleaved.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brp_alloc.h"
#include "brp_map.h"
#include "dumper.h"
#include "storage_file.h"

namespace {

constexpr uint64_t AREA = 20u * 1024 * 1024;

// Fills an area the way a compiled storage looks: map nodes with string keys
// and values, linked records, texts.
void build(unsigned char *mem) {
    std::memset(mem, 0, AREA);  // a fresh area, not one that keeps its mark
    brp_malloc_init2(mem, AREA);
    void *root = brp_calloc(mem, 1, 2392);
    brp_make_pointers_table(mem, 1);
    brp_set_pointer_to_number(mem, 0, root);
    typed_map *m = static_cast<typed_map *>(root);
    char key[64];
    void *prev = nullptr;
    for (int i = 0;; ++i) {
        snprintf(key, sizeof key, "/var/www/site%d/wp-content/plugin-%d.php", i % 977, i);
        uint32_t one = 1;
        if (brp_map_set_(&m->map, key, &one, 4, mem) != 0) break;
        void *rec = brp_calloc(mem, 1, 56);
        if (rec == nullptr) break;
        brp_store_ptr(rec, brp_strdup(mem, key));
        brp_store_ptr(static_cast<unsigned char *>(rec) + 48, prev);
        prev = rec;
    }
}

double median_ms(const std::function<void()> &setup, const std::function<void()> &timed, int runs = 7) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        setup();
        auto a = std::chrono::steady_clock::now();
        timed();
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string file = dir + "/storage-bench.rules", plain = dir + "/storage-bench.plain";

    std::vector<unsigned char> a(AREA), b(AREA), scratch(AREA);
    build(a.data());
    build(b.data());

    // Dump versus plain write. The dump leaves its area undefined, so each
    // run builds the area afresh (not timed).
    double dump = median_ms([&] { build(scratch.data()); },
                            [&] { brp_dump_area(scratch.data(), b.data(), file.c_str(), dump_key); });
    double write = median_ms([] {}, [&] {
        FILE *f = fopen(plain.c_str(), "wb");
        fwrite(a.data(), 1, AREA, f);
        fclose(f);
    });

    // Restore, the restore from the file's bytes in memory and the plain read
    // into fresh memory run interleaved, one of each per round, so that load
    // on the machine slows all three alike; each is freed before the next
    // round (not timed).
    std::vector<unsigned char> file_bytes;
    {
        FILE *f = fopen(file.c_str(), "rb");
        if (f == nullptr) return 1;
        unsigned char chunk[1 << 16];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) file_bytes.insert(file_bytes.end(), chunk, chunk + got);
        fclose(f);
    }
    auto timed_ms = [](const std::function<void()> &f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    constexpr int ROUNDS = 15;
    std::vector<double> restores, streams, reads, ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        void *restored = nullptr;
        restores.push_back(timed_ms([&] { restored = brp_restore_dump(file.c_str(), dump_key); }));
        if (restored == nullptr) {
            fprintf(stderr, "restore failed: %s\n", file.c_str());
            return 1;
        }
        free(restored);
        restored = nullptr;
        streams.push_back(timed_ms([&] {
            if (brp_restore_bytes(file_bytes.data(), file_bytes.size(), dump_key, stateless_calloc, nullptr, free,
                                  &restored) != restore_status::ok)
                abort();
        }));
        free(restored);
        void *block = nullptr;
        reads.push_back(timed_ms([&] {
            FILE *f = fopen(plain.c_str(), "rb");
            block = calloc(1, AREA);
            size_t got = fread(block, 1, AREA, f);
            fclose(f);
            if (got != AREA) abort();
        }));
        free(block);
        ratios.push_back(restores.back() / reads.back());
    }
    const double restore = median(restores), stream = median(streams), read = median(reads);

    printf("area: %llu bytes\n", static_cast<unsigned long long>(AREA));
    printf("restore %.2f ms, plain read  %.2f ms, ratio %.2f (target <= 2; median of the rounds' ratios %.2f)\n",
           restore, read, restore / read, median(ratios));
    printf("restore from the bytes in memory %.2f ms, ratio %.2f\n", stream, stream / read);
    printf("dump    %.2f ms, plain write %.2f ms, ratio %.2f (target <= 8)\n", dump, write, dump / write);
    if (getenv("KEEP")) return 0;
    unlink(file.c_str());
    unlink(plain.c_str());
    return 0;
}
