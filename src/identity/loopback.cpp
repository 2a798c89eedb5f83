#include "identity/loopback.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.h"
#include "config/release_settings.h"
#include "identity/native_signin.h"

namespace morva::native_signin::loopback {

namespace asio = boost::asio;
using boost::system::error_code;
using Steady = task::Clock::Steady;

namespace {

// Moves the browser off the address that carries the flow id and code. The relative Location keeps
// the same loopback port, and since this connection closes, the browser fetches /signed-in over a
// new one.
constexpr std::string_view kRedirect =
    "HTTP/1.1 302 Found\r\n"
    "Location: /signed-in\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

std::string page(std::string_view status, std::string_view message) {
  const std::string body = std::string("<!doctype html><meta charset=utf-8><title>") + release_settings::kBrand + "</title><p>" +
                           std::string(message) + "</p>";
  return "HTTP/1.1 " + std::string(status) +
         "\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Cache-Control: no-store\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         body;
}

const std::string& signed_in_page() {
  static const std::string text = page("200 OK", "Signed in. You can close this tab and return to Drov.");
  return text;
}

const std::string& refusal_page() {
  static const std::string text = page("400 Bad Request", "This is not a sign-in Drov is waiting for.");
  return text;
}

// Detached tasks end quietly: there is nobody to tell.
void ignore(std::exception_ptr) {}

// Ends the listener at its deadline.
asio::awaitable<void> close_at(task::Clock& clock, Steady::time_point deadline,
                               std::weak_ptr<tcp::acceptor> listener) {
  co_await clock.sleep_until(deadline);
  // The weak pointer lets a listener that ended earlier be freed while this task still sleeps.
  // Closing fails the pending accept, and accept_loop leaves its loop.
  if (auto l = listener.lock()) {
    error_code ec;
    l->close(ec);
  }
}

// What a connection is doing, and so which time limit runs.
enum class Phase { ReadingHead, Answering, Done };

// Shared by serve_one and its limit tasks, which may wake long after the answer went out; the last
// holder frees it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Which limit runs and whether one passed. Touched only on the connection's strand.
  Phase phase = Phase::ReadingHead;
  bool timed_out = false;
};

// Closes the connection when `phase` has not ended by `deadline`.
asio::awaitable<void> limit(task::Clock& clock, Steady::time_point deadline, std::shared_ptr<Connection> c,
                            Phase phase) {
  co_await clock.sleep_until(deadline);
  // A limit wakes even when its phase ended in time. With 5 s limits and a head read after 1 s,
  // the reading limit wakes at 5 s, finds Answering or Done and leaves the socket alone.
  if (c->phase != phase) co_return;
  c->timed_out = true;
  error_code ec;
  c->socket.close(ec);
}

}  // namespace

std::optional<std::string> request_target(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\r'));
  if (!utf8::valid(line)) return std::nullopt;
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  // For "GET /signed-in HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
  // from 4. A third space refuses the line.
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
  const auto method = line.substr(0, first);
  const auto target = line.substr(first + 1, second - first - 1);
  const auto version = line.substr(second + 1);
  if (method != "GET" || !target.starts_with('/') || version.size() < 7 || !version.starts_with("HTTP/1."))
    return std::nullopt;
  return std::string(target);
}

