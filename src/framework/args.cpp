/*
 * Reads typed values out of a request's JSON payload and words the refusals. The header's
 * templates find the key with lookup, pass the value to the read overload chosen by the target
 * type, and wrap a failed read with invalid, so read knows neither key nor command. Raw headers
 * and whole-body bytes take separate routes that refuse with an empty optional instead of a text.
 */
#include "framework/args.h"

namespace morva::framework::args {

std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

namespace {

// How the reader names a value it did not expect.
std::string unexpected(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + j.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + j.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
    // Arrays and objects are named by kind alone, so their contents stay out of the message;
    // numbers, strings and booleans are shown with their value.
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string mismatch(const Json& j, std::string_view expected) {
  return "invalid type: " + unexpected(j) + ", expected " + std::string(expected);
}

Result<std::string> read(const Json& j, std::string*) {
  if (!j.is_string()) return fail(mismatch(j, "a string"));
  return j.get<std::string>();
}

Result<bool> read(const Json& j, bool*) {
  if (!j.is_boolean()) return fail(mismatch(j, "a boolean"));
  return j.get<bool>();
}

Result<std::uint32_t> read(const Json& j, std::uint32_t*) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > UINT32_MAX) return fail("invalid value: integer `" + j.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(v);
  }
  // Unsigned values were handled above, so signed ones are left. One built in code can still be
  // positive, hence both bounds: 7 passes, -1 is refused.
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < 0 || v > UINT32_MAX) return fail("invalid value: integer `" + j.dump() + "`, expected u32");
    return static_cast<std::uint32_t>(v);
  }
  // A float is a type mismatch even when whole: 3.0 ends here, while 4294967296 gets the "invalid
  // value" text above.
  return fail(mismatch(j, "u32"));
}

Result<const Json*> read(const Json& j, const Json**) { return &j; }

namespace detail {

Result<const Json*> lookup(const InvokeRequest& call, std::string_view key) {
  const Json* payload = call.json();
  if (!payload)
    return fail(invalid(call.cmd, key,
                                   "command " + call.cmd + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  // JSON that is not an object has no keys, so the key counts as absent: required refuses,
  // optional gives none.
  if (!payload->is_object()) return nullptr;
  auto it = payload->find(key);
  return it == payload->end() ? nullptr : &*it;
}

}  // namespace detail

std::optional<std::string_view> raw_header(const InvokeRequest& call, std::string_view name) {
  auto value = call.headers.get(name);
  if (!value) return std::nullopt;
  // One byte outside tab and printable ASCII drops the whole value, so the caller sees the same
  // result as for a missing header.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return value;
}

std::optional<Bytes> byte_body(const InvokeRequest& call) {
  if (const auto* bytes = call.bytes()) return *bytes;
  const Json& j = *call.json();
  if (j.is_null()) return Bytes{};
  if (!j.is_array()) return std::nullopt;
  Bytes out;
  out.reserve(j.size());
  for (const auto& v : j) {
    // An unsigned value beyond int64 converts to a negative one and is refused too. [1, 255] gives
    // two bytes; [1, 256] gives nothing, not a partial result.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
  }
  return out;
}

}  // namespace morva::framework::args
