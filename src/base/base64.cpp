#include "base/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// 24 input bytes to 32 characters a step, with AVX2 (frames of a page's websocket are encoded
// as they arrive, up to megabytes a second). Each 32-bit lane takes one group of three bytes
// a, b, c as the bytes b a c b, from which two multiplies move the four 6-bit values into the
// four bytes; a table keyed by value range then adds each value's offset to its character.
// Returns how many input bytes it encoded: whole steps, always leaving at least 4 bytes after
// the last load's end, so the two 16-byte loads never read past the input.
__attribute__((target("avx2"))) std::size_t encode_wide(char* p, const std::uint8_t* in, std::size_t n,
                                                        std::string_view alphabet) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets by range: A-Z, a-z, ten of 0-9, then the alphabet's own two last characters.
  const auto off62 = static_cast<char>(alphabet[62] - 62), off63 = static_cast<char>(alphabet[63] - 63);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, off62, off63, 0, 0);
  std::size_t done = 0;
  for (; n - done >= 32; done += 24, p += 32) {
    const auto* at = reinterpret_cast<const __m128i*>(in + done);
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(at)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12)), 1);
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(hi, lo);  // one 6-bit value a byte
    // 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 and 13 for 62 and 63.
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Writes the encoding of `in` at `p`, which has room for encoded_size.
void encode_into(char* p, std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
#if defined(__x86_64__)
  if (has_avx2()) {
    const std::size_t done = encode_wide(p, in.data(), in.size(), alphabet);
    p += done / 3 * 4;
    in = in.subspan(done);
  }
#endif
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

// Appends without filling the new room first: every byte of it is written over.
void append_encoding(std::string& out, std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const std::size_t at = out.size(), size = at + encoded_size(in.size(), pad);
  // A reused buffer keeps the capacity it reached: a steady stream allocates nothing. The size
  // handed to the callback is not used: libstdc++ 12 passes the grown capacity there.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    encode_into(data + at, in, alphabet, pad);
    return size;
  });
}

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  append_encoding(out, in, alphabet, pad);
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

void encode_append(std::string& out, std::string_view bytes) { append_encoding(out, bytes_of(bytes), kStandard, true); }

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
