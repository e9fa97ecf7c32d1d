// Signatures of published files: the raw 64-byte Ed25519 signature of a
// file's bytes (what `openssl pkeyutl -sign -rawin` writes), made with an
// Ed25519 private key in PEM.
#pragma once

#include <string>

struct evp_pkey_st;

// The key in the PEM file `path`: the key (release with release_signing_key),
// or null with the reason in `why` (unreadable, encrypted, not Ed25519).
evp_pkey_st *load_signing_key(const char *path, std::string &why);
void release_signing_key(evp_pkey_st *key);

// Signs the bytes of the file `path` and writes the 64-byte signature to the
// descriptor `out` (written whole and synced): true, or false with the
// reason in `why`.
bool sign_file(evp_pkey_st *key, const std::string &path, int out, std::string &why);
