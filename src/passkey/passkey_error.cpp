/*
 * Derives a reason from an error's name and message and writes the error as JSON. The PasskeyError
 * constructor calls the first function, to_json the stored result.
 */
#include "passkey/passkey_error.h"

#include "base/ascii.h"

namespace morva::passkey {

std::optional<std::string_view> domain_refusal_reason(std::string_view name, std::string_view message) {
  if (name != "DataError") return std::nullopt;
  std::string lower(message);
  for (auto& c : lower) c = ascii::lower(c);
  // These are lower case because the message was lowered above.
  for (std::string_view words : {"rp id cannot be validated", "cannot be validated", "not associated with"})
    if (lower.find(words) != std::string::npos) return "rp_unverified";
  return std::nullopt;
}

OrderedJson PasskeyError::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["message"] = message;
  if (reason) j["reason"] = std::string(*reason);
  return j;
}

}  // namespace morva::passkey
