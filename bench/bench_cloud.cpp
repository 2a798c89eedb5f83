// The cloud binding's transfers on loopback HTTPS, against the curl command line on the same
// server in the same run: 16 MiB down, 16 MiB up, 200 small requests at once through one
// binding (requests per second and the process's peak memory), a small call while 1,000
// slow calls to 20 other hosts are open, and 200 calls at once to a host that answers each
// after 150 ms (or 20 ms), counting the connections the server sees beside curl with eight in
// parallel. Aims: the large transfers within 1.2x of curl, the call under load within 2x, the
// slow host at most 64 connections and 8 left open after the burst. A plain table rather than
// Google Benchmark: one side is another process, and peak memory is one figure per run.
//
//   build/release/bench/bench_cloud [--rounds N] [--bursts N] [--slow N] [--slow-host N]
//       bursts: default the rounds, at least 2 (--rounds 0: the bursts alone)
//       slow: the slow calls open while the call under load is timed, default 1000 (0: none)
//       slow-host: rounds of the slow host's burst, default the rounds (0: none)
//   build/release/bench/bench_cloud --cost N [--slow N]
//       what one small call on a kept connection costs, quiet and with the slow calls open:
//       N calls each side, wall time, CPU time and context switches a call, binding and curl
//
// The server is this program again in a child process (`--serve DIR`): asio with OpenSSL,
// keep-alive HTTP/1.1, using the test CA and server certificate that
// tests/integration/peers/tls.py makes. The Python peer was the bottleneck for both sides
// (see bench/README.md).
//
// curl's start-up is left out by taking curl's own time for each transfer (`-w
// %{time_total}`) in an invocation that fetches the URL several times; the binding's side is
// timed around the same thing, one request from start to reply. Each round makes a new
// binding and runs a new curl, so the first transfer of each pays for connect and handshake
// ("new connection"); the others reuse the connection ("kept connection").

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.h"
#include "cloud/cloud_mode.h"
#include "task/clock.h"
#include "base/error.h"
#include "framework/builder.h"
#include "task/runtime.h"
#include "platform/headless/headless.h"
#include "shell/run.h"
#include "support/fake_keyring.h"
#include "net/http_client.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace stdfs = std::filesystem;
using asio::ip::tcp;
using morva::fail;
using morva::Result;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kHost = "api.drov.example";
constexpr std::string_view kOrigin = "https://api.drov.example";
constexpr std::size_t kBig = 16u << 20;
constexpr int kSmallRequests = 200;
constexpr std::size_t kSmallBody = 300;
constexpr int kWarmPerRound = 4;  // kept-connection transfers after the first, per round
constexpr int kSlowHosts = 20;
// The host that answers late, counted apart from the others by the name its connections ask for.
constexpr std::string_view kLateHost = "late.drov.example";
constexpr std::size_t kPoolWidth = 8;  // the client's connections a host keeps after a burst

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Child processes: the server, curl, and Python for the certificates.

struct Spawned {
  pid_t pid = -1;
  int to_child = -1;    // its stdin, when asked for
  int from_child = -1;  // its stdout
};

Result<Spawned> spawn(const std::vector<std::string>& args, bool with_stdin, const char* dir = nullptr) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  if (with_stdin && pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (with_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Spawned child;
  int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (with_stdin) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (with_stdin) close(in[1]);
    return fail("cannot start " + args[0]);
  }
  child.from_child = out[0];
  child.to_child = in[1];
  return child;
}

Result<void> wait_ok(pid_t pid, const std::string& name) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(name + " failed");
  return {};
}

