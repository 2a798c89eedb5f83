// When asio cannot watch a transfer's socket (epoll out of memory, say), that transfer fails
// and the runtime's other transfers go on. The failure is made by standing in for epoll_ctl in
// this binary: off unless a test arms it.

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "support/raw_peer.h"

namespace {

std::atomic<bool> fail_next_socket_watch{false};

bool is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  using Real = int (*)(int, int, int, epoll_event*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (op == EPOLL_CTL_ADD && is_socket(fd) && fail_next_socket_watch.exchange(false)) {
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, event);
}

namespace morva::http_client {
namespace {

namespace asio = task::asio;
using namespace std::chrono_literals;

TEST(SocketWatch, AFailedWatchEndsThatTransferAndTheRestGoOn) {
  test::RawPeer peer([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  auto client = Client::make(Options{}).value();
  task::Runtime runtime(1, 1);
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/";
  auto run = [&] { return asio::co_spawn(runtime.io(), fetch(runtime, client, request), asio::use_future); };

  fail_next_socket_watch = true;
  auto failed = run();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fail_next_socket_watch);
  auto outcome = failed.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, Kind::connect);  // the request never left
  EXPECT_EQ(outcome.error().os_errno, ENOMEM);

  auto next = run();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto answer = next.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->body, "ok");
}

}  // namespace
}  // namespace morva::http_client
