/*
 * Converts between clock time points and RFC 3339 text, handling whole seconds and the fraction
 * separately in both directions. Formatting always writes UTC. Parsing checks the fixed columns
 * first, then moves a position over the optional fraction and the required offset.
 */
#include "base/rfc3339.h"

#include <cstdio>
#include <utility>

namespace morva::rfc3339 {

std::string format_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Split by integer division of the count: flooring to days or seconds in the clock's own
  // unit overflows near the clock's first instant, which the parser gives for early dates.
  const long long count = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  // Floors where plain division would truncate, so the rest is never negative. Half a second
  // before 1970 is -500,000,000 ns: division gives 0 and -500,000,000, corrected to -1 and
  // 500,000,000. The second split turns -1 into day -1 and second 86,399, hence 23:59:59.500 on
  // the day before.
  const auto split = [](long long n, long long unit) {
    long long whole = n / unit, rest = n % unit;
    if (rest < 0) {
      rest += unit;
      --whole;
    }
    return std::pair{whole, rest};
  };
  const auto [secs, fraction] = split(count, 1'000'000'000);
  const auto [day_count, of_day] = split(secs, 86'400);
  const year_month_day date{sys_days(days(day_count))};
  const hh_mm_ss clock{seconds(of_day)};

  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  // The coarsest unit is tried first, so the fewest digits win: 120,000,000 ns prints ".120",
  // while 1,500 ns fits neither shorter form and prints ".000001500".
  if (fraction % 1'000'000 == 0 && fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%03lld", fraction / 1'000'000);
  else if (fraction % 1'000 == 0 && fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", fraction / 1'000);
  else if (fraction != 0)
    n += std::snprintf(text + n, sizeof text - n, ".%09lld", fraction);
  return std::string(text, n) + "+00:00";
}

}  // namespace morva::rfc3339

namespace morva::rfc3339 {

namespace {

// Exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
  // A text that is too short gives nothing, so the caller can ask for fixed columns without
  // checking the length first.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) {
  using namespace std::chrono;
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit groups are tested before the separators: once the seconds have been read, the text
  // has at least 19 characters and the indexes up to 16 exist.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // `ok()` refuses dates such as 30 February. Second 60 passes in any minute and is lowered to 59
  // further down.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before. After
    // nine digits the scale is 0, so further digits are accepted but cut off, not rounded:
    // ".1234567899" gives 123,456,789 ns.
    long long scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    // `text[pos + 3]` is read only after `om` succeeded, which proves that the index exists.
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    // The offset says how far local time is ahead of UTC and is subtracted below: 12:00 at +02:00
    // is 10:00 UTC.
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // In seconds first: the years 0000 to 9999 fit, while the clock's own unit does not reach
  // that far. Instants beyond its range read as its first or last instant.
  const seconds instant = sys_days(date).time_since_epoch() + hours(*hour) + minutes(*minute) +
                          seconds(std::min(*second, 59)) - offset;
  // Both limits lie a second inside the clock's range, so adding a fraction of less than a second
  // cannot overflow.
  constexpr auto kLast = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  constexpr auto kFirst = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  if (instant > kLast) return system_clock::time_point::max();
  if (instant < kFirst) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(instant) +
                                  duration_cast<system_clock::duration>(fraction));
}

}  // namespace morva::rfc3339
