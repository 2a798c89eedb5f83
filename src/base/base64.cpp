#include "base/base64.h"

#include <array>

#include <openssl/crypto.h>

namespace morva::base64 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::size_t encoded_size(std::size_t n, bool pad) { return n / 3 * 4 + (n % 3 == 0 ? 0 : pad ? 4 : n % 3 + 1); }

// Writes the encoding of `in` at `p`, which has room for encoded_size.
void encode_into(char* p, std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  // Written through a pointer: appending a character at a time costs a capacity check each.
  const std::uint8_t* q = in.data();
  for (std::size_t n = 0; n < whole; ++n, q += 3, p += 4) {
    const std::uint32_t v = (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
    p[0] = alphabet[v >> 18];
    p[1] = alphabet[(v >> 12) & 63];
    p[2] = alphabet[(v >> 6) & 63];
    p[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{q[0]} << 16;
  if (rest == 2) v |= std::uint32_t{q[1]} << 8;
  *p++ = alphabet[v >> 18];
  *p++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *p++ = alphabet[(v >> 6) & 63];
  if (pad)
    for (std::size_t k = rest; k < 3; ++k) *p++ = '=';
}

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out(encoded_size(in.size(), pad), '\0');
  encode_into(out.data(), in, alphabet, pad);
  return out;
}

// Decodes unpadded text; the caller has already stripped and checked any padding.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                          const std::array<std::uint8_t, 256>& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  // What was decoded before a refusal may be a key or a plaintext: it never reaches the heap
  // unwiped.
  auto refuse = [&out]() -> std::optional<std::vector<std::uint8_t>> {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid) return refuse();
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits of the last character that did not make a whole byte must be zero, so that
  // every byte string has exactly one encoding.
  if (acc != 0) return refuse();
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kStandard, true); }
std::string encode(std::string_view text) { return encode(bytes_of(text)); }

void encode_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // Resized without a doubling of its own: a reused buffer keeps the capacity it reached.
  out.resize(at + encoded_size(bytes.size(), true));
  encode_into(out.data() + at, bytes_of(bytes), kStandard, true);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), kStandardReverse);
}

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, kUrl, false); }
std::string encode_url(std::string_view text) { return encode_url(bytes_of(text)); }

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return decode_unpadded(text, kUrlReverse);
}

}  // namespace morva::base64