// Runs a program to its end and returns what it wrote on stdout.
Result<std::string> run(const std::vector<std::string>& args, const char* dir = nullptr) {
  auto child = MORVA_TRY(spawn(args, false, dir));
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(child.from_child, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(child.from_child);
  MORVA_TRY(wait_ok(child.pid, args[0]));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The server side (`--serve DIR`): GET /down answers 16 MiB, POST /up takes any body and answers
// its length, POST /small answers a short JSON object, and POST /slow the same once POST
// /slow/release comes (GET /slow/held answers how many wait). POST /late/MS answers as POST
// /small after MS milliseconds; GET /connections/HOST answers "ACCEPTED OPEN", the connections
// made for that TLS server name so far and those still open. GET /pq/advert is GET /down under
// a path the page bridge forwards (bench/webkit/run.py).

struct Head {
  std::string_view method;
  std::string_view target;
  std::size_t length = 0;
  bool expect_continue = false;
};

std::optional<Head> parse_head(std::string_view text) {
  Head head;
  auto line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = line_end + 2; at < text.size();) {
    auto end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view field = text.substr(at, end - at);
    at = end + 2;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (morva::ascii::iequals(name, "Content-Length")) {
      if (std::from_chars(value.data(), value.data() + value.size(), head.length).ec != std::errc())
        return std::nullopt;
    } else if (morva::ascii::iequals(name, "Expect")) {
      head.expect_continue = morva::ascii::iequals(value, "100-continue");
    }
  }
  return head;
}

using TlsStream = ssl::stream<tcp::socket>;

// The slow calls the server holds: each waits on a timer that only a release ends, cancelled on
// its connection's strand (where the wait began), so a release never races the wait.
struct Held {
  std::mutex lock;
  std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::steady_timer>>> calls;

  std::size_t count() {
    std::lock_guard hold(lock);
    return calls.size();
  }
  void release() {
    std::lock_guard hold(lock);
    for (auto& [strand, timer] : calls) asio::post(strand, [timer] { timer->cancel(); });
    calls.clear();
  }
};

// Connections by the server name their handshake asked for.
struct Connections {
  struct Count {
    std::size_t accepted = 0, open = 0;
  };
  std::mutex lock;
  std::map<std::string, Count, std::less<>> by_name;

  // Counted open for as long as it lives.
  struct Open {
    Connections& all;
    std::string name;
    Open(Connections& c, std::string n) : all(c), name(std::move(n)) {
      std::lock_guard hold(all.lock);
      auto& count = all.by_name[name];
      ++count.accepted;
      ++count.open;
    }
    ~Open() {
      std::lock_guard hold(all.lock);
      --all.by_name[name].open;
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
  };

  std::string text(std::string_view name) {
    std::lock_guard hold(lock);
    auto found = by_name.find(name);
    const Count count = found == by_name.end() ? Count{} : found->second;
    return std::to_string(count.accepted) + " " + std::to_string(count.open);
  }
};

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve_connection(TlsStream stream, const std::string& big, Held& held,
                                       Connections& connections) {
  try {
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    const char* server_name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    Connections::Open counted(connections, server_name ? server_name : "");
    std::string in;
    std::vector<char> sink(256 * 1024);
    const std::string small = R"({"ok":true,"items":[1,2,3],"note":"a short answer, as most API calls get"})";
    for (;;) {
      std::size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
      auto head = parse_head(std::string_view(in).substr(0, n));
      if (!head) co_return;
      std::string key = std::string(head->method) + " " + std::string(head->target);
      if (key == "GET /pq/advert") key = "GET /down";
      in.erase(0, n);
      if (head->expect_continue)
        co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::use_awaitable);
      std::size_t left = head->length;
      std::size_t buffered = std::min(left, in.size());
      in.erase(0, buffered);
      left -= buffered;
      while (left > 0) {
        left -= co_await stream.async_read_some(asio::buffer(sink.data(), std::min(left, sink.size())),
                                                asio::use_awaitable);
      }
      std::string status = "200 OK", received;
      if (key.starts_with("POST /late/")) {
        int ms = 0;
        std::from_chars(key.data() + 11, key.data() + key.size(), ms);
        asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
        key = "POST /small";
      } else if (key.starts_with("GET /connections/")) {
        received = connections.text(std::string_view(key).substr(17));
        key = "GET /connections";
      } else if (key == "POST /slow") {
        auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), asio::steady_timer::time_point::max());
        {
          std::lock_guard hold(held.lock);
          held.calls.emplace_back(co_await asio::this_coro::executor, timer);
        }
        boost::system::error_code released;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, released));
        key = "POST /small";
      } else if (key == "GET /slow/held") {
        received = std::to_string(held.count());
      } else if (key == "POST /slow/release") {
        held.release();
      }
      std::string_view body;
      if (key == "GET /down") {
        body = big;
      } else if (key == "POST /up") {
        received = R"({"received":)" + std::to_string(head->length) + "}";
        body = received;
      } else if (key == "POST /small") {
        body = small;
      } else if (key == "GET /slow/held" || key == "POST /slow/release" || key == "GET /connections") {
        body = received;
      } else {
        status = "404 Not Found";
      }
      std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/" +
                        (key == "GET /down" ? "octet-stream" : "json") +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(body)};
      co_await asio::async_write(stream, pieces, asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The peer hung up: the end of a connection.
  }
}
#pragma GCC diagnostic pop

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context& tls, const std::string& big, Held& held,
                                  Connections& connections) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(acceptor.get_executor()),
                   serve_connection(TlsStream(std::move(socket), tls), big, held, connections), asio::detached);
  }
}

