#pragma once
// The page's cloud bridge commands.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cloud/cloud_mode.h"
#include "framework/app.h"

namespace morva::identity_http {
class IdentityClient;
}

namespace morva::cloud {

// Where a pq link request goes.
enum class Target { Api, Identity };

// The request description the page sends in the "morva-request" header.
struct PqMeta {
  std::string method;
  std::string path;
  std::optional<std::vector<http_client::Header>> headers;
  std::optional<std::uint64_t> timeout_ms;
  Target target = Target::Api;
  bool idempotent = false;

  // One JSON object and nothing after it but white space: "method" and "path" strings,
  // "headers" an object of strings or null, "timeout_ms" an unsigned integer or null, "target"
  // "api" or "identity", "idempotent" a boolean; other keys ignored, none twice.
  static std::optional<PqMeta> from_json(std::string_view text);
};

// The most of a request body the bridge forwards (16 MiB + 64 KiB), and the longest a request
// may ask to wait.
inline constexpr std::size_t kBodyLimit = 16'842'752;
inline constexpr std::chrono::milliseconds kMaxTimeout{120'000};

// The gate and the send: one of the three pq link requests, to the binding's API origin (with
// the product's web origin as "origin") or, for Target::Identity, through `identity`.
boost::asio::awaitable<Result<cloud_transport::BytesReply>> pq_forward(
    framework::App& app, std::string body, std::shared_ptr<const cloud_mode::CloudMode> binding,
    std::shared_ptr<const identity_http::IdentityClient> identity, PqMeta meta, std::string product_origin);

// Length of the meta (4 bytes, big-endian) ‖ {"content_type":…,"status":…} ‖ body: the reply's
// own frame (cloud_transport::frame_head, filled as the answer arrived), handed over, not copied.
framework::Bytes frame_reply(cloud_transport::BytesReply reply);

// "cloud_api_bytes": the "morva-request" header and a byte body; answers the reply frame.
boost::asio::awaitable<void> cloud_api_bytes(framework::App& app, framework::InvokeRequest call,
                                             framework::Responder r);

// "set_mode": {"mode": "none" | "cloud", "config": {"api_url": ...}}; answers null.
boost::asio::awaitable<void> set_mode(framework::App& app, framework::InvokeRequest call, framework::Responder r);
// "get_current_mode": "none" or "cloud".
boost::asio::awaitable<void> get_current_mode(framework::App& app, framework::InvokeRequest call,
                                              framework::Responder r);

}  // namespace morva::cloud
