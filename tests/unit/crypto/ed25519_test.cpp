/*
 * Checks that a signing key made from a 32-byte seed yields the published public key and
 * signatures, and that a seed of another length is refused.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2: the key from its seed and pure signatures.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, pub, message, sig;
  };
  // The first message is empty and the second is the single byte 0x72.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto key = morva::ed25519::SigningKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), unhex(c.pub));
    // Signing through a clone shows that the copy carries the same secret. Ed25519 signatures are
    // deterministic, so the result can be compared byte for byte with the published one.
    const auto sig = key->clone().sign(unhex(c.message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(std::vector<std::uint8_t>(sig->begin(), sig->end()), unhex(c.sig));
  }
  // One byte short: the seed is refused, not padded.
  EXPECT_FALSE(morva::ed25519::SigningKey::from_seed(std::vector<std::uint8_t>(31)));
}

}  // namespace
