// Out of file descriptors, a failure says so rather than blaming the file.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/http_client.h"

namespace morva::http_client {
namespace {

TEST(FdLimit, AnExtraCaFileNamesTheSystemsReason) {
  const auto file = std::filesystem::temp_directory_path() / ("morva-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(file) << "not read anyway\n";
  // A new descriptor takes the lowest free number; a limit at that number leaves none.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto store = trust_store_with(file);
  ::setrlimit(RLIMIT_NOFILE, &before);
  std::filesystem::remove(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text, "extra CA file " + file.string() + ": cannot be read: Too many open files");
}

}  // namespace
}  // namespace morva::http_client
