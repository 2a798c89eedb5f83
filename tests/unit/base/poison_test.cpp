/*
 * Follows one guarded value through normal use, a callback that throws, and the refusals
 * afterwards.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/poison.h"

namespace morva::poison {
namespace {

TEST(PoisonMutex, AHolderThatThrowsLeavesItUnusableForGood) {
  Mutex<std::optional<std::string>> slot;
  EXPECT_TRUE(slot.with([](auto& v) { v = "/join/"; }));
  EXPECT_EQ(slot.with([](auto& v) { return *v; }), "/join/");

  // The value is changed before the throw, so "half" stands for a half-finished update that later
  // callers must not see.
  EXPECT_THROW(slot.with([](auto& v) {
                 v = "half";
                 throw std::runtime_error("failed while holding it");
               }),
               std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
  EXPECT_FALSE(slot.with([](auto& v) { v = "/invite/"; }));
  EXPECT_EQ(slot.with([](auto& v) { return *v; }), std::nullopt);
}

}  // namespace
}  // namespace morva::poison
