#pragma once
// Minisign signatures: decoding public keys and signature files, and verifying a message
// against them. Only prehashed signatures (Ed25519 over BLAKE2b-512 of the message) are
// accepted; the legacy kind, which signs the whole message, is refused. The trusted comment
// is covered by the global signature, so a caller may rely on it once `verify` succeeds.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morva::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
  bool operator==(const PublicKey&) const = default;
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Error {
  malformed_signature,
  malformed_key,
  legacy_signature_refused,
  key_id_mismatch,
  signature_invalid,
  global_signature_invalid,
};

std::string_view message(Error error);

// A key line (56 Base64 characters) or a whole public-key file's text.
std::expected<PublicKey, Error> decode_key(std::string_view text);

// A signature file's text: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, Error> decode_signature(std::string_view text);

std::expected<void, Error> verify(std::span<const std::uint8_t> message, const Signature& signature,
                                  const PublicKey& key);
std::expected<void, Error> verify(std::string_view message, const Signature& signature, const PublicKey& key);

}  // namespace morva::minisign
