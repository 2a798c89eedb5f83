#pragma once
// Base64 (RFC 4648): the standard padded alphabet and the unpadded URL-safe one. Decoding is
// strict: anything another encoder would not have produced is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view text);
// Appends the standard padded encoding to `out`: a caller that reuses `out` allocates nothing.
void encode_append(std::string& out, std::string_view bytes);
// Refuses a length that is not a multiple of four, misplaced or missing "=", whitespace, any
// byte outside the alphabet and non-zero bits left over in the last character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view text);
// Refuses "=", whitespace, a length of 4n+1, standard-alphabet "+" and "/", and non-zero
// leftover bits.
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

}  // namespace morva::base64
