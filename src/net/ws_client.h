#pragma once
// The product's websocket client: Boost.Beast over asio and OpenSSL, on the runtime's
// io_context (no loop of its own).
//
// Rules every connection follows: wss only; certificate, host-name checks and SNI always on
// (Beast does none of them by itself); the system roots plus the optional extra CA file; the
// handshake carries the standard websocket headers, Host, and the caller's extra headers, and
// nothing else (Beast's User-Agent is taken out; no Origin). Header values never appear in an
// error text or a log line.
//
// A connection lives on a strand of its own: its reads, writes and the watchdogs that end it
// all run there, which is what Beast asks of a stream used by two tasks at once.

#include <utility>  // before asio: its awaitable.hpp uses std::exchange
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/error.h"
#include "task/clock.h"
#include "net/http_client.h"

namespace morva::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The largest message accepted from the peer (16 MiB); a larger one fails the read.
inline constexpr std::size_t kMaxMessage = 16u << 20;

struct Options {
  // Tests' loopback peers: host:port goes to ip:to_port, the name and checks unchanged.
  std::vector<http_client::Route> resolve;
  // PEM certificates trusted in addition to the system roots.
  std::optional<std::filesystem::path> extra_ca_file;
  std::size_t max_message = kMaxMessage;
};

// Where to connect, taken apart from a "wss://" URL.
struct Target {
  std::string host;  // as in the URL (IPv6 without brackets)
  std::uint16_t port = 443;
  std::string host_header;  // host, and ":port" when it is not 443
  std::string path_and_query;
};

// "wss://" URLs only; the error is why the URL is refused.
Result<Target> parse_target(std::string_view url);

// The TLS context for a trust store (the system roots, plus the extra CA file's certificates
// when there is one), built once and shared by every connection that trusts the same: loading
// the system bundle costs megabytes a context. A few stores are kept, the latest used.
inline constexpr std::size_t kKeptContexts = 4;
inline constexpr std::uintmax_t kMaxCaFile = 4u << 20;
Result<std::shared_ptr<asio::ssl::context>> tls_context(const Options& options);

using Strand = asio::strand<asio::io_context::executor_type>;

// The TLS layer under the websocket. Beast ends every closing handshake (a peer's close frame
// answered, a protocol violation refused, our own close) with a teardown that waits for the
// peer's TLS close; `on_teardown` learns when that starts, so the link can end at once and
// bound the wait on its own clock.
class TlsStream : public asio::ssl::stream<asio::ip::tcp::socket> {
 public:
  using asio::ssl::stream<asio::ip::tcp::socket>::stream;
  std::function<void()> on_teardown;  // on the strand
};

// Found by Beast's unqualified call, and preferred to its own for plain ssl streams.
template <class Handler>
void async_teardown(beast::role_type, TlsStream& stream, Handler&& handler) {
  if (auto hook = stream.on_teardown) hook();
  stream.async_shutdown(std::forward<Handler>(handler));
}

using Stream = beast::websocket::stream<TlsStream>;

// One open connection. Use `stream` only on `strand`.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, std::shared_ptr<asio::ssl::context> tls);
  Strand strand;
  std::shared_ptr<asio::ssl::context> tls;
  Stream stream;
  asio::ip::tcp::resolver resolver;

  // Ends the connection at once: pending and later operations fail, and a connect that has
  // not opened the socket yet never opens it. On the strand only.
  void kill();
  // As kill, from any thread.
  void kill_soon();
  // Whether kill has run. On the strand only.
  bool killed() const { return killed_; }

 private:
  bool killed_ = false;
};

struct ConnectError {
  bool timed_out = false;
  std::string text;  // the client's own description
};

// Resolves (or routes), connects, does the TLS and websocket handshakes with `headers` added,
// all before `deadline` on `clock`. Runs on a new strand of `io`. `made` learns the connection
// before any of it starts, so that the caller can end it early.
asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectError>> connect(
    asio::io_context& io, task::Clock& clock, Target target, std::vector<http_client::Header> headers,
    Options options, std::chrono::steady_clock::time_point deadline,
    std::function<void(const std::shared_ptr<Connection>&)> made = {});

// Kills a connection once the clock reaches its time, unless disarmed first; the time may be
// moved later meanwhile (an idle rule). One task on the strand waits on the clock's alarm until
// the time or the disarm, holding the connection only weakly: a disarmed deadline ends at once
// and frees what it holds. Use `disarm` and `move_to` on the strand.
class Deadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static std::shared_ptr<Deadline> arm(const std::shared_ptr<Connection>& conn, task::Clock& clock,
                                       TimePoint at);
  void disarm() { alarm_->cancel(); }
  void move_to(TimePoint at) { at_ = at; }
  bool fired() const { return fired_; }

  Deadline(TimePoint at, std::unique_ptr<task::Clock::Alarm> alarm) : at_(at), alarm_(std::move(alarm)) {}

 private:
  static asio::awaitable<void> watch(std::shared_ptr<Deadline> self, std::weak_ptr<Connection> conn,
                                     task::Clock& clock);
  TimePoint at_;
  bool fired_ = false;
  std::unique_ptr<task::Clock::Alarm> alarm_;
};

}  // namespace morva::ws_client
