#pragma once
// The loopback return listener of a sign-in: a minimal HTTP/1.1 server on 127.0.0.1 that lives
// at most 600 s, hands a sign-in return to the sign-in state, sends the browser on to a small
// signed-in page and refuses everything else. One request per connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "framework/app.h"
#include "identity/native_signin.h"

namespace morva::native_signin::loopback {

using Duration = task::Clock::Steady::duration;
using boost::asio::ip::tcp;

// Bounds reading a request head, and separately sending the answer.
inline constexpr std::chrono::seconds kConnectionLimit{5};
inline constexpr std::chrono::seconds kLifetime{600};
// Reading a head stops once it holds this much (it grows in pieces of at most 1024 bytes).
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kReadPiece = 1024;

// A sign-in return (flow id, browser code): true when accepted.
using ReturnHandler = std::function<bool(const std::string& flow, const std::string& code)>;

struct Listening {
  std::uint16_t port = 0;
  std::shared_ptr<StopSignal> stop;
};

// Starts a listener on 127.0.0.1 with a port the system picks, handing returns to
// native_signin::deliver. "loopback: {}" with the system's text when it cannot bind.
Result<Listening> listen(framework::App& app);
// The same with any return handler, on `clock`.
Result<Listening> listen_with(task::Runtime& runtime, task::Clock& clock,
                                                  ReturnHandler on_return, Duration limit = kConnectionLimit,
                                                  Duration lifetime = kLifetime);

// Accepts until the stop signal, the end of `lifetime` or an accept failure, then closes the
// listening socket. Each connection is served by a task of its own.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, ReturnHandler on_return,
                                         task::Clock& clock, Duration limit, Duration lifetime,
                                         std::shared_ptr<StopSignal> stop);

// Reads one request head and answers it, each within `limit`; a head that does not arrive in
// time gets no answer.
boost::asio::awaitable<void> serve_one(tcp::socket connection, std::uint16_t port, ReturnHandler on_return,
                                       task::Clock& clock, Duration limit);

// The target of a "GET {target} HTTP/1.x" request line (the head up to its first CR).
std::optional<std::string> request_target(std::string_view head);

// The answer to a request head: the redirect to the signed-in page for an accepted return, the
// signed-in page, or the refusal page.
std::string answer(std::string_view head, std::uint16_t port, const ReturnHandler& on_return);

}  // namespace morva::native_signin::loopback
