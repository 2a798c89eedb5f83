// One running process per user and data directory. The first process listens on a Unix socket;
// a later one connects, hands over its arguments, working directory and activation token as one
// JSON line, and ends. Only peers of the same user are listened to.

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json_read.h"
#include "base/log.h"
#include "base/xdg_dirs.h"
#include "framework/app.h"

namespace morva::framework {

namespace {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr std::size_t kMaxMessage = 1u << 20;
// A peer that has not sent its whole line by then is dropped, so it cannot hold the next back:
// shorter than a launch's own wait for its answer.
constexpr auto kIdlePeer = 1s;
// How long a second launch waits on each step of the hand-over for a first that may be stuck.
constexpr std::chrono::seconds kHandOverTimeout{2};
// The first process's answer once it has read a hand-over: only then has it been taken.
constexpr std::string_view kTaken = "ok\n";

// The socket lives in the user's runtime directory (or a private folder under /tmp) and is
// named after the data directory, so separate data directories run separately.
std::optional<std::filesystem::path> socket_path(const std::filesystem::path& data_dir) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data_dir.string()) h = (h ^ c) * 1099511628211ull;
  char name[48];
  std::snprintf(name, sizeof name, "morva-%016llx.sock", static_cast<unsigned long long>(h));

  std::filesystem::path dir;
  if (auto rt = xdg::runtime_dir()) {
    dir = std::move(*rt);
  } else {
    dir = "/tmp/morva-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return std::nullopt;  // not a private folder of ours: do not trust it
  return dir / name;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  std::optional<std::string> activation_token;
};

// The hand-over line: {"args": [...], "cwd": "...", "activation_token": "..." (when the launch
// had one)}. Nothing when it is not a JSON object.
std::optional<HandOver> read_hand_over(std::string_view line) {
  auto msg = json_read::parse(line);
  if (!msg || !msg->is_object()) return std::nullopt;
  HandOver h;
  if (auto a = msg->find("args"); a != msg->end() && a->is_array())
    for (const auto& v : *a)
      if (v.is_string()) h.args.push_back(v.get<std::string>());
  if (auto c = msg->find("cwd"); c != msg->end() && c->is_string()) h.cwd = c->get<std::string>();
  if (auto t = msg->find("activation_token"); t != msg->end() && t->is_string()) {
    h.activation_token = usable_activation_token(t->get<std::string>());
  }
  return h;
}

// One connected peer. Touched only on the listener's thread.
struct Peer {
  explicit Peer(stream_protocol::socket s) : socket(std::move(s)) {}
  stream_protocol::socket socket;
  bool served = false;
};

asio::awaitable<void> drop_when_idle(task::Clock& clock, std::shared_ptr<Peer> peer) {
  co_await clock.sleep(kIdlePeer);
  boost::system::error_code ignored;
  if (!peer->served) peer->socket.close(ignored);
}

}  // namespace

// Takes hand-overs one at a time, in the order the peers connected, so a second launch's deep
// links reach the program in launch order. On a thread and io_context of its own: a launch is
// answered within its own time limit however much work the runtime has queued.
class SingleInstanceListener {
 public:
  SingleInstanceListener(App& app, std::filesystem::path path) : app_(app), path_(std::move(path)) {}
  ~SingleInstanceListener() {
    shutdown();
    stop_listening();
  }

  // Takes the socket's name away, so a later launch starts as the first process instead of
  // waiting on one that is leaving. Once only: by then the name may be a new first process's.
  void stop_listening() {
    if (!listening_.exchange(false)) return;
    ::unlink(path_.c_str());
  }

