#pragma once
// Diagnostics: single lines on standard error with their bracketed prefix ("[startup] ...").

#include <string>
#include <string_view>

namespace morva::base {

// Writes "<prefix> <message>\n" in one write, so lines from several threads never mix. The
// message goes through `escaped`: outside text inside it (entry names, server answers, file
// contents, library texts) can neither end the line nor forge another.
void diag(std::string_view prefix, std::string_view message);

// `text` fit for one log line: "\\" for a backslash, "\n" "\r" "\t" and "\xNN" for the other
// C0 controls and DEL, "\u{NN}" for the C1 controls, the Unicode line and paragraph separators
// and the bidirectional controls (which would reorder what a terminal shows after them), and
// "\xNN" for each byte of an ill-formed UTF-8 sequence. Other text is kept.
std::string escaped(std::string_view text);

}  // namespace morva::base
