#pragma once
// SHA-256 of a whole message in one call.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morva::sha256 {

using Digest = std::array<std::uint8_t, 32>;

Digest digest(std::span<const std::uint8_t> bytes);
Digest digest(std::string_view text);

// The content-security-policy source that lets exactly this script run:
// "'sha256-<Base64 of its digest>'".
std::string script_source(std::string_view script);

}  // namespace morva::sha256
