// The pattern database writer of the tests: records are appended after the
// header in a fixed order (function lists, entries, texts, PCRE table,
// scratch list, databases), each Hyperscan database at a multiple of
// PD_DB_ALIGN, deserialized into memory of the same alignment and copied in,
// so that the in-memory form is valid at the same offset of a page-aligned
// mapping.
#include "pd_writer.h"

#include <hs.h>
#include <pcre.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pdw {
namespace {

// The file as it grows. Each append answers the offset at which its bytes begin, and those
// offsets, not pointers, are what records store and later patches use, since growing `b` can move
// it in memory.
struct image {
    std::string b;
    uint64_t append(const void *p, size_t n) {
        const uint64_t at = b.size();
        b.append(static_cast<const char *>(p), n);
        return at;
    }
    uint64_t append_u64(uint64_t v) { return append(&v, 8); }
    // Overwrites eight bytes that were appended earlier. The caller keeps `at` + 8 within the
    // size. It copies bytewise because texts of odd length leave later records at unaligned
    // offsets.
    void put_u64(uint64_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
    // Pads with zero bytes to the next multiple of `a`: size 100 with `a` 64 gives 163 / 64 * 64 =
    // 128, while 128 stays 128.
    void align(size_t a) { b.resize((b.size() + a - 1) / a * a, '\0'); }
    uint64_t text(const std::string &s) { return append(s.c_str(), s.size() + 1); }
    uint64_t mask(const bits &set, uint32_t words) {
        std::vector<uint64_t> m(words, 0);
        for (unsigned bit : set) {
            if (bit >= 64 * words) throw std::runtime_error("bit beyond the match state");
            // With two words, bit 70 lands in word 1 as bit 6.
            m[bit / 64] |= 1ull << (bit % 64);
        }
        return append(m.data(), 8 * m.size());
    }
};

std::string compile_in_memory(const std::vector<hs_pattern> &patterns) {
    std::vector<const char *> exprs;
    std::vector<unsigned> flags, ids;
    for (const hs_pattern &p : patterns) {
        // Borrowed pointers: `patterns` must stay unchanged until the compile returns.
        exprs.push_back(p.expression.c_str());
        flags.push_back(p.flags);
        ids.push_back(p.id);
    }
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                         nullptr, &db, &err) != HS_SUCCESS) {
        // Copied first, because freeing the error releases its message too.
        const std::string msg = err ? err->message : "hs_compile_multi failed";
        hs_free_compile_error(err);
        throw std::runtime_error(msg);
    }
    char *ser = nullptr;
    size_t ser_len = 0, size = 0;
    hs_serialize_database(db, &ser, &ser_len);
    hs_free_database(db);
    // The size of the database in memory, which is not the serialized length; it governs both the
    // allocation and the copy below.
    hs_serialized_database_size(ser, ser_len, &size);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up.
    void *mem = std::aligned_alloc(PD_DB_ALIGN, (size + PD_DB_ALIGN - 1) / PD_DB_ALIGN * PD_DB_ALIGN);
    const hs_error_t rc = hs_deserialize_database_at(ser, ser_len, static_cast<hs_database_t *>(mem));
    std::free(ser);
    if (rc != HS_SUCCESS) {
        std::free(mem);
        throw std::runtime_error("hs_deserialize_database_at failed");
    }
    // Takes the exact size without the rounding. The string itself promises no such alignment;
    // write() restores it by padding before it appends these bytes.
    std::string out(static_cast<const char *>(mem), size);
    std::free(mem);
    return out;
}

// The block pcre_compile makes of `pattern` (options 0, PCRE's own tables),
// PCRE_INFO_SIZE bytes of it: what a PCRE entry holds.
std::string compile_pcre(const std::string &pattern) {
    const char *err = nullptr;
    int err_off = 0;
    pcre *re = pcre_compile(pattern.c_str(), 0, &err, &err_off, nullptr);
    if (re == nullptr) throw std::runtime_error("PCRE pattern does not compile: " + pattern);
    size_t size = 0;
    const int rc = pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    // The block is copied before it is freed, and a failed query yields an empty string so that
    // the throw can wait until after pcre_free.
    std::string out = rc == 0 ? std::string(reinterpret_cast<const char *>(re), size) : std::string();
    pcre_free(re);
    if (rc != 0) throw std::runtime_error("pcre_fullinfo failed");
    return out;
}

}  // namespace

