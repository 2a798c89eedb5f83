#pragma once
// The one error: a failure that carries its exact display text. Typed errors the page sees stay
// their own leaves and become its answer at the command edge.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace morva {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
  bool operator==(std::string_view t) const { return text == t; }
};

// Prints the display text (test failures, diagnostics) without pulling in <ostream> here.
template <class Stream>
  requires requires(Stream& s, const std::string& t) { s << t; }
Stream& operator<<(Stream& s, const Error& e) {
  s << e.text;
  return s;
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

namespace detail {
template <class T, class E>
T take(std::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void take(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace morva

// Passes a failure on: `auto v = MORVA_TRY(read());` is the value of `read()`, or returns its
// error from the enclosing function (any std::expected whose error converts). Not for coroutines:
// there use MORVA_CO_TRY.
#define MORVA_TRY(...)                                                                  \
  __extension__({                                                                       \
    auto&& morva_try_result = (__VA_ARGS__);                                            \
    if (!morva_try_result.has_value()) return std::unexpected(std::move(morva_try_result).error()); \
    ::morva::detail::take(std::move(morva_try_result));                                 \
  })

#define MORVA_ERROR_CAT_(a, b) a##b
#define MORVA_ERROR_CAT(a, b) MORVA_ERROR_CAT_(a, b)

// The coroutine form, a declaration: `MORVA_CO_TRY(auto v, co_await fetch());` declares `v` as
// the value, or co_returns the error. Statement expressions cannot hold a co_return.
#define MORVA_CO_TRY(decl, ...)                                                         \
  auto&& MORVA_ERROR_CAT(morva_co_try_, __LINE__) = (__VA_ARGS__);                      \
  if (!MORVA_ERROR_CAT(morva_co_try_, __LINE__).has_value())                            \
    co_return std::unexpected(std::move(MORVA_ERROR_CAT(morva_co_try_, __LINE__)).error()); \
  decl = ::morva::detail::take(std::move(MORVA_ERROR_CAT(morva_co_try_, __LINE__)))

// The coroutine form for a result without a value: `MORVA_CO_CHECK(co_await send());`.
#define MORVA_CO_CHECK(...)                                                             \
  do {                                                                                  \
    auto&& morva_co_check = (__VA_ARGS__);                                              \
    if (!morva_co_check.has_value()) co_return std::unexpected(std::move(morva_co_check).error()); \
  } while (false)
