#pragma once
// Updates of the native client itself: a task that asks the updater, 20 s after start and then
// every six hours, for a newer client in the channel's "desktop" folder, and once one is
// installed records that a restart runs it and tells the page ("shell-update-ready"); the
// page reads the record and applies it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/poison.h"
#include "framework/app.h"
#include "net/url.h"
#include "web_bundle/update_check.h"

namespace morva::shell_update {

inline constexpr std::chrono::seconds kFirstCheckPause{20};
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::string_view kReadyEvent = "shell-update-ready";

// What is ready: an installed client that a restart runs, or one the user fetches from `url`.
struct Available {
  enum class Kind { Restart, Download };
  Kind kind = Kind::Restart;
  std::string version;
  std::string url;  // Download only

  OrderedJson to_json() const;
  bool operator==(const Available&) const = default;
};

class ShellUpdate {
 public:
  // Nothing when nothing is ready, or when a holder failed while changing the record.
  std::optional<Available> get() const;
  // Stores the record, then tells every window.
  void set(framework::App& app, Available available);

 private:
  mutable poison::Mutex<std::optional<Available>> ready_;
};

// Registers an empty record and starts the task; returns at once.
void install(framework::App& app);

// "{channel URL}{folder}/latest.json".
std::expected<url::Url, web_bundle::UpdateError> endpoint(const web_bundle::Config& config, std::string_view folder);

// One check: a newer client downloaded, verified and installed, nothing new, or the failure.
boost::asio::awaitable<Result<std::optional<Available>>> check_and_install(framework::App& app);

// Applies what is ready: false when nothing is; a restart never returns; a download link is
// opened (https only) and answers true.
Result<bool> shell_update_apply(framework::App& app, const ShellUpdate& update);

// "shell_update_status" and "shell_update_apply", on the main thread.
void status_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);
void apply_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);

}  // namespace morva::shell_update
