#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/base64.h"

namespace morva::sha256 {

Digest digest(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int size = 0;
  // With the built-in digest this only fails when memory runs out; there is no answer to give.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    std::abort();
  }
  return out;
}

Digest digest(std::string_view text) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string script_source(std::string_view script) {
  return "'sha256-" + base64::encode(digest(script)) + "'";
}

}  // namespace morva::sha256
