#pragma once
// Sealed values: AES-256-GCM under the device wrapping key, bound to this use and to the page's
// associated data. A sealed blob is 0x01 ‖ nonce (12) ‖ ciphertext ‖ tag (16).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"
#include "device_keys/error.h"
#include "device_keys/key_source.h"

namespace morva::device_keys {

// Names this use of the key and its version; it must never change while sealed values exist.
inline constexpr std::string_view kContextLabel = "morva.dk-wrap.aead.v1";
static_assert(kContextLabel.size() == 21);

inline constexpr std::size_t kBlobOverhead = 1 + 12 + 16;

// Byte limits of the page's binary arguments.
inline constexpr std::size_t kDataLimit = 4194304;         // a plaintext or a stored value, 4 MiB
inline constexpr std::size_t kBlobLimit = kDataLimit + 64;  // a sealed blob
inline constexpr std::size_t kAadLimit = 4096;

// A binary argument of the page: unpadded base64url text of at most 4 × ⌈limit / 3⌉
// characters ("{field} is too large"), strictly decoded ("{field} is not unpadded base64url").
// Only the text is bounded: a text at its limit may decode to 2 bytes more than `limit`.
DkResult<base::SecretBytes> decode_b64_arg(std::string_view field, std::string_view text, std::size_t limit);

// Seals under the source's key, creating the key when there is none.
DkResult<std::vector<std::uint8_t>> wrap_with(KeySource& source, std::span<const std::byte> plaintext,
                                              std::span<const std::byte> aad);

// Opens a blob; never creates a key. A missing key is reported before the blob is looked at;
// a blob that does not open says nothing of why.
DkResult<base::SecretBytes> unwrap_with(KeySource& source, std::span<const std::byte> blob,
                                        std::span<const std::byte> aad);

}  // namespace morva::device_keys
