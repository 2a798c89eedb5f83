/*
 * Checks for a new version of the program in the background, installs it, and keeps the outcome
 * for the page. Installation of this module registers a shared record and starts a task that
 * waits, checks, and repeats until an update is in place. A found update is stored in the record
 * and announced by an event. The page's two commands read that same record, one to report it and
 * one to act on it by restarting or opening a link.
 */
#include "web_bundle/shell_update.h"

#include "base/log.h"
#include "config/http_settings.h"
#include "config/release_settings.h"
#include "framework/plugins.h"
#include "framework/updater.h"
#include "web_bundle/store.h"

namespace morva::shell_update {

using framework::App;

OrderedJson Available::to_json() const {
  OrderedJson j;
  j["kind"] = kind == Kind::Restart ? "restart" : "download";
  j["version"] = version;
  if (kind == Kind::Download) j["url"] = url;
  return j;
}

std::optional<Available> ShellUpdate::get() const {
  // The result has two layers: what `with` returns, and the optional inside it. If either is
  // empty, the caller gets nullopt.
  auto copy = ready_.with([](const std::optional<Available>& ready) { return ready; });
  return copy ? *copy : std::nullopt;
}

void ShellUpdate::set(App& app, Available available) {
  // Built first, because the next statement moves `available` away. The event goes out after the
  // record is written, so a page that reacts by asking for the status finds the update there.
  const OrderedJson payload = available.to_json();
  ready_.with([&](std::optional<Available>& ready) { ready = std::move(available); });
  app.emit(std::string(kReadyEvent), payload);
}

std::expected<url::Url, web_bundle::UpdateError> endpoint(const web_bundle::Config& config, std::string_view folder) {
  const auto channel = MORVA_TRY(web_bundle::channel_url(config));
  const std::string relative = std::string(folder) + "/latest.json";
  auto u = url::parse(relative, &channel);
  if (!u) return std::unexpected(web_bundle::UpdateError{web_bundle::UpdateError::Kind::Network, "invalid URL: " + relative});
  return std::move(*u);
}

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::optional<Available>>> check_and_install(App& app) {
  MORVA_CO_TRY(auto bundle, app.state<web_bundle::WebBundle>());
  auto url = endpoint(bundle->config, "desktop");
  if (!url) co_return std::unexpected(url.error().text());
  MORVA_CO_TRY(auto plugin, app.state<framework::UpdaterPlugin>());

  auto builder = plugin->builder();
  builder.endpoints({url->href()});
  // These settings are optional: without them the builder keeps its own HTTP options and the check
  // still runs.
  if (auto settings = app.state<release_settings::ReleaseSettings>()) {
    builder.http(http_settings::client_options(**settings));
  }
  MORVA_CO_TRY(auto updater, builder.build());
  MORVA_CO_TRY(auto update, co_await updater.check(app.runtime()));
  // No update is a success with an empty optional, which `run_task` passes over without a log
  // line.
  if (!update) co_return std::optional<Available>();
  MORVA_CO_CHECK(co_await updater.download_and_install(app.runtime(), *update));
  co_return Available{Available::Kind::Restart, update->version, {}};
}
#pragma GCC diagnostic pop

namespace {

boost::asio::awaitable<void> run_task(App& app, task::Clock::Steady::time_point start) {
  co_await app.clock().sleep_until(start + kFirstCheckPause);
  for (;;) {
    // Without the front-end settings or the updater no check can ever run.
    auto bundle = app.state<web_bundle::WebBundle>();
    auto plugin = app.state<framework::UpdaterPlugin>();
    if (!bundle || !plugin) {
      base::diag("[shell-update]", "check failed: " + (bundle ? plugin.error().text : bundle.error().text));
      co_return;
    }
    auto outcome = co_await check_and_install(app);
    if (!outcome) {
      // A failed check does not end the task; it falls through to the pause and is tried again
      // after `kCheckInterval`.
      base::diag("[shell-update]", "check failed: " + outcome.error().text);
    } else if (*outcome) {
      // Read before the next line moves the value out of `outcome`.
      const bool restart = (*outcome)->kind == Available::Kind::Restart;
      if (auto record = app.state<ShellUpdate>()) (*record)->set(app, std::move(**outcome));
      if (restart) co_return;  // installed: the next start runs it, and checks again
    }
    // This pause counts from the end of a check, so the time from one check to the next is the
    // interval plus however long the check took.
    co_await app.clock().sleep(kCheckInterval);
  }
}

}  // namespace

void install(App& app) {
  // The record is registered before the task starts, so the task can find it when it has something
  // to store.
  app.manage(std::make_shared<ShellUpdate>());
  // The first wait counts from now, not from when a runtime thread first runs the task.
  app.runtime().spawn(run_task(app, app.clock().now()));
}

Result<bool> shell_update_apply(App& app, const ShellUpdate& update) {
  auto ready = update.get();
  if (!ready) return false;
  if (ready->kind == Available::Kind::Restart) app.restart();
  // The opener gets the parsed link's `href`, not the stored text, so what is opened is the same
  // URL whose scheme was tested.
  auto link = url::parse(ready->url);
  if (!link || link->scheme != "https")
    return fail("refusing to open the update link " + ready->url + ": only https links are opened");
  auto opener = MORVA_TRY(app.state<framework::OpenerPlugin>());
  MORVA_TRY(opener->opener->open_url(link->href()));
  return true;
}

void status_command(App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  auto record = app.state<ShellUpdate>();
  if (!record) return r.reject(Json(record.error().text));
  auto ready = (*record)->get();
  // Nothing ready is answered with JSON null, not with a rejection.
  r.resolve(ready ? ready->to_json() : OrderedJson(nullptr));
}

void apply_command(App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  auto record = app.state<ShellUpdate>();
  if (!record) return r.reject(Json(record.error().text));
  auto applied = shell_update_apply(app, **record);
  // Only a refused link or a failed opener rejects; with no update ready, `applied` holds false
  // and the call resolves with it.
  if (!applied) return r.reject(Json(applied.error().text));
  r.resolve(*applied);
}

}  // namespace morva::shell_update