std::string answer(std::string_view head, std::uint16_t port, const ReturnHandler& on_return) {
  const auto target = request_target(head);
  if (!target) return refusal_page();
  if (*target == "/signed-in") return signed_in_page();
  // The request line carries just a path, so the full address is rebuilt with the listener's own
  // port for auth_callback, which wants scheme, host and port.
  const auto signin = native_signin::auth_callback("http://127.0.0.1:" + std::to_string(port) + *target);
  // The redirect goes out only once the handler has answered, so the page has its event first.
  if (signin && on_return && on_return(signin->first, signin->second)) return std::string(kRedirect);
  return refusal_page();
}

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve_one(tcp::socket connection, std::uint16_t port, ReturnHandler on_return,
                                task::Clock& clock, Duration limit_each) {
  auto c = std::make_shared<Connection>(std::move(connection));
  const auto ex = co_await asio::this_coro::executor;
  error_code ec;

  // Runs on this connection's strand, so phase and timed_out need no lock.
  asio::co_spawn(ex, limit(clock, clock.now() + limit_each, c, Phase::ReadingHead), ignore);
  std::string head;
  std::array<char, kReadPiece> piece;
  // The whole head is searched each time because the blank line may be split across two reads. A
  // read can start at 8191 bytes, so the head ends at 9215 at most.
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await c->socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (c->timed_out) co_return;
    head.append(piece.data(), n);
    if (ec) break;  // the end of the stream or an error: what came counts
  }
  c->phase = Phase::Answering;

  // Kept in the frame because async_write refers to these bytes without copying them. The handler
  // runs inside this call, before the answer's limit starts.
  const std::string reply = answer(head, port, on_return);
  asio::co_spawn(ex, limit(clock, clock.now() + limit_each, c, Phase::Answering), ignore);
  co_await asio::async_write(c->socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !c->timed_out) c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->phase = Phase::Done;
  c->socket.close(ec);
}
#pragma GCC diagnostic pop

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, ReturnHandler on_return,
                                  task::Clock& clock, Duration limit_each, Duration lifetime,
                                  std::shared_ptr<StopSignal> stop) {
  error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return;
  const auto ex = co_await asio::this_coro::executor;

  // The stop signal and the deadline both end the loop by closing the socket, on its strand.
  std::weak_ptr<tcp::acceptor> weak = listener;
  if (stop) {
    // The signal may come from another thread and its waiter must not block, hence the post.
    // Holding the listener weakly keeps the stop signal from prolonging its life.
    stop->on_signal([weak] {
      if (auto l = weak.lock())
        asio::post(l->get_executor(), [l] {
          error_code ignored;
          l->close(ignored);
        });
    });
  }
  asio::co_spawn(ex, close_at(clock, clock.now() + lifetime, weak), ignore);

  while (listener->is_open()) {
    tcp::socket connection(asio::make_strand(listener->get_executor()));
    co_await listener->async_accept(connection, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Read before the move below, since the order in which call arguments are evaluated is not
    // fixed.
    const auto conn_ex = connection.get_executor();
    asio::co_spawn(conn_ex, serve_one(std::move(connection), local.port(), on_return, clock, limit_each), ignore);
  }
  listener->close(ec);
}

Result<Listening> listen_with(task::Runtime& runtime, task::Clock& clock,
                                                  ReturnHandler on_return, Duration limit_each, Duration lifetime) {
  auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.io()));
  error_code ec;
  const auto fail = [&] { return morva::fail("loopback: " + ec.message()); };
  // IPv4 loopback only: nothing else may reach the return.
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  if (listener->open(where.protocol(), ec); ec) return fail();
  if (listener->bind(where, ec); ec) return fail();
  if (listener->listen(asio::socket_base::max_listen_connections, ec); ec) return fail();
  const auto local = listener->local_endpoint(ec);
  if (ec) return fail();

  auto stop = std::make_shared<StopSignal>();
  // Taken before the listener is moved into the loop. The socket already listens, so a browser
  // that connects before the loop first runs waits in the backlog.
  const auto ex = listener->get_executor();
  asio::co_spawn(ex, accept_loop(std::move(listener), std::move(on_return), clock, limit_each, lifetime, stop), ignore);
  return Listening{local.port(), std::move(stop)};
}

Result<Listening> listen(framework::App& app) {
  // The application outlives its runtime, so the listener may hold it by reference.
  return listen_with(app.runtime(), app.clock(),
                     [&app](const std::string& flow, const std::string& code) { return deliver(app, flow, code); });
}

}  // namespace morva::native_signin::loopback
