#pragma once
// A loopback HTTP/1.1 peer on one thread of its own, for answers no well-behaved server sends
// (broken framing, silence on a kept connection) and for many connections held open at once.
// Each request (head and Content-Length body) goes to a script that returns the bytes to send
// back, or nothing to hold the request unanswered until release(). Connections stay open.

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
#include <vector>

#include "support/loopback_listen.h"

namespace morva::test {

class RawPeer {
 public:
  // The request's head (request line and headers) and its number among all requests received.
  using Script = std::function<std::optional<std::string>(std::string_view head, std::size_t index)>;

  explicit RawPeer(Script script, in_addr_t address = INADDR_LOOPBACK) : script_(std::move(script)) {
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

  // Waits (with a limit) until `n` requests have come in.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return received_ >= n; });
  }

  // Answers every held request, and every later one the script holds, with `bytes`.
  void release(std::string bytes) {
    {
      std::lock_guard lock(mu_);
      released_ = std::move(bytes);
    }
    poke();
  }

  std::uint16_t port = 0;

 private:
  struct Conn {
    std::string in;
    bool held = false;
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
      if (conn.held) return;  // one request at a time on a connection
      auto end = conn.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string head = conn.in.substr(0, end + 4);
      std::size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      if (conn.in.size() < end + 4 + length) return;
      conn.in.erase(0, end + 4 + length);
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
      send_all(fd, *answer);
    }
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& [fd, conn] : conns_) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 1000);
      std::optional<std::string> released;
      {
        std::lock_guard lock(mu_);
        if (ending_) return;
        released = released_;
      }
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      if (released) {
        for (auto& [fd, conn] : conns_) {
          if (!conn.held) continue;
          conn.held = false;
          send_all(fd, *released);
          serve(fd, conn);
        }
      }
      while (true) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        conns_[fd];
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int fd = fds[i].fd;
        auto& conn = conns_[fd];
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          close(fd);
          conns_.erase(fd);
          continue;
        }
        if (n > 0) {
          conn.in.append(buf, static_cast<std::size_t>(n));
          serve(fd, conn);
        }
      }
    }
  }

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  std::size_t accepted_ = 0;
  std::optional<std::string> released_;
  bool ending_ = false;
  std::map<int, Conn> conns_;
  std::thread thread_;
};

}  // namespace morva::test
