// Out of file descriptors, a failure says so rather than blaming the file or the server.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/cloud_transport.h"
#include "net/http_client.h"
#include "support/peer_server.h"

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

TEST(FdLimit, AConnectionWithNoDescriptorLeftBlamesTheLimitNotTheServer) {
  auto client = Client::make(Options{}).value();
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/";
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto answer = client->perform(request);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Kind::descriptor_limit) << answer.error().describe();
  EXPECT_EQ(answer.error().text, "the process's limit on open file descriptors was reached (Too many open files)");
  EXPECT_EQ(cloud_transport::transport_class(answer.error()), "other");
}

}  // namespace
}  // namespace morva::http_client
