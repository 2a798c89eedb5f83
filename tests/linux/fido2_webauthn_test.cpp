// The client's share of WebAuthn around a security key: exact client data, the PRF salt, and
// the attestation object and authenticator data read and written in CBOR.

#include "platform/linux/fido2_webauthn.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::fido2 {
namespace {

Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Fido2WebAuthn, ClientDataIsExactlyTheWebAuthnJson) {
  const Bytes challenge = bytes_of({0xfb, 0xff, 0x01});
  EXPECT_EQ(client_data_json(true, challenge, "drov.example"),
            R"({"type":"webauthn.create","challenge":"-_8B","origin":"https://drov.example","crossOrigin":false})");
  EXPECT_EQ(client_data_json(false, {}, "a.b"),
            R"({"type":"webauthn.get","challenge":"","origin":"https://a.b","crossOrigin":false})");
}

TEST(Fido2WebAuthn, PrfSaltIsHashedWithTheWebAuthnLabel) {
  const Bytes salt = bytes_of({'s', 0, 'x'});
  std::string input("WebAuthn PRF", 12);
  input.push_back('\0');
  input.append("s\0x", 3);
  EXPECT_EQ(prf_salt(salt), sha256::digest(input));
  EXPECT_NE(prf_salt(bytes_of({1})), prf_salt(bytes_of({2})));
}

TEST(Fido2WebAuthn, AttestationObjectIsACanonicalMap) {
  const Bytes auth = bytes_of({1, 2});
  // {"alg": -7}
  const Bytes statement = bytes_of({0xa1, 0x63, 'a', 'l', 'g', 0x26});
  auto object = attestation_object("packed", statement, auth);
  ASSERT_TRUE(object) << object.error();
  const Bytes expected = bytes_of({0xa3, 0x63, 'f', 'm', 't', 0x66, 'p', 'a', 'c', 'k', 'e', 'd',
                                   0x67, 'a', 't', 't', 'S', 't', 'm', 't', 0xa1, 0x63, 'a', 'l', 'g', 0x26,
                                   0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x42, 1, 2});
  EXPECT_EQ(*object, expected);
  // No statement ("none"): an empty map.
  auto none = attestation_object("none", {}, auth);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[18], 0xa0);  // after "fmt", "none" and "attStmt"
  EXPECT_FALSE(attestation_object("packed", bytes_of({0x01}), auth));
}

TEST(Fido2WebAuthn, ByteStringIsUnwrapped) {
  EXPECT_EQ(unwrap_byte_string(bytes_of({0x43, 7, 8, 9})).value(), bytes_of({7, 8, 9}));
  EXPECT_FALSE(unwrap_byte_string(bytes_of({0x63, 'a', 'b', 'c'})));
  EXPECT_FALSE(unwrap_byte_string({}));
}

TEST(Fido2WebAuthn, HmacSecretIsReadFromTheExtensions) {
  Bytes head(32, 0xaa);
  // Attested data: aaguid, a 2-byte id, the COSE key {1: 2}; then {"hmac-secret": true}.
  Bytes attested = head;
  attested.push_back(0xc5);  // UP, UV, AT, ED
  for (int i = 0; i < 4; ++i) attested.push_back(0);
  attested.insert(attested.end(), 16, 0);
  for (int b : {0, 2, 0x11, 0x22, 0xa1, 0x01, 0x02}) attested.push_back(b);
  const Bytes ext = bytes_of({0xa1, 0x6b, 'h', 'm', 'a', 'c', '-', 's', 'e', 'c', 'r', 'e', 't'});
  Bytes yes = attested;
  yes.insert(yes.end(), ext.begin(), ext.end());
  yes.push_back(0xf5);
  EXPECT_EQ(hmac_secret_of(yes), true);
  Bytes no = attested;
  no.insert(no.end(), ext.begin(), ext.end());
  no.push_back(0xf4);
  EXPECT_EQ(hmac_secret_of(no), false);
  // Without the extensions flag, and cut short: nothing.
  Bytes flagless = yes;
  flagless[32] = 0x45;
  EXPECT_EQ(hmac_secret_of(flagless), std::nullopt);
  EXPECT_EQ(hmac_secret_of(Bytes(yes.begin(), yes.begin() + 60)), std::nullopt);
}

}  // namespace
}  // namespace morva::fido2
