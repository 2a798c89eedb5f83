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
}  // namespace morva
