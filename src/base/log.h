#pragma once
// Diagnostics: single lines on standard error with their bracketed prefix ("[startup] ...").

#include <string_view>

namespace morva::base {

// Writes "<prefix> <message>\n" in one write, so lines from several threads never mix.
void diag(std::string_view prefix, std::string_view message);

}  // namespace morva::base
