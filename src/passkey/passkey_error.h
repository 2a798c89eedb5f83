#pragma once
// The rejection of every WebAuthn bridge call: {"name", "message"} plus "reason" when the
// cause has a machine-readable name. The page script turns it into a DOMException.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/json.h"

namespace morva::passkey {

// "rp_unverified" for a "DataError" whose message says the relying party could not be
// verified; nothing otherwise.
std::optional<std::string_view> domain_refusal_reason(std::string_view name, std::string_view message);

struct PasskeyError {
  std::string name;  // a DOMException name: "NotSupportedError", "TypeError", "SecurityError" ...
  std::string message;
  std::optional<std::string_view> reason;

  // The reason follows from the name and the message.
  PasskeyError(std::string name_, std::string message_)
      : name(std::move(name_)), message(std::move(message_)), reason(domain_refusal_reason(name, message)) {}

  OrderedJson to_json() const;
  bool operator==(const PasskeyError&) const = default;
};

// What a ceremony answers: the credential as WebAuthn JSON, or the refusal.
using Outcome = std::expected<Json, PasskeyError>;

}  // namespace morva::passkey
