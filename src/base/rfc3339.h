#pragma once
// RFC 3339 times as the store files write them.

#include <chrono>
#include <string>

namespace morva::rfc3339 {

// "2026-01-31T12:34:56.789+00:00": UTC with the offset written out (never "Z"), and the
// fraction of the second in 3, 6 or 9 digits, the fewest that hold it exactly, or none.
std::string format_utc(std::chrono::system_clock::time_point t);

}  // namespace morva::rfc3339
