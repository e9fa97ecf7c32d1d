// Signed installed files: when the base directory holds a trusted public
// key, every installed file must carry beside it, as NAME.sig, the raw
// 64-byte Ed25519 signature of its bytes. The key is read once per load
// (installed_trust_read) and stays in force for every file read until the
// next load: the per-script files read on first use and the exclude-list
// pattern included. The readers check the bytes they then use, never the
// file again.
#pragma once

#include <cstddef>

#include "installed_file.h"

// Why a file's signature did not let it pass.
enum class signature_status {
    ok,        // verified, or no key is installed
    missing,   // NAME.sig could not be opened as a regular file
    mismatch,  // NAME.sig is not 64 bytes, or does not verify over the bytes read
    bad_key,   // a key file is installed but unusable (not a regular file, not owned by
               // root or this user, writable by group or others, not an Ed25519 public key)
};

// Reads the trusted key at `key_path` and puts it in force (the key of the
// previous load is released). No file there (ENOENT): no key, files are
// not checked. Any other failure puts the unusable-key state in force, in
// which every installed file is refused: a key that an operator installed
// is never silently ignored. Also clears the last refusal.
void installed_trust_read(const char *key_path);

// Drops the key in force (nothing is checked afterwards).
void installed_trust_release();

// True when a key file is in force (usable or not): the readers then read
// the whole file into memory and check it before using any byte of it.
bool installed_trust_active();

// Checks `len` bytes read from `path` against "path.sig" with the key in
// force; ok at once when no key is. A refusal is recorded as the last one
// (installed_last_refusal). `name` applies to the signature file as to the
// file itself.
signature_status installed_verify(const char *path, installed_name name, const unsigned char *bytes, size_t len);

// The last file refused for its signature since the key was read: its
// status (ok when none was) and path.
signature_status installed_last_refusal(const char **path);
