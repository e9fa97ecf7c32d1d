// Signed installed files through the public header: with "trusted-key.pem"
// in the base directory a storage, an image, a pattern database, a
// per-script rule file and the whitelist are used only when NAME.sig
// verifies over their bytes; a missing signature, a signature of other
// bytes, a flipped bit and a signature by another key are each refused with
// their reason, and the load goes on as for a damaged file. A key file that
// is there but unusable refuses everything; without one nothing changes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "harness.h"
#include "pd_writer.h"
#include "whitelist_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr char RULES_DIR[] = "phpzelta.compiled.rules/";
constexpr char SCRIPT[] = "/var/www/a.php";

// An Ed25519 key pair made for the test, signing as the publisher does.
class key_pair {
public:
    key_pair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) { EXPECT_NE(key_, nullptr); }
    ~key_pair() { EVP_PKEY_free(key_); }
    key_pair(const key_pair &) = delete;
    key_pair &operator=(const key_pair &) = delete;

    // The raw 64-byte signature of `bytes`.
    std::string sign(const std::string &bytes) const {
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_), 1);
        EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        EXPECT_EQ(len, 64u);
        return sig;
    }
    void sign_file(const std::string &path) const {
        testutil::write_file(path + ".sig", sign(testutil::read_file(path)));
    }
    // The public key as "openssl pkey -pubout" writes it.
    std::string public_pem() const {
        BIO *bio = BIO_new(BIO_s_mem());
        EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key_), 1);
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(n));
        BIO_free(bio);
        return pem;
    }

private:
    EVP_PKEY *key_;
};

const key_pair &trusted() {
    static const key_pair k;
    return k;
}
const key_pair &other() {
    static const key_pair k;
    return k;
}

