#pragma once
// The framework's error: a failure that carries its exact display text.

#include <expected>
#include <string>
#include <utility>

namespace morva::framework {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace morva::framework
