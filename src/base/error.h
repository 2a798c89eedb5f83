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

namespace detail {
template <class T, class E>
T take(std::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace morva::framework

// Passes a failure on: `auto v = MORVA_TRY(read());` is the value of `read()`, or returns its
// error from the enclosing function (any std::expected whose error converts). Not for coroutines.
#define MORVA_TRY(...)                                                                  \
  __extension__({                                                                       \
    auto&& morva_try_result = (__VA_ARGS__);                                            \
    if (!morva_try_result.has_value()) return std::unexpected(std::move(morva_try_result).error()); \
    ::morva::framework::detail::take(std::move(morva_try_result));                      \
  })
