#pragma once
// What a finished ceremony answers the page: the credential as WebAuthn JSON (binary values as
// unpadded base64url, members in ascending order), or a PasskeyError from the system's
// failure. A failed ceremony also leaves one line on stderr and in the passkey log.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"
#include "framework/authenticator.h"
#include "framework/json.h"
#include "passkey/passkey_error.h"

namespace morva::passkey_result {

// The credential's JSON; "UnknownError", "not a passkey credential" for any other kind.
passkey::Outcome read_authorization(const framework::Credential& credential);

// {"enabled"?, "results"?: {"first", "second"?}}; nothing when neither member is there. A
// second output without a first is not reported.
std::optional<Json> prf_json(const base::SecretBytes* first, const base::SecretBytes* second,
                             std::optional<bool> enabled);

// A security-key registration: its transports mapped to "usb", "nfc" and "ble", others left out.
Json security_key_registration_json(const framework::Credential& credential);

// The refusal for a failure, by its code alone.
passkey::PasskeyError error_for(const framework::AuthenticatorFailure& failure);

// "passkey ceremony failed: domain={domain} code={code} message={description}"
std::string failure_line(const framework::AuthenticatorFailure& failure);

// "$XDG_STATE_HOME/{app folder}/passkey.log" when XDG_STATE_HOME is absolute, else under
// "$HOME/.local/state"; nothing when neither is set.
std::optional<std::filesystem::path> log_file(std::string_view app_folder);

// "[passkey] {line}" on stderr, then "{now, RFC 3339 UTC} {line}" appended to the log file
// (folders made as needed). A log that cannot be written is skipped silently.
void write_failure_record(const framework::AuthenticatorFailure& failure, std::chrono::system_clock::time_point now,
                          std::string_view app_folder);

}  // namespace morva::passkey_result
