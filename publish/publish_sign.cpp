// Ed25519 signatures of published files through OpenSSL's EVP interface.
// Ed25519 signs the message itself (no digest first), so the file is mapped
// and signed in one call.
#include "publish_sign.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SIGNATURE_SIZE = 64;

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so a later failure isn't
// explained by a leftover of this one.
std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    if (e == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// An encrypted key is refused rather than prompted for: the tool runs from
// scripts, and a prompt would hang them.
int no_passphrase(char *, int, int, void *) { return -1; }

}  // namespace

evp_pkey_st *load_signing_key(const char *path, std::string &why) {
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        why = std::strerror(errno);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
    // Closed before the key is examined, so neither refusal below leaks the stream.
    std::fclose(f);
    if (key == nullptr) {
        why = "not a readable PEM private key without a passphrase (" + openssl_reason() + ")";
        return nullptr;
    }
    // PEM can hold other key types, such as RSA, which parse without error; the key is freed here
    // because the caller gets only null.
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        why = "not an Ed25519 private key";
        return nullptr;
    }
    return key;
}

void release_signing_key(evp_pkey_st *key) { EVP_PKEY_free(key); }

bool sign_file(evp_pkey_st *key, const std::string &path, int out, std::string &why) {
    // With O_NOFOLLOW a symbolic link as the last part of the path fails here instead of being
    // followed.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *data = nullptr;
    // mmap rejects a length of zero, so an empty file skips it and leaves `data` null.
    if (size > 0) {
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            why = std::strerror(errno);
            close(fd);
            return false;
        }
    }
    // The mapping outlives its descriptor.
    close(fd);
    unsigned char sig[SIGNATURE_SIZE];
    size_t sig_len = sizeof sig;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    static const unsigned char nothing[1] = {0};
    // Ed25519 requires the digest argument to be null. `sig_len` goes in as the buffer's capacity
    // and comes back as the length written.
    const bool signed_ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                           EVP_DigestSign(ctx, sig, &sig_len,
                                          size > 0 ? static_cast<const unsigned char *>(data) : nothing, size) == 1 &&
                           sig_len == SIGNATURE_SIZE;
    if (!signed_ok) why = openssl_reason();
    // Runs on success and failure alike; freeing a null context does nothing.
    EVP_MD_CTX_free(ctx);
    if (data != nullptr) munmap(data, size);
    if (!signed_ok) return false;
    size_t done = 0;
    // A write may be partial: after 40 bytes, the next pass sends the remaining 24 from sig + 40.
    while (done < sig_len) {
        const ssize_t n = write(out, sig + done, sig_len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in.
            why = std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // `out` stays open on every path; closing it is left to the caller.
    if (fsync(out) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}
