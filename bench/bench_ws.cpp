// Inbound websocket binary frames per second: through morva-headless to page events (the
// link's reader, Base64, the event line on stdout, read back here) against a bare Beast client
// reading the same frames from the same server in the same run. Aims: 1 KiB frames within 3x,
// 64 KiB within 1.5x. A plain table rather than Google Benchmark: one side is another process.
// Each round runs both sides back to back; the ratio columns are the min, median and max of the
// rounds' ratios, so a slow spell of a shared machine hits both sides of a ratio.
//
//   build/release/bench/bench_ws [--rounds N] [--size 1|64]
//   build/release/bench/bench_ws --openings N
//
// --size runs one case only (its frame size in KiB), for profiling one side at a time.
// --openings measures memory instead: N rounds of 200 "start_ws" back to back (each replacing
// the link before it), and morva-headless's resident memory after each round. The aim is a
// flat line after the first round, whose figure is the anchor.
//
// The server is the test peer tests/integration/peers/ws_server.py (TLS with its own test CA);
// a "flood" writes N prepared frames in one go, so Python's per-frame cost stays out of it.
// Each side's time runs from the flood command to its last frame in hand.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "support/peer_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kHost = "api.drov.example";

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// morva-headless with its own home, fed on stdin, read line by line from stdout. The output is
// read in large chunks (a 64 KiB frame's line is about 87 KB): reading it a few KiB at a time
// would charge the bench's own system calls and the pipe's wake-ups to the product.
class Headless {
 public:
  Headless(const stdfs::path& home, const stdfs::path& settings) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string()};
    for (const auto& d : {"config", "run"}) stdfs::create_directories(home / d);
    std::vector<std::string> args{MORVA_HEADLESS, "--settings", settings.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start morva-headless");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = fdopen(in[1], "w");
    out_ = out[0];
  }
  pid_t pid() const { return pid_; }
  ~Headless() {
    fclose(in_);
    while (next_line()) {
    }
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  void send(const std::string& line) {
    fputs((line + "\n").c_str(), in_);
    fflush(in_);
  }
  // Reads lines until one holds `needle`; false at the end of output.
  bool until(std::string_view needle) {
    while (auto line = next_line())
      if (line->find(needle) != std::string_view::npos) return true;
    return false;
  }

 private:
  // The next whole line (without its newline), valid until the next call; none at the end.
  std::optional<std::string_view> next_line() {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
        const std::size_t at = static_cast<const char*>(nl) - buf_.data();
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scanned_ = at + 1;
        return line;
      }
      // What was read is kept only from the line in progress on.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
      if (buf_.size() - end_ < kChunk / 2) buf_.resize(buf_.size() * 2);
      const ssize_t n = read(out_, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return std::nullopt;
      end_ += static_cast<std::size_t>(n);
    }
  }

  static constexpr std::size_t kChunk = 1u << 20;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
  std::vector<char> buf_ = std::vector<char>(kChunk);
  std::size_t start_ = 0, scanned_ = 0, end_ = 0;
};

using BareStream = beast::websocket::stream<ssl::stream<asio::ip::tcp::socket>>;

// The bare client: the same checks the product's client makes, nothing after the read.
void bare_connect(BareStream& ws, int port) {
  auto& socket = beast::get_lowest_layer(ws);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), kHost);
  ws.next_layer().set_verify_callback(ssl::host_name_verification(kHost));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.read_message_max(16u << 20);
  ws.handshake(kHost, "/ws?pq_sid=bench");
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value) return value;
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

// Rounds of 200 openings; the resident memory after each.
int openings(Headless& headless, int rounds) {
  constexpr int kPerRound = 200;
  int id = 100;
  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("resident memory after the start: %ld KiB\n", resident_kib(headless.pid()));
  std::printf("| round | openings | resident KiB | against round 1 | seconds |\n|---:|---:|---:|---:|---:|\n");
  long first = 0;
  for (int r = 1; r <= rounds; ++r) {
    const auto start = Steady::now();
    for (int n = 0; n < kPerRound; ++n) {
      headless.send(R"({"op":"invoke","id":)" + std::to_string(++id) +
                    R"(,"cmd":"start_ws","args":{"sid":"bench","auth":"a"}})");
      if (!headless.until("\"connected\"")) return 1;
    }
    const long rss = resident_kib(headless.pid());
    if (r == 1) first = rss;
    std::printf("| %d | %d | %ld | %+.1f%% | %.1f |\n", r, r * kPerRound, rss,
                100.0 * static_cast<double>(rss - first) / static_cast<double>(first), seconds_since(start));
    std::fflush(stdout);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int opening_rounds = 0;
  std::size_t only_size = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--openings") opening_rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--size") only_size = std::strtoul(argv[i + 1], nullptr, 10) * 1024;
  }

  const stdfs::path dir = stdfs::temp_directory_path() / ("morva-bench-ws-" + std::to_string(getpid()));
  stdfs::create_directories(dir);
  morva::test::WsPeer peer(dir / "tls");
  {
    std::ofstream settings(dir / "settings.json");
    settings << R"({"resolve":{"api.drov.example:443":"127.0.0.1:)" << peer.port << R"("},"extraCaFile":")"
             << peer.ca_file << "\"}";
  }

  Headless headless(dir / "home", dir / "settings.json");
  if (!headless.until("\"ready\"")) return 1;
  headless.send(R"({"op":"invoke","id":1,"cmd":"start_ws","args":{"sid":"bench","auth":"a"}})");
  if (!headless.until("\"connected\"")) return 1;
  if (opening_rounds > 0) {
    const int rc = openings(headless, opening_rounds);
    stdfs::remove_all(dir);
    return rc;
  }
  peer.command({{"op", "wait"}, {"conn", 1}});

  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(peer.ca_file);
  ctx.set_verify_mode(ssl::verify_peer);
  BareStream bare(io, ctx);
  bare_connect(bare, peer.port);
  peer.command({{"op", "wait"}, {"conn", 2}});

  std::printf("load average before: %s\n", load_average().c_str());
  std::printf("| frames per second (median of %d) | morva-headless | bare Beast | ratio min | median | max |\n",
              rounds);
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  struct Case {
    std::size_t size, count;
  };
  for (auto [size, count] : {Case{1024, 20000}, Case{65536, 1000}}) {
    if (only_size != 0 && size != only_size) continue;
    std::vector<double> product, plain, ratios;
    for (int r = 0; r < rounds; ++r) {
      auto start = Steady::now();
      peer.write_line({{"op", "flood"}, {"conn", 1}, {"size", size}, {"count", count}});
      for (std::size_t n = 0; n < count; ++n)
        if (!headless.until("morva://ws-bin")) return 1;
      product.push_back(count / seconds_since(start));
      peer.read_line();

      beast::flat_buffer buffer;
      start = Steady::now();
      peer.write_line({{"op", "flood"}, {"conn", 2}, {"size", size}, {"count", count}});
      for (std::size_t n = 0; n < count; ++n) {
        bare.read(buffer);
        buffer.consume(buffer.size());
      }
      plain.push_back(count / seconds_since(start));
      peer.read_line();
      ratios.push_back(plain.back() / product.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("| %zu KiB x %zu | %.0f | %.0f | %.2fx | %.2fx | %.2fx |\n", size / 1024, count, median(product),
                median(plain), ratios.front(), median(ratios), ratios.back());
  }
  std::printf("load average after: %s\n", load_average().c_str());
  beast::error_code ignored;
  bare.close(beast::websocket::close_code::normal, ignored);
  stdfs::remove_all(dir);
  return 0;
}
