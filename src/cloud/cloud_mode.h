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

#include "task/clock.h"
#include "net/cloud_transport.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "net/url.h"

namespace morva::cloud_mode {

// A path the binding refuses is a request refused before sending, as the transport names it.
using cloud_transport::RequestError;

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
      std::string_view text, const task::Clock& clock, http_client::Options client_options = {});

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

}  // namespace morva::cloud_mode
