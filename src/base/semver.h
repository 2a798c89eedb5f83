#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and their precedence: the one version
// type of the program.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"; ignored by comparisons

  static std::optional<SemVer> parse(std::string_view text);
  // The looser form some documents carry: MAJOR[.MINOR[.PATCH]], absent parts 0, leading zeros
  // allowed, parts after the third not looked at, and everything from the first "-" or "+" on
  // ignored (so never kept as pre-release or build).
  static std::optional<SemVer> parse_loose(std::string_view text);
  std::string to_string() const;
  // Precedence as the semantic-versioning rules give it (build metadata ignored).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace morva::base
