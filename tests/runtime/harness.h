// The black-box tests of libvorq play the host: they build rule packages
// with the real make-storage, install them under a scratch base directory,
// load them through the public header only, set the script, fill the
// parameter table, build the queue buffer and call the chains.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_util.h"
#include "vorq.h"

namespace rt {

// The watched functions of every fixture package, by queue letter.
extern const char *const PREFFIX;

// "rules.yaml" made of PREFFIX, `sections` (danger, writeloggers, fp_rules, ...),
// a "rules_group" section with `groups` and a "rules" section with `rules`.
// When `groups` is empty, one enabled group with id 1 is written.
std::string yaml(const std::string &rules, const std::string &groups = "", const std::string &sections = "");

// One rule entry of the "rules" section; `fields` are extra "key: value" lines.
std::string rule(int id, const std::string &detection, const std::string &fields = "", int group = 1);
// One group entry of the "rules_group" section.
std::string group(int id, bool enabled, unsigned app_name_id = 0);

// A package directory built with "make-storage mkbin": the ".rules" it made.
class package {
public:
    explicit package(const std::string &rules_yaml, const std::map<std::string, std::string> &lists = {});
    const std::string &storage() const { return storage_; }
    const std::string &dir() const { return dir_.path(); }
    // "make-storage mkdump" of the storage into `image`.
    void make_image(const std::string &image) const;

private:
    testutil::scratch_dir dir_;
    std::string storage_;
};

// A scratch base directory set with vorq_set_base_dir, with its lock file.
// Its destructor releases whatever is loaded.
class installation {
public:
    installation();
    ~installation();
    const std::string &base() const { return dir_.path(); }
    std::string path(const std::string &relative) const { return dir_.file(relative); }
    // Copies the storage to ".rules" (location B) or
    // "sigs/PA_RULES_VERSION/.rules" (location A), with mtime `mtime` when nonzero.
    std::string install(const package &p, char location = 'B', long mtime = 0) const;
    // Makes the location's ".rulesdump" from its installed storage.
    std::string install_image(const package &p, char location = 'B', long mtime = 0) const;
    void remove_lock() const;

private:
    testutil::scratch_dir dir_;
};

// Sets a file's modification time (whole seconds).
void set_mtime(const std::string &path, long seconds);

// Loads `p` through rules_path (no search) into a fresh installation.
struct loaded {
    explicit loaded(const std::string &rules_yaml, const std::map<std::string, std::string> &lists = {},
                    const char *app_name = nullptr);
    installation inst;
    package pkg;
    int rc;
};

// One watched call as the host sees it.
struct call {
    std::string func;                 // PHP function name
    std::string buffer;               // queue buffer, newest letter first ("e|i|")
    std::vector<std::string> params;  // at most 10
    std::string script;               // current script; "" leaves it unset
};

// Fills the parameter table and the current script, runs vorq_check_chain.
vorq_check_result check(const call &c, int log_all = 0, int32_t min_level = 0, int32_t group = 0);
// The same on the caller's queue (c.buffer is not used), as the host runs it:
// the chain's upper-casing of the newest letter stays in `queue`.
vorq_check_result check_queue(const call &c, std::string &queue, int log_all = 0, int32_t min_level = 0,
                              int32_t group = 0);

// "rule 1001 (Common recognizer, block 1)" for assertion messages.
std::string describe(const vorq_check_result &r);

// ---- damaged files ----------------------------------------------------------

// A storage file with the relocation of its root's pointer slot at
// `slot_in_root` sent to `area_size - back` (still inside the area, so the
// restore and its checksum accept it: the checksum covers the area, not the
// relocations); the run time's pointer check must refuse it.
std::string redirect_root_slot(const std::string &file, uint64_t slot_in_root, uint64_t back);
// An image (which has no checksum) made from `storage`, with the same
// pointer of its area sent to `area_size - back` of the memory it is made for.
std::string redirect_image_slot(const std::string &image, const std::string &storage, uint64_t slot_in_root,
                                uint64_t back);

}  // namespace rt