void install_key(const rt::installation &inst, const std::string &pem, mode_t mode = 0644) {
    const std::string path = inst.path("trusted-key.pem");
    testutil::write_file(path, pem);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

int fired() { return rt::check({"system", "e|", {"ls"}, ""}).rule_id; }
int fired_in_script() { return rt::check({"system", "e|", {"ls"}, SCRIPT}).rule_id; }
int fired_on_open() { return rt::check({"fopen", "f|", {"x"}, SCRIPT}).rule_id; }

// The compiled block of `regex` as PCRE stores it: the exclude-list pattern.
std::string compiled(const char *regex) {
    const char *error = nullptr;
    int offset = 0;
    pcre *re = pcre_compile(regex, 0, &error, &offset, nullptr);
    EXPECT_NE(re, nullptr) << error;
    size_t size = 0;
    EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
    std::string block(reinterpret_cast<const char *>(re), size);
    pcre_free(re);
    return block;
}

// The exclude-list pattern read as a host reads it after a load: 1 when
// it is in use (it excludes "/alpha/").
int exclude_pattern_in_use() {
    stat_rgx_time = vorq_timespec{0, 0};
    vorq_free_exclude_list();
    vorq_set_exclude_list_opt(1);
    vorq_load_exclude_list(nullptr);
    const std::string param = "/srv/alpha/a.php";
    vorq_free_func_params_new();
    vorq_add_func_param_new(param.c_str(), static_cast<int>(param.size()));
    const int excluded = vorq_check_exclude_list();
    vorq_free_exclude_list();
    stat_rgx_time = vorq_timespec{0, 0};
    return excluded;
}

// The files every case installs, made once: a storage firing rule 1 on a
// command, an image of another storage firing rule 2, an empty pattern
// database, per-script files whose rule for SCRIPT fires rule 10 on a file
// open, a whitelist that whitelists rule 1 for SCRIPT, and an exclude-list
// pattern.
struct made_files {
    rt::package one{rt::yaml(rt::rule(1, "c:e"))};
    rt::package two{rt::yaml(rt::rule(2, "c:e"))};
    testutil::scratch_dir dir;
    made_files() {
        two.make_image(dir.file("image"));
        testutil::write_file(dir.file("rules.yaml"),
                             rt::yaml(rt::rule(10, "c:f", std::string("\nscript: '") + SCRIPT + "'")));
        const testutil::run_result r = testutil::run_make_storage({"mksbins", "rules.yaml"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        testutil::write_file(dir.file("database"), pdw::write(pdw::database{}).bytes);
        testutil::write_file(dir.file("whitelist"), wltest::v4_file({{SCRIPT, 30, {1}}}));
        testutil::write_file(dir.file("pattern"), compiled("/alpha/"));
    }
    std::string rule_file_name() const { return testutil::script_rule_base(SCRIPT) + ".srule"; }
};

const made_files &made() {
    static const made_files m;
    return m;
}

// Installs one of the made files at `relative`, with mtime `mtime`; its path.
std::string put(const rt::installation &inst, const std::string &from, const std::string &relative, long mtime) {
    const std::string to = inst.path(relative);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    rt::set_mtime(to, mtime);
    return to;
}

// One kind of installed file: what is installed (every file signed by the
// trusted key; the function answers the file under test), and whether that
// file is the one in use after the load.
struct file_kind {
    const char *what;
    std::function<std::string(const rt::installation &)> install;
    std::function<bool()> in_use;     // the file under test answers
    std::function<bool()> fell_back;  // the load went on without it, as for a damaged file
    // Leading bytes that the reader must judge before it can read the rest
    // (an image's header gives its size and address): a flip there may be
    // refused by that check before the signature is read.
    size_t judged_first = 0;
};

std::vector<file_kind> kinds() {
    auto storage = [](const rt::installation &inst) {
        const std::string s = put(inst, made().one.storage(), ".rules", 1000);
        trusted().sign_file(s);
        return s;
    };
    auto loaded_one = [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired() == 1; };
    return {
        {"storage", storage, loaded_one,
         [] { return vorq_make_global_copy(nullptr) == VORQ_BAD_SIGNATURE && fired() == 0; }},
        {"image",
         [storage](const rt::installation &inst) {
             storage(inst);
             const std::string image = put(inst, made().dir.file("image"), ".rulesdump", 2000);
             trusted().sign_file(image);
             return image;
         },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired() == 2; }, loaded_one, 32},
        {"pattern database",
         [storage](const rt::installation &inst) {
             storage(inst);
             const std::string db = put(inst, made().dir.file("database"), ".rules.v2", 2000);
             trusted().sign_file(db);
             return db;
         },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && vorq_get_database_version() == 1; },
         [loaded_one] { return loaded_one() && vorq_get_database_version() == 0; }},
        {"per-script rule file",
         [storage](const rt::installation &inst) {
             storage(inst);
             const std::string list = std::string(RULES_DIR) + "autorules.slist";
             trusted().sign_file(put(inst, made().dir.file("autorules.slist"), list, 1000));
             const std::string rules = put(inst, made().dir.file(made().rule_file_name()),
                                           std::string(RULES_DIR) + made().rule_file_name(), 1000);
             trusted().sign_file(rules);
             return rules;
         },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired_on_open() == 10; },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired() == 1 && fired_on_open() == 0; }},
        {"whitelist",
         [storage](const rt::installation &inst) {
             storage(inst);
             const std::string wl = put(inst, made().dir.file("whitelist"), "rules_whitelist", 1000);
             trusted().sign_file(wl);
             return wl;
         },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired_in_script() == 0 && fired() == 1; },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && fired_in_script() == 1; }},
        {"exclude-list pattern",
         [storage](const rt::installation &inst) {
             storage(inst);
             const std::string pattern = put(inst, made().dir.file("pattern"), "pd-combined-compiled", 1000);
             trusted().sign_file(pattern);
             return pattern;
         },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && exclude_pattern_in_use() == 1; },
         [] { return vorq_make_global_copy(nullptr) == VORQ_LOADED && exclude_pattern_in_use() == 0; }},
    };
}

// What is done to the file under test after everything was signed.
struct damage {
    const char *what;
    std::function<void(const std::string &file)> apply;
    int reason;  // VORQ_SIGNATURE_*
};

