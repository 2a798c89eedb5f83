#include "base/rfc3339.h"

#include <cstdio>

namespace morva::rfc3339 {

std::string format_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day date(day);
  const hh_mm_ss clock(ns - day);
  const long long fraction = clock.subseconds().count();

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  if (fraction % 1'000'000 == 0 && fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%03lld", fraction / 1'000'000);
  else if (fraction % 1'000 == 0 && fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", fraction / 1'000);
  else if (fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%09lld", fraction);
  return std::string(text, n) + "+00:00";
}

}  // namespace morva::rfc3339
