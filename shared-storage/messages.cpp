// Numbered messages of the compiler: print, then end the process with
// status 255 (exit(-1)); nothing is cleaned up.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void (*fatal_hook)(void) = nullptr;

void fatal_end(void) {
    if (fatal_hook) fatal_hook();
    exit(-1);
}

void fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fatal_end();
}

void fatal_stdout(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fatal_end();
}
