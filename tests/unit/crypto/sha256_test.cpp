/*
 * Compares SHA-256 digests with published values and checks that the text and byte forms of digest
 * agree.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const morva::sha256::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    // The high four bits come first, as in the published digests.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// FIPS 180-2 examples, including a two-block message.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(morva::sha256::digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(morva::sha256::digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and the 8-byte length, so
  // a second block is needed.
  EXPECT_EQ(hex(morva::sha256::digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, SpanAndTextAgree) {
  const std::string text(1000, 'a');
  // A view of the same memory, so both calls hash identical bytes.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(morva::sha256::digest(bytes), morva::sha256::digest(text));
}

}  // namespace
