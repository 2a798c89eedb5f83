#pragma once
// Reading a page call's named arguments, with the framework's own refusal texts:
//   invalid args `{key}` for command `{cmd}`: {reason}

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/ipc.h"

namespace morva::framework::args {

std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason);

// "invalid type: {what j is}, expected {expected}": the reader's account of a mismatch.
std::string mismatch(const Json& j, std::string_view expected);

// The value of `j` as T, or the reader's description of the mismatch.
Result<std::string> read(const Json& j, std::string*);
Result<bool> read(const Json& j, bool*);
Result<std::uint32_t> read(const Json& j, std::uint32_t*);
// Any value, by reference into the call's payload (which outlives the reading).
Result<const Json*> read(const Json& j, const Json**);

namespace detail {
// The value under `key`, nothing when absent, or the refusal for a bytes payload.
Result<const Json*> lookup(const InvokeRequest& call, std::string_view key);
}

template <class T>
Result<T> required(const InvokeRequest& call, std::string_view key) {
  const Json* found = MORVA_TRY(detail::lookup(call, key));
  if (!found)
    return fail(invalid(call.cmd, key, "command " + call.cmd + " missing required key " + std::string(key)));
  auto value = read(*found, static_cast<T*>(nullptr));
  if (!value) return fail(invalid(call.cmd, key, value.error().text));
  return value;
}

// Absent and null both mean none.
template <class T>
Result<std::optional<T>> optional(const InvokeRequest& call, std::string_view key) {
  const Json* found = MORVA_TRY(detail::lookup(call, key));
  if (!found || found->is_null()) return std::optional<T>();
  auto value = read(*found, static_cast<T*>(nullptr));
  if (!value) return fail(invalid(call.cmd, key, value.error().text));
  return std::optional<T>(std::move(*value));
}

}  // namespace morva::framework::args
