#pragma once
// Ed25519 signing (RFC 8032, pure: the message itself is signed, no prehash) with keys made
// from a 32-byte seed. The seed lives in a wiping buffer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret_bytes.h"

namespace morva::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class SigningKey {
 public:
  // The key of `seed` (32 bytes); nothing for another length or when the library refuses it.
  static std::optional<SigningKey> from_seed(std::span<const std::uint8_t> seed);

  const PublicKey& public_key() const { return public_; }
  std::optional<Signature> sign(std::span<const std::uint8_t> message) const;
  SigningKey clone() const { return SigningKey(seed_.clone(), public_); }

 private:
  SigningKey(base::SecretBytes seed, const PublicKey& pub) : seed_(std::move(seed)), public_(pub) {}
  base::SecretBytes seed_;
  PublicKey public_{};
};

}  // namespace morva::ed25519
