#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "framework/builder.h"
#include "task/clock.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::framework {

using task::ManualClock;

namespace {

using namespace std::chrono_literals;

using testing::wait_until;

// A connection to the listener, as a second launch (or anything else of the user) makes one.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A listener that takes nobody in lets the connect wait once its backlog is full: not forever.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(testing::kWaitLimit).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect");
  }
  ~Peer() { ::close(fd_); }
  void send(const std::string& bytes) {
    // The listener may close on us mid-way; what it answers is what counts.
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything the listener sent, once it has closed; nothing while it is open.
  std::optional<std::string> closed_with() {
    char buf[64];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      return got_;  // the end, or a reset when it closed with our bytes unread
    }
  }
  // Waits for the listener to close and returns what it sent.
  std::string answer() {
    std::optional<std::string> got;
    wait_until("the listener to close", [&] { return (got = closed_with()).has_value(); });
    return *got;
  }

 private:
  int fd_;
  std::string got_;
};

// A running application with the single-instance listener in a private runtime folder, on a
// clock the test moves. Hand-overs it dispatched are in `got`, once `pump` ran them.
struct Listening {
  std::filesystem::path runtime = std::filesystem::temp_directory_path() /
                                  ("morva-si-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::vector<std::string>> got;
  std::unique_ptr<testing::TestApp> t;

  Listening() {
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Builder builder;
    builder.plugin(single_instance_plugin(
        [this](App& app, std::vector<std::string> args, std::string cwd, std::optional<std::string> token) {
          EXPECT_TRUE(app.on_main_thread());
          args.push_back(cwd);
          args.push_back(token.value_or("<no token>"));
          got.push_back(std::move(args));
        }));
    t = std::make_unique<testing::TestApp>(std::move(builder), clock);
  }
  ~Listening() {
    t.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
  }
  std::filesystem::path socket() const {
    for (const auto& e : std::filesystem::directory_iterator(runtime))
      if (e.path().extension() == ".sock") return e.path();
    throw std::runtime_error("no socket");
  }
  // Hands over one launch and waits until the main thread ran it.
  void hand_over(const std::string& arg) {
    Peer peer(socket());
    std::size_t before = got.size();
    peer.send(R"({"args":["morva",")" + arg + R"("],"cwd":"/w"})" "\n");
    EXPECT_EQ(peer.answer(), "ok\n");
    wait_until("the hand-over on the main thread", [&] {
      t->pump();
      return got.size() > before;
    });
    EXPECT_EQ(got.back(), (std::vector<std::string>{"morva", arg, "/w", "<no token>"}));
  }

  static int& counter() {
    static int n = 0;
    return n;
  }
};

TEST(SingleInstance, ASilentPeerIsDroppedAfterASecondAndTheNextIsServed) {
  Listening l;
  Peer silent(l.socket());
  silent.send(R"({"args":[)");  // a line begun is not a line
  wait_until("the silent peer's time-out to start", [&] { return l.clock->sleepers() == 1; });
  l.clock->advance(999ms);
  EXPECT_FALSE(silent.closed_with().has_value());
  l.clock->advance(1ms);  // returns once the peer is closed
  EXPECT_EQ(silent.closed_with(), "");
  l.hand_over("morva://books");
  EXPECT_EQ(l.got.size(), 1u);
}

TEST(SingleInstance, ALineThatIsNotAHandOverIsClosedUnanswered) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not JSON", "morva://books\n"},
      {"not an object", R"(["morva","morva://books"])" "\n"},
      {"nested too deep", R"({"args":)" + std::string(600, '[') + std::string(600, ']') + "}\n"},
      {"longer than the limit", std::string((1u << 20) + 1, ' ') + "{}\n"},
  };
  Listening l;
  for (const auto& c : cases) {
    Peer peer(l.socket());
    peer.send(c.bytes);
    EXPECT_EQ(peer.answer(), "") << c.what;
  }
  l.t->pump();
  EXPECT_TRUE(l.got.empty());
  l.hand_over("after");
}

// Neither a busy main thread nor a runtime whose workers are all taken holds the launches back:
// each is answered once it is read and queued, and delivered, in order, when the main thread
// gets to it.
TEST(SingleInstance, HandOversAreTakenWhileTheMainThreadAndTheRuntimeAreBusy) {
  Listening l;
  // More blockers than the runtime has workers, so none is free until the end of the test.
  std::promise<void> release;
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } at_end{release};
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 16; ++i) boost::asio::post(l.t->app().runtime().io(), [gate] { gate.wait(); });
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 50; ++i) {
    peers.push_back(std::make_unique<Peer>(l.socket()));
    std::string line = R"({"args":["morva","morva://books?id=spc_)" + std::to_string(i) + R"("],"cwd":"/w")";
    if (i % 2) line += R"(,"activation_token":"launch_TIME)" + std::to_string(i) + R"(")";
    peers.back()->send(line + "}\n");
  }
  for (auto& p : peers) EXPECT_EQ(p->answer(), "ok\n");
  EXPECT_TRUE(l.got.empty());  // nothing ran on the main thread yet
  wait_until("the fifty hand-overs on the main thread", [&] {
    l.t->pump();
    return l.got.size() == 50;
  });
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(l.got[i], (std::vector<std::string>{"morva", "morva://books?id=spc_" + std::to_string(i), "/w",
                                                  i % 2 ? "launch_TIME" + std::to_string(i) : "<no token>"}));
}

}  // namespace
}  // namespace morva::framework
