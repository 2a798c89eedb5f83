/*
 * Checks the sealed values that wrap_with produces and unwrap_with opens, and the base64url
 * decoding of their arguments. A key source held in memory supplies the key, so a test can swap
 * it, withhold it or make it fail. Both functions ask the source for the key first and then run
 * AES-GCM over the value, with the caller's context as additional data. The tests pin the blob's
 * byte layout, the single error for whatever does not open, and the order in which problems are
 * reported.
 */
#include "device_keys/sealed.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/aes_gcm.h"

namespace morva::device_keys {
namespace {

// A key held in memory, or none, or a failure.
class MemoryKeySource final : public KeySource {
 public:
  std::optional<std::array<std::byte, 32>> key;
  // While this is set, get returns it even if a key is present, and creates nothing.
  std::optional<DkError> failure;
  // When false, get(true) succeeds without a key, which is how a test reaches the "no wrapping
  // key" error.
  bool creates = true;
  int created = 0;

  DkResult<std::optional<base::SecretBytes>> get(bool create) override {
    if (failure) return std::unexpected(*failure);
    // A key that exists is never replaced here, so seals made one after another share it and
    // created stays at 1.
    if (!key && create && creates) {
      key.emplace();
      key->fill(std::byte{0x42});
      ++created;
    }
    if (!key) return std::nullopt;
    return base::SecretBytes(std::span<const std::byte>(*key));
  }
  DkResult<> destroy() override {
    key.reset();
    return {};
  }
};

// Returns a view of the caller's characters, not a copy, so the text must outlive the span.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s)); }
std::string text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One error serves for a wrong key, wrong context, damaged bytes and a short blob alike, so the
// caller cannot tell which of them it was.
const DkError kNoOpen{"OperationError", "the sealed value does not open under this key and AAD", std::nullopt};

TEST(SealedValues, BlobLayoutOpensWithThePlainCipher) {
  MemoryKeySource source;
  auto blob = wrap_with(source, bytes("secret"), bytes("ctx"));
  ASSERT_TRUE(blob.has_value());
  // The overhead is 29 bytes: 1 for the version, 12 for the nonce and 16 for the tag. The six
  // bytes of "secret" make 35.
  ASSERT_EQ(blob->size(), 6u + 29u);
  EXPECT_EQ((*blob)[0], 0x01);
  EXPECT_EQ(source.created, 1);

  auto b = std::as_writable_bytes(std::span(*blob));
  // The authenticated data is the label, a zero byte, the version byte and then the caller's
  // context. The zero is added as a single character because inside a C string it would end the
  // text.
  std::string aad = std::string(kContextLabel) + '\0' + '\x01' + "ctx";
  // In the 35-byte blob the nonce is bytes 1 to 12, the ciphertext 13 to 18 and the tag 19 to 34.
  // Decryption happens in place, which is why the span is writable and the plaintext is read from
  // the same range afterwards.
  ASSERT_TRUE(aes_gcm::open(std::span<const std::byte, 32>(*source.key), b.subspan<1, 12>(), bytes(aad),
                            b.subspan(13, 6), b.last<16>()));
  EXPECT_EQ(text(b.subspan(13, 6)), "secret");
}

TEST(SealedValues, RoundTripsAndEachSealIsFresh) {
  MemoryKeySource source;
  auto one = wrap_with(source, bytes("v"), {});
  auto two = wrap_with(source, bytes("v"), {});
  ASSERT_TRUE(one && two);
  // Same key, same value and same context must still give different blobs. AES-GCM loses its
  // protection when a nonce is used twice under one key.
  EXPECT_NE(*one, *two);
  auto opened = unwrap_with(source, std::as_bytes(std::span(*one)), {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "v");

  auto empty = wrap_with(source, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 29u);
  auto opened_empty = unwrap_with(source, std::as_bytes(std::span(*empty)), {});
  ASSERT_TRUE(opened_empty.has_value());
  EXPECT_TRUE(opened_empty->empty());
}

TEST(SealedValues, AnythingElseDoesNotOpen) {
  MemoryKeySource source;
  auto blob = *wrap_with(source, bytes("value"), bytes("ab"));
  // Flips the lowest bit of one byte in a copy. This blob has 5 + 29 = 34 bytes, so offset 5 lies
  // in the nonce, 14 in the ciphertext and 33 in the tag.
  auto changed = [&](std::size_t at) {
    auto copy = blob;
    copy[at] ^= 0x01;
    return copy;
  };
  auto shorter = blob;
  shorter.pop_back();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
    std::string aad;
  } cases[] = {{"aad one byte more", blob, "abc"}, {"aad one byte less", blob, "a"},
               {"version", changed(0), "ab"},      {"nonce", changed(5), "ab"},
               {"ciphertext", changed(14), "ab"},  {"tag", changed(blob.size() - 1), "ab"},
               {"truncated", shorter, "ab"},       {"28 bytes", std::vector<std::uint8_t>(28, 1), "ab"}};
  for (const auto& c : cases) {
    auto opened = unwrap_with(source, std::as_bytes(std::span(c.blob)), bytes(c.aad));
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), kNoOpen) << c.what;
  }
  // Another key: a destroyed one replaced by a new one.
  source.key->fill(std::byte{0x43});
  EXPECT_EQ(unwrap_with(source, std::as_bytes(std::span(blob)), bytes("ab")).error(), kNoOpen);
}

