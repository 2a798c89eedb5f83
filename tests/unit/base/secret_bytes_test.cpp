/*
 * Checks that a secret buffer has one owner through moves, is copied only by an explicit clone,
 * and compares by content.
 */
#include "base/secret_bytes.h"

#include <utility>

#include <gtest/gtest.h>

namespace morva::base {
namespace {

// One owner at a time: a move leaves the source empty, so nothing is wiped twice or kept twice.
TEST(SecretBytes, MovesLeaveOneOwner) {
  SecretBytes key("key material");
  // Taken before the move, so the later comparison shows the buffer itself was handed over, not
  // copied.
  const std::byte* bytes = key.data();
  SecretBytes moved(std::move(key));
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(key.data(), nullptr);
  EXPECT_EQ(moved.data(), bytes);
  EXPECT_EQ(moved.view(), "key material");

  SecretBytes other("other");
  other = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(other.view(), "key material");

  SecretBytes copy = other.clone();
  EXPECT_NE(copy.data(), other.data());
  EXPECT_TRUE(copy == other);
  other.wipe();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(copy.view(), "key material");
}

TEST(SecretBytes, EqualityComparesLengthAndEveryByte) {
  EXPECT_TRUE(SecretBytes("abc") == SecretBytes("abc"));
  EXPECT_FALSE(SecretBytes("abc") == SecretBytes("abd"));
  EXPECT_FALSE(SecretBytes("abc") == SecretBytes("ab"));
  EXPECT_TRUE(SecretBytes() == SecretBytes(std::size_t{0}));
  // The size constructor gives zeroed bytes. The view needs its length, since a plain literal
  // would end at the first NUL.
  EXPECT_TRUE(SecretBytes(std::size_t{3}) == SecretBytes(std::string_view("\0\0\0", 3)));
}

}  // namespace
}  // namespace morva::base
