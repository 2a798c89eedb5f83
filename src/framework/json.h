#pragma once

#include <nlohmann/json.hpp>

namespace morva {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Serialises JSON that may hold invalid UTF-8 without throwing.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The text the library gives when it refuses a value, for strict readers that refuse as it does.
inline std::string json_refusal(const OrderedJson& at, const std::string& what) {
  return OrderedJson::other_error::create(501, what, &at).what();
}
}  // namespace morva
