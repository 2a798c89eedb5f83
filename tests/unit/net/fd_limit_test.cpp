// Out of file descriptors, a failure says so rather than blaming the file or the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "net/cloud_transport.h"
#include "net/http_client.h"
#include "support/peer_server.h"
#include "support/soft_limit.h"

namespace morva::http_client {
namespace {

// Both tests do their setup first, hold a tightened descriptor limit just around the call under
// test, and lift it before judging the result. Each then checks the exact error text, so a change
// of wording in the client shows up here.
TEST(FdLimit, AnExtraCaFileNamesTheSystemsReason) {
  const auto file = std::filesystem::temp_directory_path() / ("morva-ca-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream closes at the end of this statement, so the file exists and its
  // descriptor is free before the limit drops.
  std::ofstream(file) << "not read anyway\n";
  std::optional<test::SoftLimit> tight(test::no_descriptor_left());
  ASSERT_TRUE(tight->ok());
  auto store = trust_store_with(file);
  // Resetting the optional ends the limit now rather than at scope exit, ahead of the cleanup and
  // checks.
  tight.reset();
  std::filesystem::remove(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text, "extra CA file " + file.string() + ": cannot be read: Too many open files");
}

TEST(FdLimit, ACallWithNoDescriptorLeftBlamesTheLimitNotTheServer) {
  // Made before any limit applies, so only perform() can run short.
  auto client = Client::make(Options{}).value();
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"a connection", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"},
      {"a name lookup", "http://drov.invalid/"},  // none leaves: it cannot start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request;
    request.url = c.url;
    // Each case takes its own limit, after its request is built.
    std::optional<test::SoftLimit> tight(test::no_descriptor_left());
    ASSERT_TRUE(tight->ok());
    auto answer = client->perform(request);
    tight.reset();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Kind::descriptor_limit) << answer.error().describe();
    EXPECT_EQ(answer.error().text, "the process's limit on open file descriptors was reached (Too many open files)");
    EXPECT_EQ(cloud_transport::transport_class(answer.error()), "other");  // never retried
  }
}

}  // namespace
}  // namespace morva::http_client