void flip_middle_bit(const std::string &file) {
    std::string bytes = testutil::read_file(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    testutil::write_file(file, bytes);
}

const damage DAMAGES[] = {
    {"signed", [](const std::string &) {}, VORQ_SIGNATURE_OK},
    {"no .sig", [](const std::string &f) { fs::remove(f + ".sig"); }, VORQ_SIGNATURE_MISSING},
    {".sig of other bytes",
     [](const std::string &f) { testutil::write_file(f + ".sig", trusted().sign(testutil::read_file(f) + "x")); },
     VORQ_SIGNATURE_MISMATCH},
    {"a bit flipped in the file", flip_middle_bit, VORQ_SIGNATURE_MISMATCH},
    {"signed by another key", [](const std::string &f) { other().sign_file(f); }, VORQ_SIGNATURE_MISMATCH},
    {".sig one byte short",
     [](const std::string &f) { testutil::write_file(f + ".sig", testutil::read_file(f + ".sig").substr(0, 63)); },
     VORQ_SIGNATURE_MISMATCH},
};

TEST(RuntimeSignedFiles, EachKindIsUsedOnlyWhenItsSignatureVerifies) {
    vorq_pd_set_v2_database_paths("", "");
    for (const file_kind &k : kinds()) {
        for (const damage &d : DAMAGES) {
            SCOPED_TRACE(std::string(k.what) + ", " + d.what);
            rt::installation inst;
            install_key(inst, trusted().public_pem());
            const std::string file = k.install(inst);
            d.apply(file);
            const bool used = d.reason == VORQ_SIGNATURE_OK ? k.in_use() : k.fell_back();
            EXPECT_TRUE(used) << (d.reason == VORQ_SIGNATURE_OK ? "not in use" : "not refused as a damaged file");
            const char *path = nullptr;
            EXPECT_EQ(vorq_get_signature_refusal(&path), d.reason);
            EXPECT_EQ(std::string(path), d.reason == VORQ_SIGNATURE_OK ? "" : file);
            vorq_free_global_copy();
        }
    }
}

// A bit flipped anywhere in a signed file gets it refused for its
// signature, whatever the reader's own checks would have made of it
// (relocations, compiled code, counts, the last byte). The positions are spread
// evenly over each file, the first bytes always among them:
// VORQ_SIGNED_FLIPS per kind (16 here; scripts/fuzz-long.sh runs thousands).
TEST(RuntimeSignedFiles, AFlippedBitAnywhereIsRefused) {
    const char *env = std::getenv("VORQ_SIGNED_FLIPS");
    const size_t flips = env != nullptr && std::atol(env) > 0 ? static_cast<size_t>(std::atol(env)) : 16;
    vorq_pd_set_v2_database_paths("", "");
    for (const file_kind &k : kinds()) {
        rt::installation inst;
        install_key(inst, trusted().public_pem());
        const std::string file = k.install(inst);
        const std::string good = testutil::read_file(file);
        size_t refused = 0, tried = 0;
        for (size_t i = 0; i < flips; ++i) {
            const size_t at = i < 8 ? i : (good.size() - 1) * i / (flips - 1 > 0 ? flips - 1 : 1);
            if (at >= good.size()) continue;
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ (1 << (i % 8)));
            testutil::write_file(file, bad);
            ++tried;
            const char *path = nullptr;
            const bool fell_back = k.fell_back();
            const int reason = vorq_get_signature_refusal(&path);
            if (fell_back && ((reason == VORQ_SIGNATURE_MISMATCH && path == file) ||
                              (reason == VORQ_SIGNATURE_OK && at < k.judged_first)))
                ++refused;
            else ADD_FAILURE() << k.what << ": byte " << at << " bit " << i % 8 << " not refused for its signature";
            vorq_free_global_copy();
        }
        EXPECT_EQ(refused, tried) << k.what;
    }
}

