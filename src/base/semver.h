#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) and their precedence.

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
  std::string to_string() const;
  // Precedence as the semantic-versioning rules give it (build metadata ignored).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace morva::base
