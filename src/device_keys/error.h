#pragma once
// The rejection every device-key command answers: {"name", "message"} plus "code" for keyring
// failures, in that order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/json.h"
#include "framework/keyring.h"

namespace morva::device_keys {

struct DkError {
  std::string_view name;                 // "KeyUnavailable", "OperationError", "InvalidInput" ...
  std::string message;
  std::optional<std::string_view> code;  // keyring failures only

  OrderedJson to_json() const;

  // "UnknownError" with the system's text: "{description} (os error {errno})".
  static DkError io(int error_number);
  // "UnknownError" with the framework's text.
  static DkError io(const Error& error);

  bool operator==(const DkError&) const = default;
};

template <class T = void>
using DkResult = std::expected<T, DkError>;

// What the keyring was asked to do when it failed.
enum class KeyringOp { Read, Write, Delete };

// A keyring failure as the page sees it: "keychain_denied" when the item is locked or the user
// or the bus refused, else the operation's own code; the message says which operation failed,
// the library's text and its error domain and number.
DkError keyring_error(KeyringOp op, const framework::KeyringError& error);

}  // namespace morva::device_keys
