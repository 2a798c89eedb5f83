/*
 * Builds the error records that device-key commands reject with, from errno values, framework
 * errors and keyring failures. Keyring failures get a stable code for programs to test and a
 * message that keeps the library's details; the other two become "UnknownError" without a code.
 */
#include "device_keys/error.h"

#include <system_error>

namespace morva::device_keys {

namespace {

// Locked (secret-error 2), cancelled (G_IO_ERROR_CANCELLED), access denied and authentication
// failed (G_DBUS_ERROR_ACCESS_DENIED, G_DBUS_ERROR_AUTH_FAILED).
bool denied(const framework::KeyringError& e) {
  return (e.domain == "secret-error" && e.code == 2) || (e.domain == "g-io-error-quark" && e.code == 19) ||
         (e.domain == "g-dbus-error-quark" && (e.code == 9 || e.code == 10));
}

// The library's text without the remote error's name in front ("GDBus.Error:{name}: ").
std::string_view strip_remote(std::string_view text) {
  constexpr std::string_view kPrefix = "GDBus.Error:";
  if (!text.starts_with(kPrefix)) return text;
  // The search starts after the prefix, so "GDBus.Error:a.b.C: no reply" gives "no reply". Without
  // a separator the text stays whole.
  const auto end = text.find(": ", kPrefix.size());
  return end == std::string_view::npos ? text : text.substr(end + 2);
}

}  // namespace

OrderedJson DkError::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = std::string(name);
  j["message"] = message;
  // Without a code the member is left out rather than set to null.
  if (code) j["code"] = std::string(*code);
  return j;
}

DkError DkError::io(int error_number) {
  return {"UnknownError", std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")",
          std::nullopt};
}

DkError DkError::io(const Error& error) { return {"UnknownError", error.text, std::nullopt}; }

DkError keyring_error(KeyringOp op, const framework::KeyringError& error) {
  static constexpr std::string_view kOps[] = {"read", "write", "delete"};
  static constexpr std::string_view kOwnCodes[] = {"keychain_unreadable", "keychain_write_failed",
                                                   "keychain_delete_failed"};
  // The operation's number indexes both tables, so their order must follow KeyringOp: Read, Write,
  // Delete.
  const auto i = static_cast<std::size_t>(op);
  const std::string_view code = denied(error) ? "keychain_denied" : kOwnCodes[i];
  std::string text(strip_remote(error.message));
  if (text.empty()) text = "error code " + std::to_string(error.code);
  // A locked item on read gives "keychain_denied: Keychain read: {text} (secret-error 2)". The
  // code may be kept as a view because it points at string literals.
  return {"KeyUnavailable",
          std::string(code) + ": Keychain " + std::string(kOps[i]) + ": " + text + " (" + error.domain + " " +
              std::to_string(error.code) + ")",
          code};
}

}  // namespace morva::device_keys
