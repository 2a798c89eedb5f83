#pragma once
// A loopback HTTP/1.1 peer on one thread of its own, for answers no well-behaved server sends
// (broken framing, silence on a kept connection) and for many connections held open at once.
// Each request (head and Content-Length body) goes to a script that returns the bytes to send
// back, or nothing to hold the request unanswered until release(). Connections stay open unless
// the peer is told to take one request a connection (RawPeerManner).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listen.h"

namespace morva::test {

// How a RawPeer answers, beside what.
struct RawPeerManner {
  std::chrono::milliseconds delay{0};  // each answer goes this long after its request came
  // A connection takes one request: the next one on it is read and dropped, and the connection
  // closes with no answer, as when a server's keep-alive limit or idle time runs out just as a
  // request comes.
  bool one_request = false;
};

class RawPeer {
 public:
  // The request's head (request line and headers) and its number among all requests received.
  using Script = std::function<std::optional<std::string>(std::string_view head, std::size_t index)>;

  using Manner = RawPeerManner;

  explicit RawPeer(Script script, in_addr_t address = INADDR_LOOPBACK, Manner manner = {})
      : script_(std::move(script)), manner_(manner) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    port = listen_on_loopback(listener_, 1024, address);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  ~RawPeer() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    poke();
    thread_.join();
    for (auto& [fd, conn] : conns_) close(fd);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::size_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Connections taken so far.
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Connections open now (closed by either side: gone).
  std::size_t open() {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Waits (with a limit) until `n` requests have come in.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return received_ >= n; });
  }

  // The body of every request read whole, answered or not, in the order they came.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // Answers every held request, and every later one the script holds, with `bytes`. With
  // `heads_first`, the held requests get every answer's head before any answer's body.
  void release(std::string bytes, bool heads_first = false) {
    {
      std::lock_guard lock(mu_);
      released_ = std::move(bytes);
      heads_first_ = heads_first;
    }
    poke();
  }

  std::uint16_t port = 0;

 private:
  using Clock = std::chrono::steady_clock;

  struct Conn {
    std::string in;
    bool held = false;
    std::optional<std::pair<Clock::time_point, std::string>> due;  // a delayed answer
    bool answered = false;
    bool ending = false;  // hung up: closed at the end of the loop's turn
  };

  void poke() {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
  }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
      } else {
        return;
      }
    }
  }

  // Takes every whole request off the connection's input and answers or holds it.
  void serve(int fd, Conn& conn) {
    for (;;) {
      if (conn.held || conn.due || conn.ending) return;  // one request at a time on a connection
      auto end = conn.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = conn.in.substr(0, end + 4);
      std::size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      if (conn.in.size() < end + 4 + length) return;
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(conn.in.substr(end + 4, length));
      }
      conn.in.erase(0, end + 4 + length);
      if (manner_.one_request && conn.answered) {
        conn.ending = true;
        return;
      }
      std::size_t index;
      std::optional<std::string> released;
      {
        std::lock_guard lock(mu_);
        index = received_++;
        released = released_;
      }
      changed_.notify_all();
      auto answer = script_(head, index);
      if (!answer) answer = released;
      if (!answer) {
        conn.held = true;
        return;
      }
      if (manner_.delay.count() > 0) {
        conn.due.emplace(Clock::now() + manner_.delay, std::move(*answer));
        return;
      }
      answer_now(fd, conn, *answer);
    }
  }

  void answer_now(int fd, Conn& conn, std::string_view answer) {
    send_all(fd, answer);
    conn.answered = true;
  }

  // Sends the delayed answers that are due; the time until the next one, in ms (-1: none).
  int send_due() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [fd, conn] : conns_) {
      if (!conn.due) continue;
      if (conn.due->first <= now) {
        auto answer = std::move(conn.due->second);
        conn.due.reset();
        answer_now(fd, conn, answer);
        serve(fd, conn);
      }
      if (conn.due) next = std::min(next.value_or(conn.due->first), conn.due->first);
    }
    sweep();
    if (!next) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  void drop(int fd) {
    close(fd);
    conns_.erase(fd);
    std::lock_guard lock(mu_);
    --open_;
  }

  void loop() {
    for (;;) {
      const int next_due = send_due();
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& [fd, conn] : conns_) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), next_due < 0 ? 1000 : std::min(next_due, 1000));
      std::optional<std::string> released;
      bool heads_first = false;
      {
        std::lock_guard lock(mu_);
        if (ending_) return;
        released = released_;
        heads_first = std::exchange(heads_first_, false);
      }
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      if (released) {
        const auto split = heads_first ? released->find("\r\n\r\n") : std::string::npos;
        for (auto& [fd, conn] : conns_) {
          if (!conn.held) continue;
          conn.held = false;
          if (split == std::string::npos) {
            answer_now(fd, conn, *released);
            serve(fd, conn);
          } else {
            // The bodies follow once the client has had time to read every head.
            send_all(fd, std::string_view(*released).substr(0, split + 4));
            conn.due.emplace(Clock::now() + std::chrono::milliseconds(200), released->substr(split + 4));
          }
        }
      }
      while (true) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        conns_[fd];
        std::lock_guard lock(mu_);
        ++accepted_;
        ++open_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int fd = fds[i].fd;
        auto& conn = conns_[fd];
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        if (n > 0) {
          conn.in.append(buf, static_cast<std::size_t>(n));
          serve(fd, conn);
        }
      }
    }
  }

  // Closes the connections that hung up.
  void sweep() {
    for (auto at = conns_.begin(); at != conns_.end();) {
      const int fd = at->first;
      const bool ending = at->second.ending;
      ++at;
      if (ending) drop(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  Manner manner_;
  std::optional<std::string> released_;
  bool heads_first_ = false;
  std::vector<std::string> bodies_;
  bool ending_ = false;
  std::map<int, Conn> conns_;
  std::thread thread_;
};

}  // namespace morva::test
