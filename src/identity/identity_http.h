#pragma once
// The identity service as the page reaches it: through the shell's own HTTP client and cookie
// jar, so the identity session's cookies never live in the page. The cookies survive a restart
// in "identity-session.bin"; the product's web origins are here too.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/cloud_transport.h"
#include "config/release_settings.h"
#include "framework/app.h"
#include "task/async_mutex.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "net/url.h"

namespace morva::identity_http {

// "https://" and the product's web domain: no port, no trailing slash.
std::string product_origin(const release_settings::ReleaseSettings& settings);
// The same on the second web domain, the work one.
std::string work_origin(const release_settings::ReleaseSettings& settings);

inline constexpr std::chrono::seconds kConnectTimeout{20};
// From the start of the connection to the last byte of the body, unless the request sets its own.
inline constexpr std::chrono::seconds kTotalTimeout{40};

// The identity client's HTTP client: no redirects, the jar, connect 20 s, total 40 s; `options`
// carries the test settings (routes, extra CA). Error: "identity client: {}".
Result<std::shared_ptr<const http_client::Client>> build_client(
    std::shared_ptr<cookie_jar::Jar> jar, http_client::Options options);

class IdentityClient {
 public:
  // A client with an empty jar for the identity origin `origin_text`: https, or http on
  // "localhost", "127.0.0.1" or "[::1]"; the path "/" and nothing else. Errors:
  // "identity url: {}", "identity url must be an https origin (got {})", "identity client: {}".
  static Result<std::shared_ptr<const IdentityClient>> create(
      std::string_view origin_text, const task::Clock& clock, http_client::Options options = {});

  const url::Url& url() const { return url_; }
  const std::string& origin() const { return origin_; }  // sent as "Origin"
  const std::shared_ptr<const http_client::Client>& client() const { return client_; }
  cookie_jar::Jar& jar() const { return *jar_; }

  // The Cookie header the jar sends to the origin's root; nothing when there is none or it holds
  // a byte other than visible ASCII and tab.
  std::optional<std::string> cookie_header() const;
  // Adds the pairs of a Cookie header text as plain host-only cookies of the identity host.
  void restore_cookies(std::string_view text) const;

  // One pq link request on the identity origin: "Origin" first, then `headers`, retried as the
  // cloud bridge retries. Errors: "identity unreachable: net:{} {}", "Request failed: {}".
  task::asio::awaitable<Result<cloud_transport::BytesReply>> forward_with(
      framework::App& app, std::string method, std::string path, std::vector<http_client::Header> headers,
      std::optional<std::chrono::milliseconds> timeout, std::string body, bool idempotent) const;

  IdentityClient(url::Url url, std::string origin, std::shared_ptr<const http_client::Client> client,
                 std::shared_ptr<cookie_jar::Jar> jar)
      : url_(std::move(url)), origin_(std::move(origin)), client_(std::move(client)), jar_(std::move(jar)) {}

 private:
  url::Url url_;
  std::string origin_;
  std::shared_ptr<const http_client::Client> client_;
  std::shared_ptr<cookie_jar::Jar> jar_;
};

// The shared identity client, replaced whole when the identity session is forgotten.
class IdentityState {
 public:
  struct Settings {
    std::string origin;  // the built-in identity origin
    http_client::Options client_options;
    const task::Clock* clock = nullptr;  // outlives the state
  };
  // A state holding a new client, or the client's error text.
  static Result<std::shared_ptr<IdentityState>> create(Settings settings);
  // From the app's release settings and clock.
  static Result<std::shared_ptr<IdentityState>> create(framework::App& app);

  // The current client, kept by the caller for as long as its request runs.
  std::shared_ptr<const IdentityClient> current() const;
  // A new client with an empty jar in place of the current one.
  Result<std::shared_ptr<const IdentityClient>> make_client() const;
  void replace(std::shared_ptr<const IdentityClient> next);

  // Set once the persisted cookies were restored (or would have been) and when the client is
  // forgotten: the file is read at most once per process, never into a forgotten client.
  std::atomic<bool> restored{false};
  // Set once that restore has ended (or will never run): callers after it need not queue.
  std::atomic<bool> restore_settled{false};
  // Held by the one restore, so a request arriving meanwhile waits for the cookies.
  task::AsyncMutex restoring;
  // Held by a reseal for its whole file work, and by a sign-out from deleting
  // "identity-session.bin" to swapping the client: an old client never writes its cookies back.
  std::mutex session_file;

  explicit IdentityState(Settings settings, std::shared_ptr<const IdentityClient> first)
      : settings_(std::move(settings)), client_(std::move(first)) {}

 private:
  Settings settings_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const IdentityClient> client_;
};

// The current client, after restoring "identity-session.bin" into it if this is the first call
// in the process (later callers wait for that restore). Never fails visibly.
task::asio::awaitable<std::shared_ptr<const IdentityClient>> restored_client(framework::App& app,
                                                                                 IdentityState& state);

// Persists `client`'s cookies when they differ from `before` (the Cookie header taken before
// the request): rewrites the file, or deletes it when no cookie is left. Does nothing once
// `client` is no longer the current one. Blocks (keyring, disk); failures are ignored.
void reseal(framework::App& app, IdentityState& state, const IdentityClient& client,
            const std::optional<std::string>& before);

// A new client with an empty jar in place of the current one, never restored from the file.
// Call with `state.session_file` held when files were deleted first.
Result<> forget(IdentityState& state);

// "identity_forget": deletes "identity-session.bin" and "identity-logout-pending.bin", then
// forgets the client; null.
task::asio::awaitable<void> identity_forget(framework::App& app, framework::InvokeRequest call,
                                                 framework::Responder r);

}  // namespace morva::identity_http