TEST(RuntimeSignedFiles, AnUnusableKeyRefusesEveryFileAndNoKeyChecksNothing) {
    struct row {
        const char *what;
        std::function<void(const rt::installation &)> key;
        int expect_rc;
        int expect_reason;
    } rows[] = {
        {"no key", [](const rt::installation &) {}, VORQ_LOADED, VORQ_SIGNATURE_OK},
        {"the trusted key", [](const rt::installation &i) { install_key(i, trusted().public_pem()); }, VORQ_LOADED,
         VORQ_SIGNATURE_OK},
        {"not PEM", [](const rt::installation &i) { install_key(i, "ed25519 please\n"); }, VORQ_BAD_SIGNATURE,
         VORQ_SIGNATURE_BAD_KEY},
        {"PEM cut short",
         [](const rt::installation &i) { install_key(i, trusted().public_pem().substr(0, 60)); }, VORQ_BAD_SIGNATURE,
         VORQ_SIGNATURE_BAD_KEY},
        {"empty", [](const rt::installation &i) { install_key(i, ""); }, VORQ_BAD_SIGNATURE, VORQ_SIGNATURE_BAD_KEY},
        {"an RSA key",
         [](const rt::installation &i) {
             EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
             ASSERT_NE(rsa, nullptr);
             BIO *bio = BIO_new(BIO_s_mem());
             PEM_write_bio_PUBKEY(bio, rsa);
             char *data = nullptr;
             const long n = BIO_get_mem_data(bio, &data);
             install_key(i, std::string(data, static_cast<size_t>(n)));
             BIO_free(bio);
             EVP_PKEY_free(rsa);
         },
         VORQ_BAD_SIGNATURE, VORQ_SIGNATURE_BAD_KEY},
        {"writable by the group",
         [](const rt::installation &i) { install_key(i, trusted().public_pem(), 0664); }, VORQ_BAD_SIGNATURE,
         VORQ_SIGNATURE_BAD_KEY},
        {"writable by others",
         [](const rt::installation &i) { install_key(i, trusted().public_pem(), 0646); }, VORQ_BAD_SIGNATURE,
         VORQ_SIGNATURE_BAD_KEY},
        {"a directory", [](const rt::installation &i) { fs::create_directory(i.path("trusted-key.pem")); },
         VORQ_BAD_SIGNATURE, VORQ_SIGNATURE_BAD_KEY},
        {"a link to the key",
         [](const rt::installation &i) {
             install_key(i, trusted().public_pem());
             fs::rename(i.path("trusted-key.pem"), i.path("real.pem"));
             fs::create_symlink("real.pem", i.path("trusted-key.pem"));
         },
         VORQ_BAD_SIGNATURE, VORQ_SIGNATURE_BAD_KEY},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rt::installation inst;
        const std::string storage = put(inst, made().one.storage(), ".rules", 1000);
        r.key(inst);
        trusted().sign_file(storage);  // a signed storage is still refused under an unusable key
        EXPECT_EQ(vorq_make_global_copy(nullptr), r.expect_rc);
        EXPECT_EQ(fired(), r.expect_rc == VORQ_LOADED ? 1 : 0);
        const char *path = nullptr;
        EXPECT_EQ(vorq_get_signature_refusal(&path), r.expect_reason);
        vorq_free_global_copy();
    }
    // Without a key nothing is checked: an unsigned storage loads as it always did.
    rt::installation inst;
    put(inst, made().one.storage(), ".rules", 1000);
    EXPECT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired(), 1);
    vorq_free_global_copy();
}

// A reload that meets a badly signed file keeps the rules in force and says
// why; the key is read again by every load, so a newly installed key
// applies at the next one.
TEST(RuntimeSignedFiles, AReloadKeepsTheRulesWhenTheNewFileIsBadlySigned) {
    rt::installation inst;
    install_key(inst, trusted().public_pem());
    trusted().sign_file(put(inst, made().one.storage(), ".rules", 1000));
    ASSERT_EQ(vorq_make_global_copy(nullptr), VORQ_LOADED);
    const std::string next = put(inst, made().two.storage(), ".rules", 2000);
    other().sign_file(next);
    EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_BAD_SIGNATURE);
    EXPECT_EQ(fired(), 1) << "the old rules stay";
    trusted().sign_file(next);
    EXPECT_EQ(vorq_reload_global_copy(nullptr), VORQ_LOADED);
    EXPECT_EQ(fired(), 2);
    EXPECT_EQ(vorq_get_signature_refusal(nullptr), VORQ_SIGNATURE_OK) << "a new load starts afresh";
    vorq_free_global_copy();
}

}  // namespace