// Works by reserving and patching: the header, the function list and each entry's slots go in
// first as placeholders, then the records they refer to are appended and their offsets written
// back. Slots left unpatched keep PD_NONE, which also ends each list.
layout write(const database &d) {
    layout out;
    image im;
    pd_header h{};
    h.magic = PD_MAGIC;
    h.version = d.version;
    h.signature = d.signature;
    h.words = d.words;
    h.first_pcre_id = d.first_pcre_id;
    // The caller's own PD_SCAN_BITS is dropped; the flag is set only when the bit sets will really
    // be written, so that flag and data agree.
    h.marks = d.marks & ~PD_SCAN_BITS;
    if (d.scan_bits && !d.hs_databases.empty()) h.marks |= PD_SCAN_BITS;
    im.append(&h, sizeof h);
    const uint64_t list_at = im.b.size();
    const size_t listed = d.functions.size() + (d.list_mode_entry && d.mode ? 1 : 0);
    // One slot more than there are entries: three functions plus a listed mode entry take five
    // slots, the last being the terminator.
    for (size_t i = 0; i <= listed; ++i) im.append_u64(PD_NONE);

    // Databases are placed last; entries refer to them, so their offsets are
    // known first: compile everything and plan the tail now.
    std::vector<std::string> dbs;
    for (const auto &p : d.hs_databases) dbs.push_back(compile_in_memory(p));
    // The pointers lead into `d`, which outlives them.
    std::vector<std::pair<uint64_t, const function *>> pending;  // entry offset -> its function

    auto write_function = [&](const function &f) {
        const uint64_t at = im.b.size();
        pd_function_entry e{};
        e.letter = static_cast<uint8_t>(f.letter);
        e.flags = f.flags;
        im.append(&e, sizeof e);
        // Two lists back to back, each with its terminator: two clearings and one detection take
        // five slots, with slots 2 and 4 left at PD_NONE.
        for (size_t i = 0; i < f.clearings.size() + 1 + f.detections.size() + 1; ++i) im.append_u64(PD_NONE);
        pending.push_back({at, &f});
        return at;
    };
    std::vector<uint64_t> fn_offsets;
    if (d.mode) out.mode = write_function(*d.mode);
    if (d.rinit) out.rinit = write_function(*d.rinit);
    for (const function &f : d.functions) fn_offsets.push_back(write_function(f));
    out.functions = fn_offsets;
    // Done after the copy into `out.functions`, which therefore leaves the mode entry out.
    if (d.list_mode_entry && d.mode) fn_offsets.insert(fn_offsets.begin(), out.mode);
    for (size_t i = 0; i < fn_offsets.size(); ++i) im.put_u64(list_at + 8 * i, fn_offsets[i]);

    // Databases have no offsets yet, so these slots are remembered and filled once the databases
    // are placed.
    std::vector<std::pair<uint64_t, int>> db_slots;  // where a database offset goes, which database
    for (auto &[at, f] : pending) {
        const uint64_t name = im.text(f->name);
        out.texts.push_back(name);
        im.put_u64(at + offsetof(pd_function_entry, name), name);
        const int refs[] = {f->buffer_db, f->params_db, f->script_db, f->param0_db, f->param1_db};
        const size_t slots[] = {offsetof(pd_function_entry, buffer_db), offsetof(pd_function_entry, params_db),
                                offsetof(pd_function_entry, script_db), offsetof(pd_function_entry, param0_db),
                                offsetof(pd_function_entry, param1_db)};
        for (int k = 0; k < 5; ++k)
            if (refs[k] != NO_DB) db_slots.push_back({at + slots[k], refs[k]});
        uint64_t slot = at + sizeof(pd_function_entry);
        for (const clearing &c : f->clearings) {
            pd_clearing_entry ce{c.bit, 0};
            const uint64_t rec = im.append(&ce, sizeof ce);
            // No field records where the mask is, so it must directly follow its record; nothing
            // may be appended between the two.
            im.mask(c.mask, d.words);
            out.clearings.push_back(rec);
            im.put_u64(slot, rec);
            slot += 8;
        }
        // Steps over the terminator of the clearings to the first detection slot.
        slot += 8;
        for (const detection &x : f->detections) {
            pd_group g{x.grp.id, x.grp.app_id, x.grp.enabled};
            // Group and description come before the record, which stores their offsets and must be
            // followed by its mask.
            const uint64_t grp = im.append(&g, sizeof g);
            const uint64_t desc = im.text(x.description);
            pd_detection_entry de{x.id, x.action, x.level, x.marks, grp, desc};
            const uint64_t rec = im.append(&de, sizeof de);
            im.mask(x.mask, d.words);
            out.groups.push_back(grp);
            out.texts.push_back(desc);
            out.detections.push_back(rec);
            im.put_u64(slot, rec);
            slot += 8;
        }
    }

    out.initial_state = im.mask(d.initial, d.words);
    std::vector<uint64_t> pcre_offsets;
    for (const pcre_entry &p : d.pcre) {
        pd_pcre_entry e{p.bit, 0, PD_NONE};
        pcre_offsets.push_back(im.append(&e, sizeof e));
        const std::string block = compile_pcre(p.pattern);
        // The compiled block directly follows its entry, as a mask follows its record.
        im.append(block.data(), block.size());
    }
    out.pcre_entries = pcre_offsets;
    // Without PCRE entries the table offset stays 0 in the header.
    if (!d.pcre.empty()) {
        out.pcre_table = im.b.size();
        for (uint64_t o : pcre_offsets) im.append_u64(o);
        im.append_u64(PD_NONE);
    }
    if (!dbs.empty()) {
        out.scratch_list = im.b.size();
        for (size_t i = 0; i <= dbs.size(); ++i) im.append_u64(PD_NONE);
        if ((h.marks & PD_SCAN_BITS) != 0) {
            // The bits each database's ids set, as the matcher maps them.
            const uint64_t slot = im.append_u64(PD_NONE);
            // One row of `words` words per database: with two words, bit 70 of database 1 is bit 6
            // of sets[3].
            std::vector<uint64_t> sets(dbs.size() * d.words, 0);
            for (size_t k = 0; k < d.hs_databases.size(); ++k)
                for (const hs_pattern &p : d.hs_databases[k]) {
                    // Stays at this value for an id that names no PCRE entry; the range test below
                    // then drops it without an error.
                    uint64_t bit = UINT64_MAX;
                    if (p.id < d.first_pcre_id)
                        bit = p.id;
                    else if (p.id - d.first_pcre_id < d.pcre.size())
                        bit = d.pcre[p.id - d.first_pcre_id].bit;
                    if (bit < 64ull * d.words) sets[k * d.words + bit / 64] |= 1ull << (bit % 64);
                }
            // The append finishes before put_u64 takes an address in the image, so growth cannot
            // leave it stale.
            im.put_u64(slot, im.append(sets.data(), 8 * sets.size()));
        }
    }
    std::vector<uint64_t> db_offsets;
    for (size_t i = 0; i < dbs.size(); ++i) {
        im.align(PD_DB_ALIGN);
        db_offsets.push_back(im.append(dbs[i].data(), dbs[i].size()));
        out.hs_databases.push_back({db_offsets.back(), dbs[i].size()});
        im.put_u64(out.scratch_list + 8 * i, db_offsets.back());
    }
    // Here and below, at() throws std::out_of_range for an index that names no database.
    for (auto &[slot, index] : db_slots) im.put_u64(slot, db_offsets.at(static_cast<size_t>(index)));

    h.initial_state = out.initial_state;
    h.pcre_table = out.pcre_table;
    h.scratch_list = out.scratch_list;
    h.exclude_db = d.exclude_db == NO_DB ? PD_NONE : db_offsets.at(static_cast<size_t>(d.exclude_db));
    h.domain_db = d.domain_db == NO_DB ? PD_NONE : db_offsets.at(static_cast<size_t>(d.domain_db));
    h.rce_db = PD_NONE;
    if (!d.rce_dbs.empty()) {
        h.rce_db = im.b.size();
        // This list can only follow the databases, whose offsets it holds.
        for (int k : d.rce_dbs) im.append_u64(db_offsets.at(static_cast<size_t>(k)));
        im.append_u64(PD_NONE);
    }
    h.rinit_entry = out.rinit;
    h.mode_entry = out.mode;
    // The header appended at the start only held the place; fields set since then reach the file
    // through this copy.
    std::memcpy(&im.b[0], &h, sizeof h);
    out.bytes = std::move(im.b);
    return out;
}

void publish(const std::string &path, const std::string &bytes) {
    // Beside the target, so the rename stays within one file system and replaces the name in one
    // step.
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + tmp);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and it can itself report a failed flush. The rename is
    // reached only when both succeeded, so otherwise the file at `path` stays as it was.
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot publish " + path);
}

}  // namespace pdw