  // Ends the thread. What the listener left waiting on the clock stays until the clock drops it,
  // which must happen while this listener (and so its io_context) still exists.
  void shutdown() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  bool listen() {
    boost::system::error_code ec;
    ::unlink(path_.c_str());  // a socket left by a process that died
    acceptor_.open(stream_protocol(), ec);
    // Child processes (the web engine's) must not hold it: while one did, a restarted or later
    // launch would hand over to a socket nobody answers, and end.
    if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor_.bind(stream_protocol::endpoint(path_.string()), ec);
    if (!ec) acceptor_.listen(16, ec);
    if (ec) return false;
    ::chmod(path_.c_str(), 0600);
    listening_ = true;
    // The loop reaches the listener through `this`: the thread ends before the listener goes,
    // and the loop's frame touches nothing of it when it is destroyed.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "single-instance");
      io_.run();
    });
    return true;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec || !same_user(socket.native_handle())) continue;
      co_await serve(std::make_shared<Peer>(std::move(socket)));
    }
  }

  // Reads the peer's line, answers that it was taken, and hands it to the main thread.
  asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
    asio::co_spawn(io_, drop_when_idle(app_.clock(), peer), asio::detached);
    std::string buffer;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(peer->socket, asio::dynamic_buffer(buffer, kMaxMessage), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    std::optional<HandOver> request;
    if (!ec) request = read_hand_over(std::string_view(buffer).substr(0, n - 1));
    // A program that is leaving takes nothing more: the launch is told so and may start anew.
    if (request && listening_)
      co_await asio::async_write(peer->socket, asio::buffer(kTaken), asio::redirect_error(asio::use_awaitable, ec));
    else
      request.reset();
    peer->served = true;
    boost::system::error_code ignored;
    peer->socket.close(ignored);
    // Not taken unless answered: a launch that gave up waiting has told its user so.
    if (!request || ec) co_return;
    // Deep links and the callback run on the main thread, as at launch.
    app_.run_on_main([&app = app_, h = std::move(*request)]() mutable {
      app.handle_second_instance(std::move(h.args), std::move(h.cwd), std::move(h.activation_token));
    });
  }

  App& app_;
  std::filesystem::path path_;
  std::atomic<bool> listening_{false};
  asio::io_context io_{1};
  stream_protocol::acceptor acceptor_{io_};
  std::thread thread_;
};

namespace {

// Hands the command line to a running process. True when it took it, false when none runs, an
// error when one runs but did not take it.
Result<bool> hand_over(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());

  // Plain blocking calls with socket timeouts: there is no event loop yet, and a first process
  // that is stopped or stuck must not hold this one forever.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const timeval limit{static_cast<time_t>(kHandOverTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto timed_out = [] {
    return fail("the running instance did not answer the hand-over within " +
                std::to_string(kHandOverTimeout.count()) + " s");
  };
  const auto refused = [] { return fail("the running instance closed the hand-over without taking it"); };
  const auto stuck = [](int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ETIMEDOUT; };

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return stuck(errno) ? Result<bool>(timed_out()) : Result<bool>(false);
  if (!same_user(fd)) return false;

  std::error_code cwd_ec;
  Json msg{{"args", remembered_command_line()}, {"cwd", std::filesystem::current_path(cwd_ec).string()}};
  if (const auto& token = remembered_activation_token()) msg["activation_token"] = *token;
  std::string line = dump_json(msg) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return stuck(errno) ? timed_out() : refused();
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  while (answer.size() < kTaken.size() && (answer.empty() || answer.back() != '\n')) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0) return stuck(errno) ? timed_out() : refused();
    if (n == 0) return refused();
    answer.push_back(c);
  }
  if (answer != kTaken) return refused();
  return true;
}

// Ends this process before the event loop ever ran.
[[noreturn]] void leave(App& app, int code) {
  app.platform().about_to_exit(code, false);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void SingleInstancePlugin::stop_listening() {
  if (listener) listener->stop_listening();
}

void SingleInstancePlugin::shutdown() {
  if (listener) listener->shutdown();
}

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  return Plugin{"single-instance", [callback](App& app) -> Result<> {
                  auto state = std::make_shared<SingleInstancePlugin>(callback, nullptr);
                  auto dir = app.data_dir();
                  auto path = dir ? socket_path(*dir) : std::nullopt;
                  if (path) {
                    auto handed = hand_over(*path);
                    if (!handed) {
                      base::diag("[single-instance]", handed.error().text);
                      leave(app, 1);
                    }
                    if (*handed) leave(app, 0);
                    auto listener = std::make_shared<SingleInstanceListener>(app, *path);
                    if (listener->listen()) state->listener = std::move(listener);
                  }
                  if (!state->listener) base::diag("[single-instance]", "not listening for a second launch");
                  app.manage(std::move(state));
                  return {};
                }, {}};
}

}  // namespace morva::framework
