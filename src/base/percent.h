#pragma once
// Percent-decoding of URL paths into UTF-8 text.

#include <string>
#include <string_view>

namespace morva::percent {

// Turns every "%" followed by two hex digits into that byte and keeps every other byte (a
// lone "%" included), then reads the result as UTF-8, replacing each ill-formed sequence with
// U+FFFD the way browsers do (one replacement per maximal subpart). Never fails.
std::string decode(std::string_view text);

}  // namespace morva::percent
