// The host's side of the library's black-box tests: fixture packages built
// by the real make-storage, scratch installations, and one call through the
// public header.
#include "harness.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <sstream>

namespace rt {

// Writes rule packages as YAML text, compiles them with make-storage and runs calls through the
// library's public functions. An installation receives the built files under its base directory,
// and check_queue then tests a call against whatever is loaded. The loaded rules, the parameter
// table and the current script are held by the library, not by these objects, so every check
// refills the last two. The redirect functions patch one pointer in a copy of a built file.
const char *const PREFFIX =
    "preffix:\n"
    "  - e: [system, exec, shell_exec, passthru]\n"
    "  - i: [include, include_once, require]\n"
    "  - f: [fopen, file_get_contents, file_put_contents, fwrite, symlink]\n"
    "  - u: [fsockopen, pfsockopen, stream_socket_client, socket_connect, curl_exec]\n"
    "  - m: [mail]\n"
    "  - v: [eval, assert]\n";

// The group written when groups is empty has id 1, which is also the default group of rule().
std::string yaml(const std::string &rules, const std::string &groups, const std::string &sections) {
    std::string y = PREFFIX;
    y += sections;
    y += "rules_group:\n";
    y += groups.empty() ? group(1, true) : groups;
    y += "rules:\n";
    y += rules;
    return y;
}

// Each non-empty line of fields gets the same indent as id and so becomes another key of this
// rule. The detection is put in single quotes, so a quote inside it must already be doubled, as
// YAML requires.
std::string rule(int id, const std::string &detection, const std::string &fields, int group_id) {
    std::ostringstream s;
    s << "  - rule:\n"
      << "      id: " << id << "\n"
      << "      description: rule " << id << "\n"
      << "      detection: '" << detection << "'\n"
      << "      group_id: " << group_id << "\n";
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) s << "      " << line << "\n";
    return s.str();
}

std::string group(int id, bool enabled, unsigned app_name_id) {
    std::ostringstream s;
    s << "  - group:\n"
      << "      group_id: " << id << "\n"
      << "      group_name: group " << id << "\n"
      << "      app_name_id: " << app_name_id << "\n"
      << "      enabled: " << (enabled ? "yes" : "no") << "\n";
    return s.str();
}

