/*
 * Turns version text into numbers and identifier strings, writes them back and orders them. The
 * strict and the loose parser share one dot splitter and one number reader, and differ in what
 * they refuse. Pre-release text is kept as a single string and split again at each comparison,
 * which counts on numeric identifiers having no leading zeros, as the strict parser ensures.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

namespace morva::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string as well, which is why parse_number tests for emptiness on its own.
bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// A numeric part: digits only, no leading zero unless it is "0" (or `leading_zeros`), and it
// must fit.
std::optional<std::uint64_t> parse_number(std::string_view s, bool leading_zeros = false) {
  if (s.empty() || !all_digits(s) || (!leading_zeros && s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value above the 64-bit range is refused, not wrapped: 18446744073709551615 is read, and one
  // more gives nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Gives at least one part and keeps empty ones: "1..2" yields "1", "" and "2", and empty text
// yields one empty part. The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Pre-release identifiers that are
// numeric may not have leading zeros; build identifiers may.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (auto id : split_dots(s)) {
    if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Numeric identifiers have no leading zeros, so a longer one is larger; this also orders
// identifiers too long for any integer type.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal lengths, character order is numeric order: "19" sorts before "20".
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part comes off first because it may itself contain hyphens: in "1.0.0+a-b" the
  // hyphen belongs to the build and starts no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = text.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<SemVer> SemVer::parse_loose(std::string_view text) {
  auto core = split_dots(text.substr(0, text.find_first_of("-+")));
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < std::min(core.size(), std::size(parts)); ++i) {
    // Empty text still has one empty part, which is refused here, as is the second part of "1.".
    // By contrast "1.2" gives 1.2.0.
    auto number = parse_number(core[i], true);
    if (!number) return std::nullopt;
    *parts[i] = *number;
  }
  return v;
}

// For a value that came from parse, this gives back the same text.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0)
    return c;
  // A version without pre-release ranks above the same version with one.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  auto mine = split_dots(pre), theirs = split_dots(other.pre);
  for (std::size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i)
    if (auto c = compare_identifier(mine[i], theirs[i]); c != 0) return c;
  // When the shared identifiers are equal, the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return mine.size() <=> theirs.size();
}

}  // namespace morva::base
