#pragma once
// Sending a request for the page, to the cloud API or the identity service: classes of failure,
// the one retry where that is safe, and reading the answer within a limit into the page's
// reply frame. Both the cloud bridge and the identity client send through it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"
#include "net/url.h"
#include "task/clock.h"
#include "task/runtime.h"

namespace morva::cloud_transport {

// A request the bridge sends for the page: refused before sending, or failed on the way.
struct RequestError {
  enum class Kind { Refused, Failed };
  Kind kind;
  std::string text;

  std::string display() const { return (kind == Kind::Refused ? "Request refused: " : "Request failed: ") + text; }
  bool operator==(const RequestError&) const = default;
};

// Every byte is tab or 0x20-0x7E: text a header can carry and a page can be shown.
bool visible_text(std::string_view text);

// The most of an answer's body a forwarded request keeps (16 MiB + 64 KiB).
inline constexpr std::size_t kReplyLimit = 16'842'752;

// The start of the page's reply frame for an answer: the length of the meta text (4 bytes,
// big-endian), then the meta, {"content_type":…,"status":…} as compact JSON.
std::string frame_head(const std::optional<std::string>& content_type, std::uint16_t status);

// An answer for the page. Its body lives inside the page's reply frame (frame_head, then the
// body), which the transfer fills as the body arrives, so a large answer reaches the page
// without being copied again.
struct BytesReply {
  std::vector<std::uint8_t> frame;
  std::optional<std::string> content_type;  // only when every byte is tab or 0x20-0x7E
  std::uint16_t status = 0;

  // A reply holding a copy of `body`.
  static BytesReply of(std::string_view body, std::optional<std::string> content_type, std::uint16_t status);
  // Starts the frame (head only) for an answer whose body is `expected_body` bytes long or so.
  void start(std::optional<std::string> type, std::uint16_t code, std::size_t expected_body);
  std::span<const std::uint8_t> body() const;
  bool operator==(const BytesReply&) const = default;
};

// May the request be sent twice? The two pq requests that are safe by nature, else the page's word.
bool may_retry(std::string_view method, std::string_view path, bool idempotent);

// The class of a failure that left no answer: "connect_timeout", "dns", "tls",
// "connection_reset", "timeout", "connect_failed" or "other" (first match in that order).
std::string_view transport_class(const http_client::Failure& failure);

// One request to send. Retries reuse it, so it holds everything an attempt needs.
struct Outgoing {
  std::shared_ptr<const http_client::Client> client;
  std::string method;  // "GET", else sent as POST
  url::Url url;
  std::vector<http_client::Header> headers;  // appended in order
  std::optional<http_client::Header> first_header;  // goes before `headers`
  std::optional<std::chrono::milliseconds> timeout;  // per attempt
  std::string body;  // not attached when empty
  bool retryable = false;  // may_retry
  std::string host;  // for the warning event only
  // The most of the answer's body the transfer keeps; read_reply's limit.
  std::size_t reply_limit = kReplyLimit;
  // When set, the answer's body is read straight into this reply's frame, not into the
  // answer's own body; read_reply takes it from there.
  std::shared_ptr<BytesReply> into;
};

// An attempt that left no answer, for the warning event "transport failure".
struct FailedAttempt {
  std::string_view host;
  std::string_view cls;  // transport_class
  std::uint64_t elapsed_ms = 0;
  std::uint32_t attempt = 0;
};

// The answer's head (status and headers; the body comes with it, see read_reply), or the
// text "net:{class} {the client's text}". A failed attempt is reported through `failed`; one
// retry after 300 ms on `clock` when the request is retryable and the class is dns,
// connection_reset or connect_timeout. Nothing is retried once an answer has arrived.
task::asio::awaitable<Result<http_client::Response>> send_retrying(
    task::Runtime& runtime, task::Clock& clock, std::function<void(const FailedAttempt&)> failed, Outgoing request);

// The same for a caller with an app: its runtime and clock, and each failed attempt as the
// app's warning event "transport failure" (host, class, elapsed_ms, attempt).
template <class App>
task::asio::awaitable<Result<http_client::Response>> send_retrying(App& app, Outgoing request) {
  auto warn = [&app](const FailedAttempt& f) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["host"] = f.host;
    fields["class"] = f.cls;
    fields["elapsed_ms"] = f.elapsed_ms;
    fields["attempt"] = f.attempt;
    app.warn({"morva_app::cloud_mode", "transport failure", std::move(fields)});
  };
  return send_retrying(app.runtime(), app.clock(), std::move(warn), std::move(request));
}

// The reply record of an answer: "the answer is too large" past `limit` (a declared length is
// judged before the body), the client's text when the body was cut short. `into` is the
// request's Outgoing::into, when it had one.
std::expected<BytesReply, RequestError> read_reply(http_client::Response answer, std::size_t limit,
                                                   std::shared_ptr<BytesReply> into = nullptr);

}  // namespace morva::cloud_transport
