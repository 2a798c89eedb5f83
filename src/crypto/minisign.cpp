/*
 * Parses minisign public keys and signature files and checks messages against them. Text passes
 * through `split_lines` and `decode_exact`, which enforce its shape and sizes, before fixed
 * offsets are cut into fields. `verify` then checks two Ed25519 signatures under one key: the
 * first over the BLAKE2b-512 digest of the message, the second over the first signature joined
 * with the trusted comment.
 */
#include "crypto/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"

namespace morva::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// minisign's own limit on a comment, with room for the prefix.
constexpr std::size_t max_line = 2048;
constexpr std::size_t max_lines = 4;

// The two marks differ only in the case of the second letter, so the comparison must be exact.
constexpr std::array<std::uint8_t, 2> prehashed{'E', 'D'};
constexpr std::array<std::uint8_t, 2> legacy{'E', 'd'};

// Splits into at most max_lines lines of at most max_line bytes; one final line break (LF or
// CRLF) is allowed, nothing after it.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Reached only with text still left after four lines, so a fifth line is refused even when
    // empty.
    if (lines.size() == max_lines) return std::nullopt;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line break leaves the rest empty and ends the loop: "a\n" gives one line, "a\n\n"
    // gives two, the second empty. Empty text gives no lines at all, which is a success here, so
    // callers check the count.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A stray CR would make a comment that reads differently once written out again.
    if (line.size() > max_line || line.find('\r') != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

// The length formula counts padded Base64: 42 bytes take 56 characters, 64 take 88 and 74 take
// 100. Padding makes several byte counts share a length (40 to 42 all take 56), so the decoded
// size is checked as well.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  // Base64 of N bytes has a known length; checking it first bounds the decoder's work.
  if (text.size() != (N + 2) / 3 * 4) return std::nullopt;
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call answers 1 for a match, and 0 or a negative number otherwise; comparing with 1 keeps
  // errors from counting as success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> digest;
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace

std::string_view message(Error error) {
  switch (error) {
    case Error::malformed_signature: return "malformed minisign signature";
    case Error::malformed_key: return "malformed minisign public key";
    case Error::legacy_signature_refused: return "legacy (not prehashed) minisign signature refused";
    case Error::key_id_mismatch: return "minisign signature made with another key";
    case Error::signature_invalid: return "minisign signature does not match the message";
    case Error::global_signature_invalid: return "minisign trusted comment signature invalid";
  }
  // Reached for a value that is none of the enumerators.
  return "minisign error";
}

std::expected<PublicKey, Error> decode_key(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines || lines->empty() || lines->size() > 2) return std::unexpected(Error::malformed_key);
  // With two lines the first has to be the untrusted comment; a lone line is taken as the key
  // itself.
  if (lines->size() == 2 && !(*lines)[0].starts_with(untrusted_prefix)) return std::unexpected(Error::malformed_key);
  auto bytes = decode_exact<42>(lines->back());
  // The 42 bytes are a 2-byte mark, an 8-byte key id and the 32-byte key. A public key carries the
  // "Ed" mark even when its signatures are prehashed, so `legacy` is the right value here.
  if (!bytes || !std::equal(legacy.begin(), legacy.end(), bytes->begin())) return std::unexpected(Error::malformed_key);
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, Error> decode_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (!lines || lines->size() != 4) return std::unexpected(Error::malformed_signature);
  const auto& l = *lines;
  if (!l[0].starts_with(untrusted_prefix) || !l[2].starts_with(trusted_prefix))
    return std::unexpected(Error::malformed_signature);
  // The 74 bytes are a 2-byte algorithm mark, an 8-byte key id and the 64-byte signature. The mark
  // is stored unchecked; `verify` judges it.
  auto body = decode_exact<74>(l[1]);
  auto global = decode_exact<64>(l[3]);
  if (!body || !global) return std::unexpected(Error::malformed_signature);
  Signature sig;
  std::copy_n(body->begin(), 2, sig.algorithm.begin());
  std::copy_n(body->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(body->begin() + 10, 64, sig.signature.begin());
  // The prefix is dropped because the global signature covers the comment's text without it.
  sig.trusted_comment = std::string(l[2].substr(trusted_prefix.size()));
  sig.global_signature = *global;
  return sig;
}

std::expected<void, Error> verify(std::span<const std::uint8_t> message, const Signature& signature,
                                  const PublicKey& key) {
  // The legacy mark is tested first so that it gets its own error; another unknown mark counts as
  // malformed.
  if (signature.algorithm == legacy) return std::unexpected(Error::legacy_signature_refused);
  if (signature.algorithm != prehashed) return std::unexpected(Error::malformed_signature);
  // The id is just a label that tells a wrong key from a bad signature; the proof is the signature
  // check below.
  if (signature.key_id != key.key_id) return std::unexpected(Error::key_id_mismatch);
  auto digest = blake2b512(message);
  // A digest that could not be computed is reported as an invalid signature too, so failure
  // refuses the message.
  if (!digest || !ed25519_verify(key.key, *digest, signature.signature))
    return std::unexpected(Error::signature_invalid);
  // Signature first, then comment: for a 20-byte comment, 84 bytes. Binding both together stops a
  // comment from being moved to another signature.
  std::vector<std::uint8_t> global;
  global.reserve(signature.signature.size() + signature.trusted_comment.size());
  global.insert(global.end(), signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global, signature.global_signature))
    return std::unexpected(Error::global_signature_invalid);
  return {};
}

std::expected<void, Error> verify(std::string_view message, const Signature& signature, const PublicKey& key) {
  return verify(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature, key);
}

}  // namespace morva::minisign
