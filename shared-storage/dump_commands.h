// The commands that handle mmap dump images: mkdump makes one from a storage
// file, qtest maps one, test maps one and verifies it against the sources.
#pragma once

// mkdump: makes the image under "<dumpfile>.tmp" and renames it into place,
// so a reader never sees a half-written image. 0 on success; 1 when the name
// is too long, the image could not be made, or the rename failed.
int mk_mmap_dumpfile(const char *binfile, const char *dumpfile);

// qtest (quick 1) and test (quick 0): maps the image; test also checks it
// against "rules.yaml" and the list files of the current directory. 0 on
// success, 1 when the image cannot be mapped. A failed verification does not
// return: it prints its message and ends the process with status 255.
int test_mmap_dumpfile(const char *dumpfile, int quick);
