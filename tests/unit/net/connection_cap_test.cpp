// The process's connections stay within the soft limit on open files less a reserve: a call
// beyond them waits in its host's queue, bounded by its own time limit, and goes once another
// connection has closed, whichever host or lane that was.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/loopback_listen.h"
#include "support/raw_peer.h"
#include "support/soft_limit.h"
#include "support/wait.h"

namespace morva::http_client {
namespace {

namespace asio = task::asio;
using namespace std::chrono_literals;

// A listener that never accepts: connections to it complete in its queue and are never
// answered; closing it resets them all.
struct Unanswering {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = test::listen_on_loopback(fd, 1024);
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  ~Unanswering() { close(); }
};

// Established connections from this machine to 127.0.0.1:port (the kernel's table, not a guess
// from this process's descriptors).
std::size_t connections_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t n = 0;
  char remote[16];
  for (unsigned state = 0; std::getline(table, line);) {
    unsigned remote_port = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %15[0-9A-F]:%x %x", remote, &remote_port, &state) == 3 &&
        remote_port == port && state == 1 /* ESTABLISHED */)
      ++n;
  }
  return n;
}

TEST(ConnectionCap, CallsBeyondTheProcesssConnectionsWaitForOneToClose) {
  constexpr rlim_t soft = 256;
  const std::size_t cap = connections_within(soft);
  ASSERT_LT(cap, soft);
  test::SoftLimit limit(soft);
  ASSERT_TRUE(limit.ok());

  Unanswering held_host;
  test::RawPeer other([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  auto client = Client::make(Options{}).value();
  task::Runtime runtime(2, 1);
  auto call = [&](std::uint16_t port, std::optional<std::chrono::milliseconds> total) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    r.total_timeout = total;
    return asio::co_spawn(runtime.io(), fetch(runtime, client, std::move(r)), asio::use_future);
  };

  std::vector<std::future<Outcome>> held;
  for (std::size_t i = 0; i < cap + 8; ++i) held.push_back(call(held_host.port, 60s));
  testing::wait_until("the client's connections to be open", [&] { return connections_to(held_host.port) >= cap; });

  // No descriptor is free for another host either: the call waits until its own limit.
  auto late = testing::get_within(call(other.port, 300ms), "a call waiting past its limit");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, Kind::timeout) << late.error().describe();
  EXPECT_NE(late.error().text.find("waiting for a connection"), std::string::npos) << late.error().text;
  EXPECT_EQ(other.accepted(), 0u);
  EXPECT_EQ(connections_to(held_host.port), cap);

  // Without a limit it waits until connections close, here the held ones, reset.
  auto waiting = call(other.port, std::chrono::milliseconds::zero());
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  held_host.close();
  auto answer = testing::get_within(waiting, "the waiting call, once the held ones ended");
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->body, "ok");
  for (auto& h : held) EXPECT_FALSE(testing::get_within(h, "a held call's end").has_value());
}

}  // namespace
}  // namespace morva::http_client
