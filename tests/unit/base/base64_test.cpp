#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using morva::base64::decode;
using morva::base64::decode_url;
using morva::base64::encode;
using morva::base64::encode_append;
using morva::base64::encode_url;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10, in both alphabets.
TEST(Base64, RfcVectorsRoundTrip) {
  const struct {
    std::string_view plain, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain), c.standard);
    EXPECT_EQ(encode_url(c.plain), c.url);
    EXPECT_EQ(decode(c.standard), bytes(c.plain)) << c.standard;
    EXPECT_EQ(decode_url(c.url), bytes(c.plain)) << c.url;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode(high), "+/+/");
  EXPECT_EQ(encode_url(high), "-_-_");
  EXPECT_EQ(decode("+/+/"), high);
  EXPECT_EQ(decode_url("-_-_"), high);
  EXPECT_EQ(decode("-_-_"), std::nullopt);
  EXPECT_EQ(decode_url("+/+/"), std::nullopt);
}

TEST(Base64, StandardDecodingRefusesWhatNoEncoderWrites) {
  for (const std::string_view text : {
           "Zg",         // padding missing
           "Zg=",        // padding short
           "Zg===",      // padding long
           "Z===",       // three "="
           "====",       // nothing but padding
           "Zg==Zg==",   // padding in the middle
           "Zm=v",       // "=" inside a group
           "Zm9v\n",     // whitespace
           " Zm9v",      //
           "Zm9v Yg==",  //
           "Zh==",       // leftover bits set: "f" is "Zg=="
           "Zm9=",       // leftover bits set: "fo" is "Zm8="
           "Zm9*",       // outside the alphabet
       }) {
    EXPECT_EQ(decode(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(Base64, UrlDecodingRefusesPaddingAndNonCanonicalText) {
  for (const std::string_view text : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v", "Zm9v\n"}) {
    EXPECT_EQ(decode_url(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::span<const std::uint8_t> part(all.data(), n);
    const std::vector<std::uint8_t> expected(part.begin(), part.end());
    EXPECT_EQ(decode(encode(part)), expected);
    EXPECT_EQ(decode_url(encode_url(part)), expected);
  }
}

// The encoder works in wide steps with a byte-wise tail: every length around the step sizes,
// and a large buffer, in both alphabets and appended after text already there. The strict
// decoders accept only the one canonical encoding, so a wrong character cannot pass.
TEST(Base64, EveryLengthAndALargeBufferRoundTrip) {
  std::mt19937 random(35);
  auto some_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back((1u << 20) + 7);
  for (const std::size_t n : lengths) {
    const auto plain = some_bytes(n);
    const std::size_t padded = (n + 2) / 3 * 4;
    const std::string standard = encode(plain), url = encode_url(plain);
    ASSERT_EQ(standard.size(), padded) << n;
    ASSERT_EQ(url.size(), n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
    EXPECT_EQ(decode(standard), plain) << n;
    EXPECT_EQ(decode_url(url), plain) << n;
    std::string appended = "kept";
    encode_append(appended, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    EXPECT_EQ(appended, "kept" + standard) << n;
  }
}

}  // namespace
