#pragma once
// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag, in place (OpenSSL).

#include <cstddef>
#include <span>

namespace morva::aes_gcm {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::span<const std::byte, kKeySize>;
using Nonce = std::span<const std::byte, kNonceSize>;

// Encrypts `data` in place and writes its tag. False only when the library fails.
bool seal(Key key, Nonce nonce, std::span<const std::byte> aad, std::span<std::byte> data,
          std::span<std::byte, kTagSize> tag);

// Decrypts `data` in place. False when the tag does not match (another key, other associated
// data, altered bytes); `data` then holds no plaintext.
bool open(Key key, Nonce nonce, std::span<const std::byte> aad, std::span<std::byte> data,
          std::span<const std::byte, kTagSize> tag);

}  // namespace morva::aes_gcm