TEST(SealedValues, KeyProblemsComeFirst) {
  MemoryKeySource source;
  source.creates = false;
  // 28 bytes is one less than the smallest blob, so this could not open under any key. Getting the
  // key error instead shows that the key is looked up before the blob is examined.
  const std::vector<std::uint8_t> short_blob(28, 1);
  EXPECT_EQ(unwrap_with(source, std::as_bytes(std::span(short_blob)), {}).error(),
            (DkError{"KeyUnavailable", "the wrapping key is gone; reopen the wallet with the passkey", std::nullopt}));
  EXPECT_EQ(source.created, 0);
  EXPECT_EQ(wrap_with(source, bytes("x"), {}).error(), (DkError{"KeyUnavailable", "no wrapping key", std::nullopt}));

  // An error from the source comes back unchanged, code included, from both directions.
  const DkError denied{"KeyUnavailable", "keychain_denied: Keychain read: locked (secret-error 2)", "keychain_denied"};
  source.failure = denied;
  EXPECT_EQ(wrap_with(source, bytes("x"), {}).error(), denied);
  EXPECT_EQ(unwrap_with(source, std::as_bytes(std::span(short_blob)), {}).error(), denied);
}

TEST(SealedValues, ArgumentDecodingLimitsAndStrictness) {
  // Reduces a result to one string for comparing: "ok", the message of an InvalidInput, or "?" for
  // an error of any other name.
  auto err = [](std::string_view field, std::string_view text, std::size_t limit) -> std::string {
    auto r = decode_b64_arg(field, text, limit);
    return r ? "ok" : r.error().name == "InvalidInput" ? r.error().message : "?";
  };
  // The longest accepted text of each limit, and one more.
  for (auto [limit, longest] : {std::pair<std::size_t, std::size_t>{kDataLimit, 5592408}, {kBlobLimit, 5592492},
                                {kAadLimit, 5464}}) {
    // The longest lengths are whole groups of four: 5464 characters are 1366 groups and decode to
    // 4098 bytes. One character more could not be valid base64url either, yet the size is what
    // gets reported.
    EXPECT_EQ(err("data", std::string(longest, 'A'), limit), "ok") << limit;
    EXPECT_EQ(err("data", std::string(longest + 1, 'A'), limit), "data is too large") << limit;
  }
  // A too long text is "too large" even when it is not base64url either.
  EXPECT_EQ(err("aad", std::string(5465, '='), kAadLimit), "aad is too large");
  // Five characters leave a single one over, whose 6 bits cannot fill a byte. "AB" and "AAB" have
  // a valid length but set bits that belong to no byte.
  for (std::string_view bad : {"AA==", "AAA=", "AAAAA", "a+bc", "a/bc", "AB", "AAB", "AA AA", "AAAA\n"})
    EXPECT_EQ(err("aad", bad, kAadLimit), "aad is not unpadded base64url") << bad;
  for (std::string_view good : {"", "AA", "AAA", "AAAA", "-_-_"}) EXPECT_EQ(err("aad", good, kAadLimit), "ok") << good;
  // The three characters stand for 63, 62 and 60, that is 111111 111110 111100. The first 16 bits
  // are ff ef, and the two left over are zero, as they must be.
  auto decoded = decode_b64_arg("data", "_-8", 16);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(text(decoded->span()), "\xff\xef");
}

}  // namespace
}  // namespace morva::device_keys
