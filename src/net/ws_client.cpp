/*
 * Opens a wss connection and hands it back only once the TCP connect and the TLS and websocket
 * handshakes have all succeeded. A parsed target goes to connect, which takes a shared TLS
 * context, makes a connection on a new strand, arms a deadline and runs the opening steps on that
 * strand. An overdue attempt ends when the deadline kills the connection: the step in progress
 * fails and the result is reported as a timeout. The connection's and deadline's flags need no
 * lock because they are used on the strand; the cache of TLS contexts has a mutex.
 */
#include "net/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "base/fs.h"
#include "net/url.h"

namespace morva::ws_client {

namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;

Result<Target> parse_target(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return fail("URL error: not an absolute URL");
  if (u->scheme != "wss") return fail("URL error: only wss:// is supported");
  if (!u->host || u->host->empty()) return fail("URL error: no host name");
  if (!u->username.empty() || !u->password.empty()) return fail("URL error: credentials in the URL");
  Target t;
  t.host = *u->host;
  // An IPv6 host comes bracketed: "[::1]" has 5 characters, so substr(1, 3) leaves "::1". The Host
  // header below keeps the brackets.
  if (t.host.starts_with('[')) t.host = t.host.substr(1, t.host.size() - 2);
  // The parser drops a port equal to the scheme's default, so no port here means 443.
  t.port = u->port.value_or(443);
  t.host_header = u->host_string();
  // The query is stored without its "?", which goes back on here; a query present but empty still
  // gives "/a?".
  t.path_and_query = (u->path.empty() ? "/" : u->path) + (u->query ? "?" + *u->query : "");
  return t;
}

Connection::Connection(Strand s, std::shared_ptr<ssl::context> t)
    : strand(s), tls(std::move(t)), stream(s, *tls), resolver(s) {}

void Connection::kill() {
  // The flag is for open: cancelling and closing reach only work already under way. Socket errors
  // are ignored because it may be unopened or already closed, so a second kill does no harm.
  killed_ = true;
  resolver.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void Connection::kill_soon() {
  // The posted handler owns a reference, so the connection lives until kill has run even if the
  // caller lets go. shared_from_this needs a connection already held by a shared_ptr.
  asio::post(strand, [self = shared_from_this()] { self->kill(); });
}

// g++ 12 pairs asio's frame allocator with the wrong delete in these frames and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::shared_ptr<Deadline> Deadline::arm(const std::shared_ptr<Connection>& conn, task::Clock& clock,
                                        TimePoint at) {
  auto deadline = std::make_shared<Deadline>(at, clock.alarm());
  asio::co_spawn(conn->strand, watch(deadline, conn, clock), asio::detached);
  return deadline;
}

// Sleeps until at_, then looks at the clock again, because move_to only writes at_ and wakes
// nothing. With the time moved from 10 s to 15 s, the wake at 10 s finds 10 < 15 and sleeps for
// the rest.
asio::awaitable<void> Deadline::watch(std::shared_ptr<Deadline> self, std::weak_ptr<Connection> conn,
                                      task::Clock& clock) {
  for (;;) {
    const bool due = co_await self->alarm_->wait_until(self->at_);
    if (!due) co_return;  // disarmed
    if (clock.now() < self->at_) continue;  // moved later while asleep
    // Set in the same strand turn as the kill, so connect finds it true when the aborted step
    // returns.
    self->fired_ = true;
    if (auto c = conn.lock()) c->kill();
    co_return;
  }
}

namespace {

Result<std::shared_ptr<ssl::context>> make_tls(const std::optional<std::filesystem::path>& extra_ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1, ec);
  if (extra_ca_file) {
    auto store = http_client::trust_store_with(*extra_ca_file);
    if (!store) return fail(store.error().text);
    SSL_CTX_set_cert_store(ctx->native_handle(), store->release());  // the context owns it now
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("cannot read the system's trusted roots");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<beast::error_code> open(Connection& c, const Target& target,
                                        const std::vector<http_client::Header>& headers, const Options& options) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(c.stream);
  // A kill before the socket is open has nothing to close, and the connect would open it
  // afterwards: it is honoured here instead.
  const beast::error_code killed = asio::error::operation_aborted;
  if (c.killed()) co_return killed;
  const http_client::Route* route = nullptr;
  // There is no break, so the last matching route wins. A route changes only the endpoint: the
  // name sent and checked below is still the target's.
  for (const auto& r : options.resolve)
    if (r.host == target.host && r.port == target.port) route = &r;
  if (route) {
    auto address = asio::ip::make_address(route->ip, ec);
    if (ec) co_return ec;
    co_await socket.async_connect(tcp::endpoint(address, route->to_port),
                                  asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto found = co_await c.resolver.async_resolve(target.host, std::to_string(target.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    // The resolver's answer may already be queued when kill cancels it, and would then arrive as a
    // success.
    if (c.killed()) co_return killed;
    co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return ec;

  // Beast leaves all three to the caller: the server name, the host-name check, verification.
  SSL* ssl = c.stream.next_layer().native_handle();
  beast::error_code no_address;
  // Parsing is only a test here: an error means the host is a name. TLS server names cannot be IP
  // addresses, so an address skips that step and is checked against the certificate's IP entries
  // below.
  asio::ip::make_address(target.host, no_address);
  if (no_address && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)
    co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A "*" must then be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = no_address ? X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size())
                             : X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
  if (set != 1) co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  c.stream.next_layer().set_verify_mode(ssl::verify_peer);

  // The server name, the host check and the verify mode must be set by now, since the certificate
  // is judged during this handshake.
  co_await c.stream.next_layer().async_handshake(ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;

  c.stream.read_message_max(options.max_message);
  // The headers are copied in, as the decorator stays with the stream after this call. The erase
  // comes before the inserts, so a User-Agent given by the caller is still sent.
  c.stream.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  co_await c.stream.async_handshake(target.host_header, target.path_and_query,
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tls_context(const Options& options) {
  // The key is the extra file's content, not its name: a file written anew is read anew.
  std::optional<std::string> key;
  if (options.extra_ca_file) {
    auto pem = fs::read_file(*options.extra_ca_file, kMaxCaFile);
    if (!pem) return make_tls(options.extra_ca_file);  // fails with the store's own words
    key = std::move(*pem);
  }
  struct Kept {
    std::optional<std::string> key;
    std::shared_ptr<ssl::context> ctx;
  };
  static std::mutex mu;
  static std::deque<Kept> kept;
  // Held while a context is built too, so callers arriving together with the same new key build it
  // once. Without an extra file the key is empty, which is the entry for the system roots alone.
  std::lock_guard lock(mu);
  for (const auto& k : kept)
    if (k.key == key) return k.ctx;
  auto ctx = MORVA_TRY(make_tls(options.extra_ca_file));
  kept.push_back({std::move(key), ctx});
  // The oldest built goes first, and a hit does not move an entry: a fifth store pushes out the
  // first. Connections using a dropped context keep it alive through their own shared_ptr.
  if (kept.size() > kKeptContexts) kept.pop_front();
  return ctx;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectError>> connect(
    asio::io_context& io, task::Clock& clock, Target target, std::vector<http_client::Header> headers,
    Options options, std::chrono::steady_clock::time_point at,
    std::function<void(const std::shared_ptr<Connection>&)> made) {
  auto tls = tls_context(options);
  if (!tls) co_return std::unexpected(ConnectError{false, tls.error().text});
  auto conn = std::make_shared<Connection>(asio::make_strand(io), std::move(*tls));
  if (made) made(conn);
  auto deadline = Deadline::arm(conn, clock, at);
  // The handshake and the watchdog share the connection's strand.
  auto work = [&]() -> asio::awaitable<std::optional<ConnectError>> {
    auto ec = co_await open(*conn, target, headers, options);
    deadline->disarm();
    // Asked before ec, because a fired deadline makes open fail with a plain abort error that
    // would hide the timeout.
    if (deadline->fired()) co_return ConnectError{true, "timeout"};
    if (ec) co_return ConnectError{false, ec.message()};
    co_return std::nullopt;
  };
  auto task = work();
  // The lambda refers to this coroutine's locals, which stay alive because the coroutine is
  // suspended here until the work ends.
  auto failed = co_await asio::co_spawn(conn->strand, std::move(task), asio::use_awaitable);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return conn;
}

#pragma GCC diagnostic pop

}  // namespace morva::ws_client
