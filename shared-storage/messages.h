// Numbered messages of the compiler. Each code is written at exactly one place,
// with its code and text in the call: fatal("[NNNN] Text\n").
#pragma once

// Prints to standard error and ends the process with status 255.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints to standard output and ends the process with status 255 (a parent's
// report of a failed child goes to standard output).
[[noreturn]] void fatal_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process with status 255 after a message printed by the caller.
[[noreturn]] void fatal_end(void);

// Called, when set, after a fatal message is printed and before the process
// ends. Only the fuzz targets set it (to unwind back to the harness); it must
// not return.
extern void (*fatal_hook)(void);
