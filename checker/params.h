// A string parameter into the library's table exactly as the PHP extension
// puts it there: whole up to 1024 bytes; longer ones normalised (blank runs
// as one space, "/./" and "//" runs as "/") and, when still too long, cut
// to their first 511 and last 512 bytes.
#pragma once

#include <string>

namespace check {

// The text the extension hands to the table for a string parameter.
std::string judged_text(const std::string &param);

// Puts judged_text(param) into the table (vorq_add_func_param_new).
void add_param(const std::string &param);

}  // namespace check