// Prints its port, serves until its stdin ends.
int serve(const stdfs::path& tls_dir) {
  const std::string big = [] {
    std::string b(kBig, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 24);
    return b;
  }();
  try {
    asio::io_context io;
    ssl::context tls(ssl::context::tls_server);
    tls.use_certificate_chain_file((tls_dir / "server.pem").string());
    tls.use_private_key_file((tls_dir / "server.key").string(), ssl::context::pem);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    std::thread([] {
      char c;
      while (read(0, &c, 1) > 0) {
      }
      _exit(0);
    }).detach();
    Held held;
    Connections connections;
    asio::co_spawn(io, accept_loop(acceptor, tls, big, held, connections), asio::detached);
    // Two threads: the burst of small requests comes on up to eight connections at once.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[bench-cloud] server: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The server as seen from the bench: its port and CA; it stops when this goes.
class Server {
 public:
  static Result<std::unique_ptr<Server>> start(const stdfs::path& dir) {
    const std::string peers = std::string(MORVA_SOURCE_DIR) + "/tests/integration";
    MORVA_TRY(run({"python3", "-c",
                   "import sys; from peers import tls; tls.make_certificates(sys.argv[1], tls.product_hosts() + "
                   "['slow%d.drov.example' % i for i in range(int(sys.argv[2]))] + [sys.argv[3]])",
                   dir.string(), std::to_string(kSlowHosts), std::string(kLateHost)},
                  peers.c_str()));
    auto child = MORVA_TRY(spawn({"/proc/self/exe", "--serve", dir.string()}, true));
    auto server = std::make_unique<Server>(child, (dir / "ca.pem").string());
    std::string line;
    for (char c; read(child.from_child, &c, 1) == 1 && c != '\n';) line += c;
    unsigned port = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), port).ec != std::errc() || port == 0 || port > 65535)
      return fail("the server did not say its port");
    server->port = static_cast<std::uint16_t>(port);
    return server;
  }

  Server(Spawned child, std::string ca) : ca_file(std::move(ca)), child_(child) {}
  ~Server() {
    close(child_.to_child);
    close(child_.from_child);
    int status = 0;
    waitpid(child_.pid, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string ca_file;
  std::uint16_t port = 0;

 private:
  Spawned child_;
};

// ---------------------------------------------------------------------------------------------
// The binding's side.

struct Reply {
  long status = 0;
  std::size_t body_size = 0;
  morva::framework::Bytes frame;  // kept, as the bridge keeps it until the page has it
};

// Every request of the bench goes through here: to measure another way of sending (a
// retrying one, say), change this function alone.
// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<Reply>> send(morva::framework::App& app, const morva::cloud_mode::CloudMode& mode,
                                    std::string method, std::string path, std::string body) {
  auto target = mode.resolve(path);
  if (!target) co_return fail(target.error().display());
  morva::cloud_transport::Outgoing out;
  out.client = mode.client();
  out.retryable = morva::cloud_transport::may_retry(method, path, false);
  out.method = std::move(method);
  out.host = target->host.value_or("");
  out.url = std::move(*target);
  if (!body.empty()) out.headers.emplace_back("content-type", "application/octet-stream");
  out.body = std::move(body);
  out.reply_limit = kBig;
  auto into = out.into = std::make_shared<morva::cloud_transport::BytesReply>();
  auto answer = co_await morva::cloud_transport::send_retrying(app, std::move(out));
  if (!answer) co_return fail(answer.error());
  auto reply = morva::cloud_transport::read_reply(std::move(*answer), kBig, std::move(into));
  if (!reply) co_return fail(reply.error().display());
  const std::size_t size = reply->body().size();
  co_return Reply{reply->status, size, std::move(reply->frame)};
}
#pragma GCC diagnostic pop

// The product's application on the scripted desktop: the runtime, clock and warnings a
// request of the page goes through.
struct Application {
  std::istringstream in;
  std::ostringstream out;
  std::unique_ptr<morva::headless::HeadlessPlatform> platform;
  std::shared_ptr<morva::framework::App> app;

  Application() {
    platform = std::make_unique<morva::headless::HeadlessPlatform>(std::vector<std::string>{}, in, out,
                                                                   std::make_unique<morva::testing::FakeKeyring>());
    auto context = morva::run::build_context(morva::framework::embedded_asset_table(), {});
    if (!context) throw std::runtime_error(context.error().text);
    auto built = morva::framework::Builder().build(std::move(context->startup), *platform);
    if (!built) throw std::runtime_error(built.error().text);
    app = std::move(*built);
  }
  ~Application() {
    platform->end_loop();
    app.reset();
  }
};

Result<std::shared_ptr<const morva::cloud_mode::CloudMode>> binding(const Server& server,
                                                                    const morva::task::Clock& clock,
                                                                    std::string_view host = kHost) {
  morva::http_client::Options options;
  options.resolve.push_back({std::string(host), 443, "127.0.0.1", server.port});
  options.extra_ca_file = server.ca_file;
  auto mode = morva::cloud_mode::CloudMode::create("https://" + std::string(host), clock, std::move(options));
  if (!mode) return fail(mode.error());
  return *mode;
}

// One request from the bench's own thread, timed from the call to the reply in hand. The body
// is the caller's copy, made before the clock starts.
Result<double> timed(morva::framework::App& app, const morva::cloud_mode::CloudMode& mode,
                     std::string method, std::string path, std::string body, std::size_t reply_size) {
  auto start = Steady::now();
  auto reply = app.runtime().block_on(send(app, mode, method, path, std::move(body)));
  double ms = ms_since(start);
  if (!reply) return fail(method + " " + path + ": " + reply.error().text);
  if (reply->status != 200 || (reply_size && reply->body_size != reply_size))
    return fail(method + " " + path + ": status " + std::to_string(reply->status) + ", " +
                std::to_string(reply->body_size) + " bytes");
  return ms;
}

