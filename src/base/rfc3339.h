#pragma once
// RFC 3339 times as the store files write them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morva::rfc3339 {

// "2026-01-31T12:34:56.789+00:00": UTC with the offset written out (never "Z"), and the
// fraction of the second in 3, 6 or 9 digits, the fewest that hold it exactly, or none.
std::string format_utc(std::chrono::system_clock::time_point t);

}  // namespace morva::rfc3339

namespace morva::rfc3339 {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", "T" and "Z" in either case; nothing for any
// other form or an impossible date or time (a leap second reads as the second before).
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace morva::rfc3339
