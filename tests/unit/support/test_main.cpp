#include <gtest/gtest.h>

#include "base/fd_limit.h"

int main(int argc, char** argv) {
  // Tests hold many connections, and both ends of each, in one process.
  morva::fd_limit::raise();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