// The same request `count` times in one curl invocation; curl's own time for each transfer.
Result<std::vector<double>> curl_times(const Server& server, std::string_view path, int count,
                                       const std::vector<std::string>& request_options, std::size_t reply_size,
                                       std::string_view host = kHost) {
  std::vector<std::string> args{"curl", "-s", "--cacert", server.ca_file, "--connect-to",
                                std::string(host) + ":443:127.0.0.1:" + std::to_string(server.port), "-w",
                                "%{time_total} %{http_code} %{size_download}\\n"};
  args.insert(args.end(), request_options.begin(), request_options.end());
  const std::string url = "https://" + std::string(host) + std::string(path);
  for (int i = 0; i < count; ++i) args.insert(args.end(), {"-o", "/dev/null", url});
  auto out = MORVA_TRY(run(args));
  std::vector<double> times;
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    double seconds = 0;
    long status = 0;
    std::size_t size = 0;
    if (std::sscanf(line.c_str(), "%lf %ld %zu", &seconds, &status, &size) != 3 || status != 200 ||
        (reply_size && size != reply_size))
      return fail("curl " + std::string(path) + ": " + line);
    times.push_back(seconds * 1000);
  }
  if (times.size() != static_cast<std::size_t>(count)) return fail("curl " + std::string(path) + ": short output");
  return times;
}

// ---------------------------------------------------------------------------------------------
// The burst of small requests.

// Small POSTs made at once, each through one of the bindings in turn.
struct Burst {
  explicit Burst(int calls) : left(calls) {}
  std::atomic<int> left;
  std::atomic<int> failed{0};
  std::mutex lock;
  std::string first_error;
  std::promise<void> done;
};

std::string small_body(int i) {
  std::string body = R"({"n":)" + std::to_string(i) + R"(,"pad":")";
  body.append(kSmallBody - body.size() - 2, 'p');
  return body + "\"}";
}

// Each request holds the burst: the last one may still be inside set_value when the waiter wakes.
asio::awaitable<void> small_request(morva::framework::App& app,
                                    std::shared_ptr<const morva::cloud_mode::CloudMode> mode,
                                    std::shared_ptr<Burst> burst, int i, std::string path) {
  auto reply = co_await send(app, *mode, "POST", std::move(path), small_body(i));
  if (!reply || reply->status != 200) {
    ++burst->failed;
    std::lock_guard hold(burst->lock);
    if (burst->first_error.empty()) burst->first_error = reply ? "status " + std::to_string(reply->status) : reply.error().text;
  }
  if (--burst->left == 0) burst->done.set_value();
}

using Modes = std::vector<std::shared_ptr<const morva::cloud_mode::CloudMode>>;

std::shared_ptr<Burst> start_burst(morva::framework::App& app, const Modes& modes, int calls, const std::string& path) {
  auto burst = std::make_shared<Burst>(calls);
  for (int i = 0; i < calls; ++i)
    app.runtime().spawn(small_request(app, modes[static_cast<std::size_t>(i) % modes.size()], burst, i, path));
  return burst;
}

Result<void> end_of(Burst& burst, std::string_view path) {
  burst.done.get_future().wait();
  std::lock_guard hold(burst.lock);
  if (!burst.first_error.empty()) return fail("POST " + std::string(path) + ": " + burst.first_error);
  return {};
}

Result<double> burst_ms(morva::framework::App& app,
                        const std::shared_ptr<const morva::cloud_mode::CloudMode>& mode) {
  auto start = Steady::now();
  auto burst = start_burst(app, {mode}, kSmallRequests, "/small");
  MORVA_TRY(end_of(*burst, "/small"));
  return ms_since(start);
}

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

