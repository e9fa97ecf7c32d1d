// Checking installed files' detached Ed25519 signatures against the
// trusted key of the load.
#include "installed_trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ed25519: a signature is always 64 bytes; a PEM public key is about 113.
constexpr size_t SIGNATURE_SIZE = 64;
constexpr size_t KEY_FILE_MAX = 4096;
constexpr size_t PATH_ROOM = 4096 + 8;

enum class trust_mode { none, key, bad_key };

// The key of the last load, and the last file it refused.
struct trust_state {
    trust_mode mode = trust_mode::none;
    EVP_PKEY *key = nullptr;
    signature_status refused = signature_status::ok;
    char refused_path[PATH_ROOM] = {};
};
trust_state trust;

void record_refusal(const char *path, signature_status s) {
    trust.refused = s;
    std::snprintf(trust.refused_path, sizeof trust.refused_path, "%s", path);
}

// The Ed25519 public key in the file at `path`, or null. The file must be
// a regular file owned by root or by this process's user and writable by
// nobody else: whoever can write the key can sign rules.
EVP_PKEY *read_key(const char *path, bool *absent) {
    *absent = false;
    struct stat st {};
    const int fd = installed_open(path, installed_name::ours, &st);
    if (fd < 0) {
        *absent = errno == ENOENT;
        return nullptr;
    }
    const bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
    const bool mode_ok = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const size_t size = static_cast<size_t>(st.st_size);
    unsigned char *pem = owner_ok && mode_ok && st.st_size > 0 && size <= KEY_FILE_MAX ? installed_read_all(fd, size)
                                                                                      : nullptr;
    close(fd);
    if (pem == nullptr) return nullptr;
    EVP_PKEY *key = nullptr;
    if (BIO *bio = BIO_new_mem_buf(pem, static_cast<int>(size))) {
        key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    std::free(pem);
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    ERR_clear_error();  // nothing of a failed parse stays for the host's own OpenSSL calls
    return key;
}

// The signature beside `path` into sig; false when it is missing (*missing)
// or not exactly SIGNATURE_SIZE bytes.
bool read_signature(const char *path, installed_name name, unsigned char *sig, bool *missing) {
    *missing = false;
    char sig_path[PATH_ROOM];
    const int n = std::snprintf(sig_path, sizeof sig_path, "%s.sig", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof sig_path) {
        *missing = true;
        return false;
    }
    struct stat st {};
    const int fd = installed_open(sig_path, name, &st);
    if (fd < 0) {
        *missing = true;
        return false;
    }
    bool ok = false;
    if (st.st_size == static_cast<off_t>(SIGNATURE_SIZE)) {
        unsigned char *bytes = installed_read_all(fd, SIGNATURE_SIZE);
        if (bytes != nullptr) {
            std::memcpy(sig, bytes, SIGNATURE_SIZE);
            std::free(bytes);
            ok = true;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

void installed_trust_release() {
    EVP_PKEY_free(trust.key);
    trust.key = nullptr;
    trust.mode = trust_mode::none;
    trust.refused = signature_status::ok;
    trust.refused_path[0] = '\0';
}

void installed_trust_read(const char *key_path) {
    installed_trust_release();
    bool absent = false;
    EVP_PKEY *key = key_path == nullptr ? nullptr : read_key(key_path, &absent);
    if (key != nullptr) {
        trust.key = key;
        trust.mode = trust_mode::key;
    } else {
        trust.mode = key_path == nullptr || absent ? trust_mode::none : trust_mode::bad_key;
    }
}

bool installed_trust_active() { return trust.mode != trust_mode::none; }

signature_status installed_verify(const char *path, installed_name name, const unsigned char *bytes, size_t len) {
    if (trust.mode == trust_mode::none) return signature_status::ok;
    signature_status s = signature_status::bad_key;
    if (trust.mode == trust_mode::key) {
        unsigned char sig[SIGNATURE_SIZE];
        bool missing = false;
        if (!read_signature(path, name, sig, &missing)) {
            s = missing ? signature_status::missing : signature_status::mismatch;
        } else {
            s = signature_status::mismatch;
            if (EVP_MD_CTX *ctx = EVP_MD_CTX_new()) {
                // Ed25519 signs the message itself (no digest first): one call over all of it.
                if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, trust.key) == 1 &&
                    EVP_DigestVerify(ctx, sig, SIGNATURE_SIZE, bytes, len) == 1)
                    s = signature_status::ok;
                EVP_MD_CTX_free(ctx);
            }
            ERR_clear_error();
        }
    }
    if (s != signature_status::ok) record_refusal(path, s);
    return s;
}

signature_status installed_last_refusal(const char **path) {
    if (path != nullptr) *path = trust.refused_path;
    return trust.refused;
}
