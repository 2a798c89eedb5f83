#pragma once
// The cloud bridge's shared state: the application mode, the current binding to an API origin,
// the websocket link, and which API origins the page may bind to.

#include <atomic>
#include <utility>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cloud/cloud_mode.h"
#include "task/async_mutex.h"
#include "framework/json.h"
#include "net/http_client.h"
#include "net/url.h"

namespace morva::ws_bridge {
class WsLink;
class Opening;
}

namespace morva::app_service {

// https anywhere; plain http only on the loopback ("localhost", 127.x.x.x, ::1). `what` names
// the value in the message.
Result<> require_secure_url(std::string_view url_text, std::string_view what);

// The four allowed origins: https on each web domain and on its "api." host.
std::vector<std::string> allowed_api_origins(std::span<const std::string> web_domains);

// An API origin that is well formed, secure and one of the allowed origins.
Result<url::Url> check_api_base(std::string_view text, std::span<const std::string> web_domains);

// Held in memory only: every start begins with none.
enum class AppMode { None, Cloud };

std::string_view mode_name(AppMode mode);

// The page's mode text, read as the inside of a JSON string literal (escapes decoded):
// exactly "none" or "cloud".
std::optional<AppMode> parse_mode(std::string_view text);

// What a switch binds to; no api_url means the built-in API origin.
struct ModeConfig {
  std::optional<std::string> api_url;

  // An object whose "api_url" is a string, null or absent (other keys ignored), or an array of
  // exactly that one value. The error is the reader's account of the mismatch.
  static Result<ModeConfig> from_json(const Json& j);
};

class MorvaAppService {
 public:
  // What a switch to cloud needs: the two web domains (the allowed origins), the settings of the
  // binding's HTTP client (tests' routes and CA) and the clock its jar judges expiry by, which
  // must outlive every binding.
  struct Binding {
    std::vector<std::string> web_domains;
    http_client::Options client_options;
    const task::Clock* clock = nullptr;
  };

  explicit MorvaAppService(Binding binding);

  // Switches the mode. To cloud: binds `config.api_url` (or the built-in origin) with a fresh
  // client and an empty jar, leaving the websocket link alone; a refused origin changes
  // nothing. To none: closes the link and drops the binding. Switches run one at a time, so
  // after any two the mode is cloud exactly when a binding is held. Blocks briefly (it builds
  // an HTTP client): call it off the main thread and off the runtime's network threads.
  Result<> set_mode(AppMode mode, const ModeConfig& config);

  AppMode current_mode() const;

  // The binding a request should use, kept by the caller for as long as the request runs; a
  // later switch replaces it without touching requests in flight. Empty without a binding.
  std::shared_ptr<const cloud_mode::CloudMode> binding() const;
  // Puts `next` in place of the current binding without changing the mode (a cleared session
  // starts over with an empty jar on the same origin).
  void replace_binding(std::shared_ptr<const cloud_mode::CloudMode> next);

  // "https://api." + the first web domain.
  const std::string& builtin_api_origin() const { return builtin_origin_; }
  const Binding& binding_settings() const { return settings_; }

  // The live websocket link, under its own lock, taken only for a moment.
  struct WsSlot {
    std::mutex lock;
    std::shared_ptr<ws_bridge::WsLink> link;
    // "start_ws" calls from their dispatch until they end, in the order the page sent them;
    // closing the slot cancels them too.
    std::vector<std::shared_ptr<ws_bridge::Opening>> opening;
  };
  const std::shared_ptr<WsSlot> ws = std::make_shared<WsSlot>();
  // Numbers websocket connections.
  std::atomic<std::uint64_t> ws_seq{0};
  // The page's switches queue here, so that at most one waits on a blocking thread.
  task::AsyncMutex page_switches;

 private:
  void close_link();

  Binding settings_;
  std::string builtin_origin_;
  std::mutex switching_;  // one switch at a time

  mutable std::shared_mutex mode_lock_;
  AppMode mode_ = AppMode::None;
  mutable std::shared_mutex cloud_lock_;
  std::shared_ptr<const cloud_mode::CloudMode> cloud_;
};

}  // namespace morva::app_service
