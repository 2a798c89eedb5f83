/*
 * Checks AES-256-GCM sealing and opening against a published answer and against altered inputs.
 * Both calls work in place on one buffer: seal replaces the plaintext with ciphertext and fills in
 * the tag, and open reverses this only if the key, nonce, associated data, ciphertext and tag
 * belong together.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::aes_gcm {
namespace {

// Reads two digits per byte; a last odd digit would be dropped.
std::vector<std::byte> hex(std::string_view h) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::byte>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Test case 16 of GCM's published test vectors (AES-256, 96-bit IV, associated data).
struct Vector {
  std::vector<std::byte> key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::vector<std::byte> nonce = hex("cafebabefacedbaddecaf888");
  std::vector<std::byte> aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes, so the last AES block is a partial one of 12 bytes.
  std::vector<std::byte> plain = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  std::vector<std::byte> cipher = hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662");
  std::vector<std::byte> tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");

  // Built from a bare pointer and a fixed size, so the hex text above must give exactly that many
  // bytes.
  Key k() const { return Key(key.data(), kKeySize); }
  Nonce n() const { return Nonce(nonce.data(), kNonceSize); }
};

TEST(AesGcm, MatchesTheKnownAnswerBothWays) {
  const Vector v;
  // A copy, because seal overwrites its input.
  auto data = v.plain;
  std::array<std::byte, kTagSize> tag{};
  ASSERT_TRUE(seal(v.k(), v.n(), v.aad, data, tag));
  EXPECT_EQ(data, v.cipher);
  EXPECT_EQ(std::vector<std::byte>(tag.begin(), tag.end()), v.tag);

  ASSERT_TRUE(open(v.k(), v.n(), v.aad, data, std::span<const std::byte, kTagSize>(v.tag.data(), kTagSize)));
  EXPECT_EQ(data, v.plain);
}

TEST(AesGcm, RefusesAlteredInputsAndLeavesNoPlaintext) {
  const Vector v;
  auto other_aad = v.aad;
  other_aad.pop_back();
  auto other_tag = v.tag;
  other_tag[0] ^= std::byte{1};
  auto other_cipher = v.cipher;
  // Flips a single bit of one byte.
  other_cipher[5] ^= std::byte{0x80};
  struct Case {
    const char* what;
    std::vector<std::byte> aad, cipher, tag;
  } cases[] = {{"aad", other_aad, v.cipher, v.tag}, {"tag", v.aad, v.cipher, other_tag},
               {"ciphertext", v.aad, other_cipher, v.tag}};
  for (auto& c : cases) {
    auto data = c.cipher;
    EXPECT_FALSE(open(v.k(), v.n(), c.aad, data, std::span<const std::byte, kTagSize>(c.tag.data(), kTagSize)))
        << c.what;
    // After a refusal the buffer must be all zero bytes, so a caller that ignores the result finds
    // no unauthenticated plaintext in it.
    EXPECT_EQ(data, std::vector<std::byte>(data.size())) << c.what;
  }
}

}  // namespace
}  // namespace morva::aes_gcm
