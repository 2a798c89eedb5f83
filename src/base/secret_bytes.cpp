/*
 * Holds secret bytes in a zero-initialised heap block with its size beside it. Moving hands the
 * block over and leaves the source empty, and move assignment first overwrites the content it is
 * about to replace.
 */
#include "base/secret_bytes.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

namespace morva::base {

SecretBytes::SecretBytes(std::size_t size) : bytes_(size ? new std::byte[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::byte> bytes) : SecretBytes(bytes.size()) {
  std::ranges::copy(bytes, bytes_.get());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Without this the old block would be released with its content still in it.
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void cleanse(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }
void cleanse(std::vector<std::uint8_t>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void SecretBytes::wipe() {
  // OPENSSL_cleanse is a write the compiler may not drop as dead.
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // The time CRYPTO_memcmp takes depends on the length, not on where the bytes differ. The size
  // check comes first, so it reads within both blocks.
  return a.size_ == b.size_ && (a.size_ == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size_) == 0);
}

}  // namespace morva::base
