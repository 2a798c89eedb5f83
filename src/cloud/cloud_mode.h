#pragma once
// One binding to the product's cloud API: a validated origin, an HTTP client that never follows
// a redirect, and the cookie jar its requests share. A binding never changes once made, but for
// its jar's contents; a new mode or a cleared session makes a new one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/clock.h"
#include "framework/ipc.h"
#include "framework/runtime.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "net/url.h"

namespace morva::framework {
class App;
}

namespace morva::cloud_mode {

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

// `text` as a double-quoted literal with backslash escapes, as refusals show a path.
std::string quoted(std::string_view text);

// The page's request headers the bridge passes on: "content-type" (at most 128 bytes) and
// "x-pq-sid" (1 to 128 bytes of A-Z a-z 0-9 - _), names lower-cased, values unchanged, sorted
// by name then value; a value holding a control character is dropped, as is every other name.
std::vector<http_client::Header> allowed_headers(const std::optional<std::vector<http_client::Header>>& map);

// An API origin as text: http or https, a host, an optional port, the path "/" and nothing else.
Result<url::Url> parse_api_base(std::string_view text);

inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kReadTimeout{30};

class CloudMode {
 public:
  // `client_options` carries the test settings (routes, extra CA); the binding sets the rest.
  static Result<std::shared_ptr<const CloudMode>> create(
      std::string_view text, const framework::Clock& clock, http_client::Options client_options = {});

  const url::Url& base() const { return base_; }
  const std::shared_ptr<const http_client::Client>& client() const { return client_; }
  cookie_jar::Jar& jar() const { return *jar_; }

  // The Cookie header value for the origin; nothing when there are no cookies or the value
  // holds a byte a header cannot carry.
  std::optional<std::string> cookie_header() const;

  // The origin's websocket URL: "wss://" for https, "ws://" for http, then host, port and "/ws".
  std::string ws_url() const;

  // `path` on the API origin, query and fragment kept; refused when it could lead anywhere else.
  std::expected<url::Url, RequestError> resolve(std::string_view path) const;

  CloudMode(url::Url base, std::shared_ptr<const http_client::Client> client, std::shared_ptr<cookie_jar::Jar> jar)
      : base_(std::move(base)), client_(std::move(client)), jar_(std::move(jar)) {}

 private:
  url::Url base_;
  std::shared_ptr<const http_client::Client> client_;
  std::shared_ptr<cookie_jar::Jar> jar_;  // the client's too: it sends and keeps cookies through it
};

// ---------------------------------------------------------------------------
// Sending a request for the page: one retry where that is safe, and reading its answer.

// The most of an answer's body a forwarded request keeps (16 MiB + 64 KiB).
inline constexpr std::size_t kReplyLimit = 16'842'752;

// The start of the page's reply frame for an answer: the length of the meta text (4 bytes,
// big-endian), then the meta, {"content_type":…,"status":…} as compact JSON.
std::string frame_head(const std::optional<std::string>& content_type, std::uint16_t status);

// An answer for the page. Its body lives inside the page's reply frame (frame_head, then the
// body), which the transfer fills as the body arrives, so a large answer reaches the page
// without being copied again.
struct BytesReply {
  framework::Bytes frame;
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

// The answer's head (status and headers; the body comes with it, see read_reply), or the
// text "net:{class} {the client's text}". A failed attempt is reported through app.warn; one
// retry after 300 ms on app.clock() when the request is retryable and the class is dns,
// connection_reset or connect_timeout. Nothing is retried once an answer has arrived.
framework::asio::awaitable<Result<http_client::Response>> send_retrying(framework::App& app,
                                                                                             Outgoing request);

// The reply record of an answer: "the answer is too large" past `limit` (a declared length is
// judged before the body), the client's text when the body was cut short. `into` is the
// request's Outgoing::into, when it had one.
std::expected<BytesReply, RequestError> read_reply(http_client::Response answer, std::size_t limit,
                                                   std::shared_ptr<BytesReply> into = nullptr);

}  // namespace morva::cloud_mode
