// The command `rwldump`: prints the content of a rules whitelist file
// (version 3 or 4) as one YAML document on standard output.
#pragma once

// Reads `path` into a scratch map, printing the dump on standard output
// while reading, and releases the map. A missing, unreadable or damaged file
// prints what the reader printed up to that point. Always returns 0.
int rules_whitelist_dumpfile(const char *path);
