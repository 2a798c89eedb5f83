#pragma once
// The desktop's keyring: secrets kept by the session, found by a service and an account name.
// The desktop backends use the Secret Service (platform/linux); unit tests supply a fake.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"
#include "base/error.h"

namespace morva::framework {

// A keyring failure as the library reported it. Never holds the secret.
struct KeyringError {
  std::string domain;   // the library's error domain, e.g. "secret-error", "g-dbus-error-quark"
  int code = 0;         // its code within that domain
  std::string message;  // the library's text
  // The service itself could not be reached (no session bus, no keyring daemon): no item was
  // looked at.
  bool unreachable = false;
  // The call was given up because the process is ending (Keyring::cancel): no answer at all,
  // neither "none" nor a reason to use something else.
  bool cancelled = false;

  // "keyring: <message> (<domain> <code>)"
  std::string text() const {
    return "keyring: " + message + " (" + domain + " " + std::to_string(code) + ")";
  }
  // So that MORVA_TRY passes it on from functions that answer a Result.
  operator Error() const { return Error(text()); }
  bool operator==(const KeyringError&) const = default;
};

template <class T = void>
using KeyringResult = std::expected<T, KeyringError>;

// Every call may block on the session bus (and on an unlock prompt): call it from the blocking
// pool, never from the main thread. Callable from any thread.
class Keyring {
 public:
  virtual ~Keyring() = default;

  // The secret stored for the pair; nothing when there is none. An item that exists but stays
  // locked is a failure, never "none".
  virtual KeyringResult<std::optional<base::SecretBytes>> read(std::string_view service,
                                                                std::string_view account) = 0;
  // Stores `secret` for the pair under `label`, replacing whatever was stored for it: afterwards
  // exactly one item holds the pair.
  virtual KeyringResult<> store(std::string_view service, std::string_view account, std::string_view label,
                                const base::SecretBytes& secret) = 0;
  // Deletes every item of the pair. A pair with no item is not an error: it answers success.
  virtual KeyringResult<> remove(std::string_view service, std::string_view account) = 0;
  // For the end of the process: the calls in flight end at once and every later call fails,
  // both with `cancelled` set, so no pool thread waits out a hung keyring.
  virtual void cancel() {}
};

}  // namespace morva::framework