struct Samples {
  std::vector<double> first, kept;  // ms
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double lowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double highest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// "min-median-max"
std::string spread(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f-%.1f-%.1f", lowest(v), median(v), highest(v));
  return text;
}

// The first line of /proc/loadavg: the machine's load while the bench ran.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

void add(Samples& s, const std::vector<double>& round) {
  s.first.push_back(round.front());
  s.kept.insert(s.kept.end(), round.begin() + 1, round.end());
}

struct Transfer {
  std::string name;
  std::string method, path;
  const std::string* body;  // sent each time; empty for none
  std::size_t reply_size;   // checked when not zero
  std::vector<std::string> curl_options;
  Samples ours, theirs;
};

Result<void> measure_round(morva::framework::App& app, const Server& server,
                           const morva::task::Clock& clock, Transfer& t, bool curl_first) {
  auto ours = [&]() -> Result<void> {
    auto mode = MORVA_TRY(binding(server, clock));
    std::vector<double> times;
    for (int i = 0; i <= kWarmPerRound; ++i) times.push_back(MORVA_TRY(timed(app, *mode, t.method, t.path, *t.body, t.reply_size)));
    add(t.ours, times);
    return {};
  };
  auto theirs = [&]() -> Result<void> {
    add(t.theirs, MORVA_TRY(curl_times(server, t.path, kWarmPerRound + 1, t.curl_options, t.reply_size)));
    return {};
  };
  if (curl_first) MORVA_TRY(theirs());
  MORVA_TRY(ours());
  if (!curl_first) MORVA_TRY(theirs());
  return {};
}

// The small call timed while `slow_calls` calls to kSlowHosts other hosts are open (fresh ones
// each round, spread over the hosts; none: the same call on a quiet client), curl's same call
// beside it in the same round. The ratios are paired: each round's binding over that round's
// curl.
struct UnderLoad {
  Transfer call;
  std::vector<double> kept_ratios, new_ratios;
};

// Asks the server about its held calls, on a client of its own from the bench's thread.
Result<std::string> ask_server(const Server& server, std::string method, std::string path) {
  morva::http_client::Options options;
  options.resolve.push_back({std::string(kHost), 443, "127.0.0.1", server.port});
  options.extra_ca_file = server.ca_file;
  static auto client = morva::http_client::Client::make(std::move(options));
  if (!client) return fail(client.error().describe());
  morva::http_client::Request request;
  request.method = std::move(method);
  request.url = std::string(kOrigin) + path;
  auto answer = (*client)->perform(request);
  if (!answer || answer->status != 200) return fail(path + ": " + (answer ? "status " + std::to_string(answer->status)
                                                                          : answer.error().describe()));
  return answer->body;
}

Result<void> measure_under_load(morva::framework::App& app, const Server& server, const morva::task::Clock& clock,
                                UnderLoad& load, int rounds, int slow_calls) {
  Modes slow;
  for (int h = 0; h < kSlowHosts; ++h)
    slow.push_back(MORVA_TRY(binding(server, clock, "slow" + std::to_string(h) + ".drov.example")));
  const std::string path = "/slow";
  auto last_round = [](const std::vector<double>& v) { return std::vector<double>(v.end() - kWarmPerRound, v.end()); };
  for (int r = 0; r < rounds; ++r) {
    std::shared_ptr<Burst> held;
    if (slow_calls > 0) {
      // Timed once every slow call has reached the server: all their connections are open.
      held = start_burst(app, slow, slow_calls, path);
      const auto give_up = Steady::now() + std::chrono::seconds(60);
      while (MORVA_TRY(ask_server(server, "GET", "/slow/held")) != std::to_string(slow_calls)) {
        if (Steady::now() > give_up) return fail("the slow calls did not all reach the server");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    MORVA_TRY(measure_round(app, server, clock, load.call, r % 2 == 1));
    if (held && held->left.load() != slow_calls) {
      std::lock_guard hold(held->lock);
      return fail(std::to_string(slow_calls - held->left.load()) + " slow calls ended before the call under load was " +
                  "timed (" + (held->first_error.empty() ? "answered" : held->first_error) + ")");
    }
    if (held) {
      MORVA_TRY(ask_server(server, "POST", "/slow/release"));
      MORVA_TRY(end_of(*held, path));
    }
    const Samples& ours = load.call.ours;
    const Samples& theirs = load.call.theirs;
    load.kept_ratios.push_back(median(last_round(ours.kept)) / median(last_round(theirs.kept)));
    load.new_ratios.push_back(ours.first.back() / theirs.first.back());
  }
  return {};
}

std::string ratios(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2fx", lowest(v), median(v), highest(v));
  return text;
}

// ---------------------------------------------------------------------------------------------
// A slow host: kSmallRequests calls at once to a server that answers each after `delay`,
// through one fresh binding, and curl with eight in parallel making the same POSTs, in the same
// round. The server counts the connections of each side.

struct SlowHostSide {
  std::vector<double> ms, opened, left_open, answered, settle_ms;
};

struct SlowHost {
  int delay_ms;
  SlowHostSide ours, theirs;
  std::vector<double> ratios;  // each round's binding over that round's curl, burst time
};

struct ConnectionCount {
  std::size_t accepted = 0, open = 0;
};

Result<ConnectionCount> late_connections(const Server& server) {
  const std::string text = MORVA_TRY(ask_server(server, "GET", "/connections/" + std::string(kLateHost)));
  ConnectionCount count;
  if (std::sscanf(text.c_str(), "%zu %zu", &count.accepted, &count.open) != 2)
    return fail("the server's connection count: " + text);
  return count;
}

// Polls the late host's connections until `done` holds or `limit` passes; the last count and
// the time it took.
template <class Done>
Result<std::pair<ConnectionCount, double>> late_connections_when(const Server& server, Done done,
                                                                 std::chrono::milliseconds limit) {
  const auto start = Steady::now();
  for (;;) {
    auto count = MORVA_TRY(late_connections(server));
    if (done(count) || Steady::now() - start > limit) return std::pair{count, ms_since(start)};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The side that went before has closed its connections, so the next one's open count is its own.
Result<ConnectionCount> quiet_late_host(const Server& server) {
  auto [count, ms] = MORVA_TRY(late_connections_when(server, [](auto c) { return c.open == 0; }, std::chrono::seconds(10)));
  if (count.open != 0) return fail(std::to_string(count.open) + " connections to the slow host stayed open");
  return count;
}

Result<void> measure_slow_host_round(morva::framework::App& app, const Server& server, const morva::task::Clock& clock,
                                     SlowHost& host, bool curl_first) {
  const std::string path = "/late/" + std::to_string(host.delay_ms);
  auto ours = [&]() -> Result<double> {
    const auto before = MORVA_TRY(quiet_late_host(server));
    auto mode = MORVA_TRY(binding(server, clock, kLateHost));
    const auto start = Steady::now();
    auto burst = start_burst(app, {mode}, kSmallRequests, path);
    burst->done.get_future().wait();
    const double ms = ms_since(start);
    // The binding lives on: what it keeps open is what a client would hold after the burst.
    auto [after, settle] = MORVA_TRY(late_connections_when(
        server, [](auto c) { return c.open <= kPoolWidth; }, std::chrono::seconds(5)));
    auto& side = host.ours;
    side.ms.push_back(ms);
    side.opened.push_back(static_cast<double>(after.accepted - before.accepted));
    side.left_open.push_back(static_cast<double>(after.open));
    side.settle_ms.push_back(settle);
    side.answered.push_back(kSmallRequests - burst->failed.load());
    return ms;
  };
  auto theirs = [&]() -> Result<double> {
    const auto before = MORVA_TRY(quiet_late_host(server));
    const std::string body = small_body(0);
    const auto start = Steady::now();
    // curl's start-up (a few ms) is in this time: its own per-transfer times do not add up to
    // the burst's.
    auto times = MORVA_TRY(curl_times(server, path, kSmallRequests,
                                      // -s leaves the parallel progress meter on
                                      {"--no-progress-meter", "--parallel", "--parallel-max", std::to_string(kPoolWidth), "-H",
                                       "content-type: application/octet-stream", "--data-binary", body},
                                      0, kLateHost));
    const double ms = ms_since(start);
    const auto after = MORVA_TRY(late_connections(server));
    auto& side = host.theirs;
    side.ms.push_back(ms);
    side.opened.push_back(static_cast<double>(after.accepted - before.accepted));
    side.answered.push_back(static_cast<double>(times.size()));
    return ms;
  };
  double theirs_ms = 0;
  if (curl_first) theirs_ms = MORVA_TRY(theirs());
  const double ours_ms = MORVA_TRY(ours());
  if (!curl_first) theirs_ms = MORVA_TRY(theirs());
  host.ratios.push_back(ours_ms / theirs_ms);
  return {};
}

// A folder of the run's own under /tmp, removed with everything in it at the end.
struct TempDir {
  stdfs::path dir;
  static Result<TempDir> make() {
    char name[] = "/tmp/morva-bench-cloud-XXXXXX";
    if (!mkdtemp(name)) return fail("cannot make a temporary folder");
    return TempDir{name};
  }
  TempDir(stdfs::path d) : dir(std::move(d)) {}
  TempDir(TempDir&& other) noexcept : dir(std::exchange(other.dir, {})) {}
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!dir.empty()) stdfs::remove_all(dir, ignored);
  }
};

// ---------------------------------------------------------------------------------------------
// What a kept-connection call costs: many in a row, the process's CPU time and context switches
// over them (every thread of the binding's process; curl's own process), a call's share of each.

struct Cost {
  double wall_ms = 0;  // median of the calls
  double cpu_ms = 0, switches = 0;  // a call's share
};

struct Usage {
  double cpu_ms, switches;
  static Usage of(int who) {
    rusage u{};
    getrusage(who, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  }
};

Cost share(const Usage& before, const Usage& after, std::vector<double> times) {
  const auto n = static_cast<double>(times.size());
  return {median(std::move(times)), (after.cpu_ms - before.cpu_ms) / n, (after.switches - before.switches) / n};
}

Result<std::pair<Cost, Cost>> kept_call_cost(morva::framework::App& app, const Server& server,
                                             const morva::task::Clock& clock, int calls) {
  const std::string body = small_body(0);
  auto mode = MORVA_TRY(binding(server, clock));
  MORVA_TRY(timed(app, *mode, "POST", "/small", body, 0));  // the connection, kept from here on
  std::vector<double> ours;
  auto before = Usage::of(RUSAGE_SELF);
  for (int i = 0; i < calls; ++i) ours.push_back(MORVA_TRY(timed(app, *mode, "POST", "/small", body, 0)));
  auto after = Usage::of(RUSAGE_SELF);
  const Cost binding_cost = share(before, after, std::move(ours));

  // curl's first transfer connects; its share is taken out by the difference of two runs.
  auto curl_run = [&](int n) -> Result<std::pair<Usage, std::vector<double>>> {
    auto start = Usage::of(RUSAGE_CHILDREN);
    auto times = MORVA_TRY(curl_times(server, "/small", n, {"-H", "content-type: application/octet-stream",
                                                             "--data-binary", body}, 0));
    auto end = Usage::of(RUSAGE_CHILDREN);
    return std::pair{Usage{end.cpu_ms - start.cpu_ms, end.switches - start.switches}, std::move(times)};
  };
  auto [one, ignored] = MORVA_TRY(curl_run(1));
  auto [many, times] = MORVA_TRY(curl_run(calls + 1));
  times.erase(times.begin());
  const Cost curl_cost = share(one, many, std::move(times));
  return std::pair{binding_cost, curl_cost};
}

Result<void> cost(int calls, int slow_calls) {
  auto made = TempDir::make();
  if (!made) return fail(made.error());
  const stdfs::path& dir = made->dir;
  auto server = MORVA_TRY(Server::start(dir));
  morva::task::SystemClock clock;
  Application application;
  morva::framework::App& app = *application.app;
  auto print = [](const char* name, const Cost& c) {
    std::printf("  %-22s %8.3f ms %8.3f ms %8.1f\n", name, c.wall_ms, c.cpu_ms, c.switches);
  };
  std::printf("%d small POSTs on a kept connection each side: wall (median), CPU and context switches a call\n", calls);
  std::printf("  %-22s %11s %11s %8s\n", "", "wall", "CPU", "switches");
  std::printf("  load average: %s\n", load_average().c_str());
  auto [quiet_ours, quiet_curl] = MORVA_TRY(kept_call_cost(app, *server, clock, calls));
  print("quiet, binding", quiet_ours);
  print("quiet, curl", quiet_curl);
  if (slow_calls > 0) {
    Modes slow;
    for (int h = 0; h < kSlowHosts; ++h)
      slow.push_back(MORVA_TRY(binding(*server, clock, "slow" + std::to_string(h) + ".drov.example")));
    auto held = start_burst(app, slow, slow_calls, "/slow");
    const auto give_up = Steady::now() + std::chrono::seconds(60);
    while (MORVA_TRY(ask_server(*server, "GET", "/slow/held")) != std::to_string(slow_calls)) {
      if (Steady::now() > give_up) return fail("the slow calls did not all reach the server");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto [loaded_ours, loaded_curl] = MORVA_TRY(kept_call_cost(app, *server, clock, calls));
    if (held->left.load() != slow_calls) return fail("slow calls ended before the calls under load were timed");
    MORVA_TRY(ask_server(*server, "POST", "/slow/release"));
    MORVA_TRY(end_of(*held, "/slow"));
    char name[64];
    std::snprintf(name, sizeof name, "%d open, binding", slow_calls);
    print(name, loaded_ours);
    std::snprintf(name, sizeof name, "%d open, curl", slow_calls);
    print(name, loaded_curl);
  }
  std::printf("  load average: %s\n", load_average().c_str());
  return {};
}

Result<void> bench(int rounds, int burst_count, int slow_calls, int slow_host_rounds) {
  auto made = TempDir::make();
  if (!made) return fail(made.error());
  const stdfs::path& dir = made->dir;

  const std::string load_at_start = load_average();
  auto server = MORVA_TRY(Server::start(dir));
  morva::task::SystemClock clock;
  Application application;  // the product's runtime sizes
  morva::framework::App& app = *application.app;

  // The burst first, so that the large bodies do not stand in the peak-memory figure.
  double hwm_before = status_mib("VmHWM");
  std::vector<double> bursts;
  {
    auto mode = MORVA_TRY(binding(*server, clock));
    for (int i = 0; i < burst_count; ++i) bursts.push_back(MORVA_TRY(burst_ms(app, mode)));
  }
  double hwm_after = status_mib("VmHWM");

  std::string upload(kBig, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 40503u) >> 8);
  const stdfs::path upload_file = dir / "upload.bin";
  {
    std::ofstream f(upload_file, std::ios::binary);
    f.write(upload.data(), static_cast<std::streamsize>(upload.size()));
    if (!f) return fail("cannot write " + upload_file.string());
  }
  const std::string nothing;
  std::vector<Transfer> transfers{
      {"16 MiB down", "GET", "/down", &nothing, kBig, {}, {}, {}},
      {"16 MiB up", "POST", "/up", &upload, 0, {"--data-binary", "@" + upload_file.string()}, {}, {}},
  };
  // One untimed transfer of each first. The first few 16 MiB replies of a process come in fresh
  // pages from the system (glibc maps them, until a freed one raises its threshold), about 50 ms
  // of page faults each that curl, writing to /dev/null, never pays; a client that has run a
  // while has its heap grown.
  if (rounds > 0) {
    auto mode = MORVA_TRY(binding(*server, clock));
    for (const auto& t : transfers)
      for (int i = 0; i < 3; ++i) MORVA_TRY(timed(app, *mode, t.method, t.path, *t.body, t.reply_size));
  }
  for (int r = 0; r < rounds; ++r)
    for (auto& t : transfers) MORVA_TRY(measure_round(app, *server, clock, t, r % 2 == 1));

  const std::string call_body = small_body(0);
  const UnderLoad small_call{{"small call", "POST", "/small", &call_body, 0,
                              {"-H", "content-type: application/octet-stream", "--data-binary", call_body}, {}, {}},
                             {}, {}};
  UnderLoad quiet = small_call, under_load = small_call;
  const std::string load_before_slow = load_average();
  if (rounds > 0 && slow_calls > 0) {
    MORVA_TRY(measure_under_load(app, *server, clock, quiet, rounds, 0));
    MORVA_TRY(measure_under_load(app, *server, clock, under_load, rounds, slow_calls));
  }
  const std::string load_after_slow = load_average();

  std::vector<SlowHost> slow_hosts{{150, {}, {}, {}}, {20, {}, {}, {}}};
  for (int r = 0; r < slow_host_rounds; ++r)
    for (auto& host : slow_hosts) MORVA_TRY(measure_slow_host_round(app, *server, clock, host, r % 2 == 1));
  const std::string load_after_slow_host = load_average();

  if (rounds > 0) {
    std::printf("%d rounds; times in ms, min-median-max; ratio of the medians, binding over curl\n\n", rounds);
    std::printf("%-32s %20s %20s %7s\n", "transfer", "binding", "curl", "ratio");
    for (const auto& t : transfers) {
      auto row = [](const std::string& name, const std::vector<double>& a, const std::vector<double>& b) {
        std::printf("%-32s %20s %20s %6.2fx\n", name.c_str(), spread(a).c_str(), spread(b).c_str(),
                    median(a) / median(b));
      };
      row(t.name + ", kept connection", t.ours.kept, t.theirs.kept);
      row(t.name + ", new connection", t.ours.first, t.theirs.first);
    }
  }
  std::vector<double> later(bursts.begin() + 1, bursts.end());
  std::printf("\n%d small POSTs at once through one binding (%zu-byte bodies):\n", kSmallRequests, kSmallBody);
  std::printf("  first burst (new connections): %.1f ms, %.0f requests/s\n", bursts.front(),
              kSmallRequests * 1000 / bursts.front());
  std::printf("  later bursts: %s ms, %.0f requests/s at the median\n", spread(later).c_str(),
              kSmallRequests * 1000 / median(later));
  std::printf("  peak memory (VmHWM): %.1f MiB before, %.1f MiB after\n", hwm_before, hwm_after);
  if (!under_load.kept_ratios.empty()) {
    std::printf("\nA small POST with no other call open, then while %d slow calls to %d other hosts are open\n"
                "(the server holds them all until the round is timed); %d rounds each, ms min-median-max, and\n"
                "each round's binding over that round's curl, min / median / max:\n",
                slow_calls, kSlowHosts, rounds);
    auto rows = [](const char* name, const UnderLoad& u) {
      std::printf("  %s, kept connection: binding %s, curl %s, paired ratio %s\n", name, spread(u.call.ours.kept).c_str(),
                  spread(u.call.theirs.kept).c_str(), ratios(u.kept_ratios).c_str());
      std::printf("  %s, new connection:  binding %s, curl %s, paired ratio %s\n", name, spread(u.call.ours.first).c_str(),
                  spread(u.call.theirs.first).c_str(), ratios(u.new_ratios).c_str());
    };
    rows("quiet", quiet);
    rows("under load", under_load);
    std::printf("  load average before and after: %s / %s\n", load_before_slow.c_str(), load_after_slow.c_str());
  }
  if (slow_host_rounds > 0) {
    std::printf("\n%d POSTs at once to a host answering each late, through one binding and with curl --parallel\n"
                "--parallel-max %zu, the same round; %d rounds, min-median-max; connections as the server counts\n"
                "them, \"open after\" once at most %zu are left (or 5 s passed) with the binding still alive:\n",
                kSmallRequests, kPoolWidth, slow_host_rounds, kPoolWidth);
    auto counts = [](const std::vector<double>& v) {
      char text[64];
      std::snprintf(text, sizeof text, "%.0f-%.0f-%.0f", lowest(v), median(v), highest(v));
      return std::string(text);
    };
    for (const auto& host : slow_hosts) {
      const auto &ours = host.ours, &theirs = host.theirs;
      std::printf("  %d ms an answer, binding: opened %s, open after %s (after %s ms), answered %s, burst %s ms\n",
                  host.delay_ms, counts(ours.opened).c_str(), counts(ours.left_open).c_str(),
                  spread(ours.settle_ms).c_str(), counts(ours.answered).c_str(), spread(ours.ms).c_str());
      std::printf("  %d ms an answer, curl:    opened %s, answered %s, burst %s ms; paired ratio %s\n", host.delay_ms,
                  counts(theirs.opened).c_str(), counts(theirs.answered).c_str(), spread(theirs.ms).c_str(),
                  ratios(host.ratios).c_str());
    }
    std::printf("  load average before and after: %s / %s\n", load_after_slow.c_str(), load_after_slow_host.c_str());
  }
  std::printf("load average at the start and the end: %s / %s\n", load_at_start.c_str(), load_average().c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(argv[2]);
  int rounds = 5, burst_count = 0, slow_calls = 1000, slow_host_rounds = -1, cost_calls = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (flag == "--rounds" && (value > 0 || (i + 1 < argc && std::string_view(argv[i + 1]) == "0"))) rounds = value;
    else if (flag == "--bursts" && value > 1) burst_count = value;
    else if (flag == "--slow" && value >= 0 && i + 1 < argc) slow_calls = value;
    else if (flag == "--slow-host" && value >= 0 && i + 1 < argc) slow_host_rounds = value;
    else if (flag == "--cost" && value > 0) cost_calls = value;
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--bursts N] [--slow N] [--slow-host N] | --cost N [--slow N]\n", argv[0]);
      return 2;
    }
  }
  if (cost_calls > 0) {
    if (auto done = cost(cost_calls, slow_calls); !done) {
      std::fprintf(stderr, "[bench-cloud] %s\n", done.error().text.c_str());
      return 1;
    }
    return 0;
  }
  if (burst_count == 0) burst_count = std::max(rounds, 2);
  if (slow_host_rounds < 0) slow_host_rounds = rounds;
  auto done = bench(rounds, burst_count, slow_calls, slow_host_rounds);
  if (!done) {
    std::fprintf(stderr, "[bench-cloud] %s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}
