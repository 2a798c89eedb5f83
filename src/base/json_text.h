#pragma once
// JSON written straight into a caller's buffer, for hot paths that would otherwise build a
// document only to serialise it.

#include <string>
#include <string_view>

namespace morva::json_text {

// Appends `text` as a JSON string, quotes included, in one pass: control characters, '"' and
// '\' escaped, U+2028 and U+2029 escaped too (so the result is also a safe script literal),
// and each ill-formed UTF-8 sequence replaced by U+FFFD.
void append_string(std::string& out, std::string_view text);

}  // namespace morva::json_text
