#pragma once
// The client's share of WebAuthn that a security key leaves to the caller: the client data and
// its hash, the PRF salts as hmac-secret takes them, and the attestation object put together
// from what libfido2 returns. Pure functions over bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/sha256.h"

namespace morva::fido2 {

using Bytes = std::vector<std::uint8_t>;

// {"type":"webauthn.create"|"webauthn.get","challenge":<base64url>,"origin":"https://<rpId>","crossOrigin":false}
std::string client_data_json(bool create, std::span<const std::uint8_t> challenge, std::string_view rp_id);

// SHA-256("WebAuthn PRF" || 0x00 || salt): what the PRF extension evaluates through hmac-secret.
sha256::Digest prf_salt(std::span<const std::uint8_t> salt);

// The CBOR map {"fmt", "attStmt", "authData"}; `att_stmt` is the statement's CBOR as the key
// sent it (empty: an empty map).
Result<Bytes> attestation_object(std::string_view fmt, std::span<const std::uint8_t> att_stmt,
                                                     std::span<const std::uint8_t> auth_data);

// The bytes of a CBOR byte string (libfido2 gives an assertion's authenticator data so).
Result<Bytes> unwrap_byte_string(std::span<const std::uint8_t> cbor);

// The "hmac-secret" member of the authenticator data's extensions; nothing when there is none
// or the data cannot be read.
std::optional<bool> hmac_secret_of(std::span<const std::uint8_t> auth_data);

}  // namespace morva::fido2
