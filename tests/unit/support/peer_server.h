#pragma once
// The loopback peers of tests/integration/peers, run as child processes, and a few ways for a
// connection to go nowhere.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/loopback_listen.h"
#include "support/wait.h"
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

extern char** environ;

namespace morva::test {

// A peer of tests/integration/peers run as a child process (`python3 -m peers.NAME ARGS`),
// driven over its stdin/stdout lines. The child ends when this object closes its stdin.
class LineChild {
 public:
  LineChild(const std::string& module, const std::vector<std::string>& extra) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string dir = std::string(MORVA_SOURCE_DIR) + "/tests/integration";
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> args{"python3", "-m", module};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) throw std::runtime_error("cannot start the peer");
    in_ = fdopen(to_child[1], "w");
    out_ = from_child[0];
    module_ = module;
  }

  ~LineChild() {
    if (in_) fclose(in_);
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    // It ends once its input closes; one that does not is killed, not waited on for ever.
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  nlohmann::json command(const nlohmann::json& line) {
    write_line(line);
    return read_line();
  }

  // A command whose answer is read later.
  void write_line(const nlohmann::json& line) {
    std::string text = line.dump() + "\n";
    fwrite(text.data(), 1, text.size(), in_);
    fflush(in_);
  }

  nlohmann::json read_line() {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    std::size_t end;
    while ((end = unread_.find('\n')) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) testing::wait_expired("a line from " + module_, testing::kWaitLimit);
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;  // it ended
      unread_.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = unread_.substr(0, end);
    unread_.erase(0, end == std::string::npos ? end : end + 1);
    if (line.empty()) throw std::runtime_error("the peer said nothing");
    auto value = json_read::parse(line);
    if (!value) throw std::runtime_error("the peer said: " + line);
    return *value;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
  std::string unread_;  // read past the last line taken
  std::string module_;
};

// The loopback HTTP/HTTPS peer (peers/server.py).
class PeerServer : public LineChild {
 public:
  // Serves HTTPS too with a fresh test CA made in tls_dir; files come from folder when given.
  explicit PeerServer(const std::filesystem::path& tls_dir, const std::filesystem::path& folder = {})
      : LineChild("peers.server", folder.empty() ? std::vector<std::string>{"--tls-dir", tls_dir.string()}
                                                 : std::vector<std::string>{"--tls-dir", tls_dir.string(),
                                                                            "--folder", folder.string()}) {
    auto hello = read_line();
    http_port = hello.at("http").get<int>();
    https_port = hello.at("https").get<int>();
    ca_file = hello.at("ca").get<std::string>();
  }

  void route(const std::string& path, int status, const nlohmann::json& headers = nlohmann::json::array(),
             const std::string& body = "", int delay_ms = 0, bool chunked = false, bool truncate = false) {
    command({{"op", "route"}, {"path", path}, {"status", status}, {"headers", headers}, {"body", body},
             {"delay_ms", delay_ms}, {"chunked", chunked}, {"truncate", truncate}});
  }

  // Requests to `path` get no answer: `how` is "reset" (RST), "close" (closed without a word) or
  // "partial" (one byte of the status line, then closed).
  // With `times`, only the first that many; later ones get `status` and `body`.
  void failing_route(const std::string& path, const std::string& how, std::optional<int> times = std::nullopt,
                     int status = 200, const std::string& body = "") {
    nlohmann::json line{{"op", "route"}, {"path", path}, {"status", status}, {"body", body}, {"fail", how}};
    if (times) line["fail_times"] = *times;
    command(line);
  }

  nlohmann::json requests() { return command({{"op", "requests"}}).at("requests"); }
  // Forgets the requests logged so far.
  void clear() { command({{"op", "clear"}}); }

  int http_port = 0;
  int https_port = 0;
  std::string ca_file;
};

// The loopback websocket peer over TLS (peers/ws_server.py), with a fresh test CA in tls_dir.
class WsPeer : public LineChild {
 public:
  explicit WsPeer(const std::filesystem::path& tls_dir) : LineChild("peers.ws_server", {"--tls-dir", tls_dir.string()}) {
    auto hello = read_line();
    port = hello.at("port").get<int>();
    ca_file = hello.at("ca").get<std::string>();
  }
  nlohmann::json handshakes() { return command({{"op", "handshakes"}}).at("handshakes"); }
  nlohmann::json received(int conn) { return command({{"op", "received"}, {"conn", conn}}).at("received"); }
  void send(int conn, const std::string& kind, const std::string& data) {
    command({{"op", "send"}, {"conn", conn}, {"kind", kind}, {"data", data}});
  }
  // Sends `count` binary frames of `size` bytes at once; returns once they are written.
  void flood(int conn, std::size_t size, std::size_t count) {
    command({{"op", "flood"}, {"conn", conn}, {"size", size}, {"count", count}});
  }

  int port = 0;
  std::string ca_file;
};

// A loopback listener that never accepts, its queue already full: a connection attempt to it
// gets no answer at all.
struct SilentListener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> queued;
  std::uint16_t port = 0;
  SilentListener() {
    port = listen_on_loopback(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int i = 0; i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      queued.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : queued) close(c);
    close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
};

// A loopback port nobody listens on: bound, then closed.
inline std::uint16_t closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

}  // namespace morva::test