package::package(const std::string &rules_yaml, const std::map<std::string, std::string> &lists) {
    testutil::write_file(dir_.file("rules.yaml"), rules_yaml);
    for (const auto &[name, content] : lists) testutil::write_file(dir_.file(name), content);
    // All input files are written by now. A failed build is recorded and construction goes on,
    // since gtest's ASSERT macros can't be used in a constructor.
    const testutil::run_result r = testutil::run_make_storage({"mkbin"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    storage_ = dir_.file(".rules");
}

void package::make_image(const std::string &image) const {
    const testutil::run_result r = testutil::run_make_storage({"mkdump", storage_, image}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

installation::installation() {
    testutil::write_file(dir_.file(".vorq-lock"), "");
    // copy_file does not create parent directories, so installing at location A depends on this
    // one.
    std::filesystem::create_directories(dir_.file("sigs/PA_RULES_VERSION"));
    std::filesystem::create_directories(dir_.file("applications"));
    EXPECT_EQ(vorq_set_base_dir(dir_.path().c_str()), 0);
    // Per-request state of the host starts fresh, as in a new request.
    vorq_reset_logger_rce();
    vorq_free_func_params_new();
    vorq_set_cur_php_fname(nullptr, nullptr, 1);
}

// The body runs before dir_ is destroyed, so the rules are released first.
installation::~installation() { vorq_free_global_copy(); }

namespace {
std::string location_dir(char location) { return location == 'A' ? "sigs/PA_RULES_VERSION/" : ""; }
}  // namespace

std::string installation::install(const package &p, char location, long mtime) const {
    const std::string to = path(location_dir(location) + ".rules");
    std::filesystem::copy_file(p.storage(), to, std::filesystem::copy_options::overwrite_existing);
    if (mtime != 0) set_mtime(to, mtime);
    return to;
}

// The image is made from the package's own storage, so install need not have run.
std::string installation::install_image(const package &p, char location, long mtime) const {
    const std::string to = path(location_dir(location) + ".rulesdump");
    p.make_image(to);
    if (mtime != 0) set_mtime(to, mtime);
    return to;
}

void installation::remove_lock() const { std::filesystem::remove(path(".vorq-lock")); }

void set_mtime(const std::string &path, long seconds) {
    struct utimbuf t;
    t.actime = seconds;
    t.modtime = seconds;
    EXPECT_EQ(utime(path.c_str(), &t), 0) << path;
}

// inst is declared before pkg, so the base directory is set before the package is built, and the
// rules are freed after the package is gone.
loaded::loaded(const std::string &rules_yaml, const std::map<std::string, std::string> &lists, const char *app_name)
    : pkg(rules_yaml, lists) {
    vorq_copy_options o{pkg.storage().c_str(), app_name};
    rc = vorq_make_global_copy(&o);
    EXPECT_EQ(rc, 0);
}

// Works on a copy, since the chain changes the queue in place and c is const.
vorq_check_result check(const call &c, int log_all, int32_t min_level, int32_t group_id) {
    std::string buf = c.buffer;
    return check_queue(c, buf, log_all, min_level, group_id);
}

vorq_check_result check_queue(const call &c, std::string &queue, int log_all, int32_t min_level, int32_t group_id) {
    vorq_free_func_params_new();
    for (const std::string &p : c.params) vorq_add_func_param_new(p.c_str(), static_cast<int>(p.size()));
    if (c.script.empty())
        vorq_set_cur_php_fname(nullptr, nullptr, 1);
    else
        vorq_set_cur_php_fname(c.script.c_str(), nullptr, 0);
    vorq_check_result r;
    std::memset(&r, 0xA5, sizeof r);  // the chain must set every field
    vorq_check_chain(nullptr, &r, log_all, c.func.c_str(), queue.data(), static_cast<int>(queue.size()), min_level,
                     group_id);
    return r;
}

std::string describe(const vorq_check_result &r) {
    std::ostringstream s;
    s << "has_result " << r.has_result << ", rule " << r.rule_id << ", recognizer " << r.recognizer << " ("
      << (r.recognizer_name ? r.recognizer_name : "null") << "), block " << r.block_mode << ", reserved "
      << r.reserved;
    return s.str();
}

namespace {

// memcpy is used because offsets such as 1 and 13 are unaligned. The caller must keep at + 8
// within the string.
uint64_t get_u64(const std::string &s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}
void put_u64(std::string &s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }

// Where the relocation of the root's slot at `slot_in_root` is in a storage
// file: the file offset of its target field (0 when not found).
size_t root_slot_target(const std::string &f, uint64_t slot_in_root) {
    constexpr size_t header = 21;
    const uint64_t count = get_u64(f, 13);
    // Gives the target field of the first entry with this slot: for entry 2 that is 21 + 32 + 8 =
    // 61. The smallest hit is 29, so 0 can't be mistaken for one.
    auto target_of = [&](uint64_t slot) -> size_t {
        for (uint64_t i = 0; i < count; ++i)
            if (get_u64(f, header + 16 * i) == slot) return header + 16 * i + 8;
        return 0;
    };
    // Targets are offsets in the area, as slots are, so each target read leads to the next slot.
    // If slot 24 points to 64 and slot 64 to 200, a slot_in_root of 16 looks up slot 216.
    const size_t table = target_of(24);  // the control header's pointer table
    if (table == 0) return 0;
    const size_t root = target_of(get_u64(f, table));  // slot 0 of the table
    if (root == 0) return 0;
    return target_of(get_u64(f, root) + slot_in_root);
}

}  // namespace

// With an area of 4096 bytes and back 8, the new target is 4088. A back from 1 to the area size
// keeps it inside the area.
std::string redirect_root_slot(const std::string &file, uint64_t slot_in_root, uint64_t back) {
    std::string f = file;
    const size_t at = root_slot_target(f, slot_in_root);
    EXPECT_NE(at, 0u);
    if (at != 0) put_u64(f, at, get_u64(f, 1) - back);
    return f;
}

// The image has addresses already filled in, so the slot is looked up in storage, which must have
// the same area layout.
std::string redirect_image_slot(const std::string &image, const std::string &storage, uint64_t slot_in_root,
                                uint64_t back) {
    std::string img = image;
    const size_t at = root_slot_target(storage, slot_in_root);
    EXPECT_NE(at, 0u);
    if (at == 0) return img;
    const uint64_t slot = get_u64(storage, at - 8);
    const uint64_t area = get_u64(img, 8) + 32;
    // With base 0x10000 and area size 0x1000 the area starts at 0x10020, and back 8 writes
    // 0x11018.
    put_u64(img, 32 + slot, area + get_u64(img, 24) - back);
    return img;
}

}  // namespace rt
