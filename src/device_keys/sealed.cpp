/*
 * Decodes the page's base64url arguments, and seals and opens values with AES-GCM under a key
 * taken from a KeySource. wrap_with builds the blob and encrypts inside it; unwrap_with takes the
 * same layout apart. Both bind the caller's data through full_aad, so a change to the layout or to
 * that prefix must be made on both sides. The key is fetched anew for each call and held in
 * SecretBytes.
 */
#include "device_keys/sealed.h"

#include <algorithm>
#include <string>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"

namespace morva::device_keys {

namespace {

constexpr std::byte kVersion{0x01};

// One answer for a wrong key size, a short blob, another version and a failed tag, so the caller
// cannot tell them apart.
DkError no_open() {
  return {"OperationError", "the sealed value does not open under this key and AAD", std::nullopt};
}

// The label, 0x00, the version, then the caller's associated data.
std::vector<std::byte> full_aad(std::span<const std::byte> aad) {
  std::vector<std::byte> out;
  // The 21-byte label and two more bytes come first, so an empty `aad` still gives 23 bytes.
  out.reserve(kContextLabel.size() + 2 + aad.size());
  for (char c : kContextLabel) out.push_back(static_cast<std::byte>(c));
  out.push_back(std::byte{0x00});
  out.push_back(kVersion);
  out.insert(out.end(), aad.begin(), aad.end());
  return out;
}

}  // namespace

DkResult<base::SecretBytes> decode_b64_arg(std::string_view field, std::string_view text, std::size_t limit) {
  // The division rounds up to whole groups of four characters: a limit of 4096 allows 5464. An
  // oversized text is refused before it is decoded.
  if (text.size() > 4 * ((limit + 2) / 3))
    return std::unexpected(DkError{"InvalidInput", std::string(field) + " is too large", std::nullopt});
  auto decoded = base64::decode_url(text);
  if (!decoded)
    return std::unexpected(DkError{"InvalidInput", std::string(field) + " is not unpadded base64url", std::nullopt});
  base::SecretBytes out(std::as_bytes(std::span(*decoded)));
  // The decoder's buffer is a second copy that would otherwise be freed with its contents.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return out;
}

DkResult<std::vector<std::uint8_t>> wrap_with(KeySource& source, std::span<const std::byte> plaintext,
                                              std::span<const std::byte> aad) {
  auto got = MORVA_TRY(source.get(true));
  if (!got) return std::unexpected(DkError{"KeyUnavailable", "no wrapping key", std::nullopt});
  const base::SecretBytes key = std::move(*got);
  // Must come before first<kKeySize>() below, which is undefined on a shorter key.
  if (key.size() != aes_gcm::kKeySize) return std::unexpected(DkError::io(Error("the cipher failed")));

  // For 100 bytes of plaintext the blob has 129: the version at 0, the nonce at 1 to 12, the body
  // at 13 to 112 and the tag at 113 to 128.
  std::vector<std::uint8_t> blob(kBlobOverhead + plaintext.size());
  auto bytes = std::as_writable_bytes(std::span(blob));
  bytes[0] = kVersion;
  auto nonce = bytes.subspan<1, aes_gcm::kNonceSize>();
  // Each seal draws a new nonce, since GCM loses its protection when one repeats under the same
  // key.
  if (auto drawn = random::fill(nonce); !drawn) return std::unexpected(DkError::io(drawn.error()));
  auto body = bytes.subspan(1 + aes_gcm::kNonceSize, plaintext.size());
  std::ranges::copy(plaintext, body.begin());
  auto tag = bytes.last<aes_gcm::kTagSize>();
  if (!aes_gcm::seal(key.span().first<aes_gcm::kKeySize>(), nonce, full_aad(aad), body, tag)) {
    // The body is encrypted in place, so after a failure it may still hold plaintext.
    OPENSSL_cleanse(blob.data(), blob.size());
    return std::unexpected(DkError::io(Error("the cipher failed")));
  }
  return blob;
}

DkResult<base::SecretBytes> unwrap_with(KeySource& source, std::span<const std::byte> blob,
                                        std::span<const std::byte> aad) {
  auto got = MORVA_TRY(source.get(false));
  if (!got)
    return std::unexpected(
        DkError{"KeyUnavailable", "the wrapping key is gone; reopen the wallet with the passkey", std::nullopt});
  const base::SecretBytes key = std::move(*got);

  // The length test guards both the read of blob[0] and the subtraction below, which would wrap
  // around. A blob of exactly 29 bytes holds an empty plaintext.
  if (key.size() != aes_gcm::kKeySize || blob.size() < kBlobOverhead || blob[0] != kVersion)
    return std::unexpected(no_open());
  const auto nonce = blob.subspan<1, aes_gcm::kNonceSize>();
  // The ciphertext is copied into SecretBytes and opened there, so the plaintext does not pass
  // through an ordinary buffer here.
  base::SecretBytes plaintext(blob.subspan(1 + aes_gcm::kNonceSize, blob.size() - kBlobOverhead));
  if (!aes_gcm::open(key.span().first<aes_gcm::kKeySize>(), nonce, full_aad(aad), plaintext.span(),
                     blob.last<aes_gcm::kTagSize>()))
    return std::unexpected(no_open());
  return plaintext;
}

}  // namespace morva::device_keys
