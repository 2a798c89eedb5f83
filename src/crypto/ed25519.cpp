/*
 * Derives an Ed25519 key pair from a seed and signs messages with it through OpenSSL. `from_seed`
 * computes the public key once and keeps it beside the seed; `sign` rebuilds the OpenSSL key from
 * that seed on each call, so no library object outlives a call.
 */
#include "crypto/ed25519.h"

#include <memory>

#include <openssl/evp.h>

namespace morva::ed25519 {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL wipes the private key it copied when the object is freed.
Key private_key(std::span<const std::byte> seed) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             EVP_PKEY_free);
}

}  // namespace

std::optional<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  // The length is checked before the seed is copied, so a wrong one costs no allocation or library
  // call.
  if (seed.size() != 32) return std::nullopt;
  base::SecretBytes secret(std::as_bytes(seed));
  auto key = private_key(secret.span());
  if (!key) return std::nullopt;
  PublicKey pub{};
  std::size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1 || size != pub.size()) return std::nullopt;
  return SigningKey(std::move(secret), pub);
}

std::optional<Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
  auto key = private_key(seed_.span());
  if (!key) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest: Ed25519 signs the message itself.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Signature sig{};
  // `size` goes in as the buffer's capacity and comes back as the length written, which must be
  // all 64 bytes.
  std::size_t size = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, message.data(), message.size()) != 1 || size != sig.size())
    return std::nullopt;
  return sig;
}

}  // namespace morva::ed25519
