#pragma once
// Reading a page call's named arguments, with the framework's own refusal texts:
//   invalid args `{key}` for command `{cmd}`: {reason}

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/ipc.h"

namespace morva::framework::args {

std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason);

// The value of `j` as T, or the reader's description of the mismatch.
std::expected<std::string, std::string> read(const Json& j, std::string*);
std::expected<bool, std::string> read(const Json& j, bool*);
std::expected<std::uint32_t, std::string> read(const Json& j, std::uint32_t*);
// Any value, by reference into the call's payload (which outlives the reading).
std::expected<const Json*, std::string> read(const Json& j, const Json**);

namespace detail {
// The value under `key`, nothing when absent, or the refusal for a bytes payload.
std::expected<const Json*, std::string> lookup(const InvokeRequest& call, std::string_view key);
}

template <class T>
std::expected<T, std::string> required(const InvokeRequest& call, std::string_view key) {
  const Json* found = MORVA_TRY(detail::lookup(call, key));
  if (!found)
    return std::unexpected(invalid(call.cmd, key, "command " + call.cmd + " missing required key " + std::string(key)));
  auto value = read(*found, static_cast<T*>(nullptr));
  if (!value) return std::unexpected(invalid(call.cmd, key, value.error()));
  return value;
}

// Absent and null both mean none.
template <class T>
std::expected<std::optional<T>, std::string> optional(const InvokeRequest& call, std::string_view key) {
  const Json* found = MORVA_TRY(detail::lookup(call, key));
  if (!found || found->is_null()) return std::optional<T>();
  auto value = read(*found, static_cast<T*>(nullptr));
  if (!value) return std::unexpected(invalid(call.cmd, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace morva::framework::args
