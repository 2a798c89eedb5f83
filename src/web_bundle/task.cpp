/*
 * Runs update checks in the background and serves the page's two commands. The spawned task first
 * settles a front end on probation, then loops over check_now, which the check command also calls.
 * Both paths work on the same WebBundle in the app's state, and without one the task ends and the
 * commands reject.
 */
#include "web_bundle/task.h"

#include "base/log.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {

using framework::App;

namespace {

boost::asio::awaitable<void> run_task(App& app, bool on_probation, task::Clock::Steady::time_point start) {
  auto bundle = app.state<WebBundle>();
  if (!bundle) co_return;
  // On probation the boot window ends first, so the first check starts about 15 seconds after
  // start (10 + 5); otherwise it starts at 5.
  if (on_probation) {
    co_await watch_boot(app, start);
    co_await app.clock().sleep(kFirstCheckPause);
  } else {
    co_await app.clock().sleep_until(start + kFirstCheckPause);
  }
  // The result is dropped because check_now itself records, logs and emits. The interval counts
  // from the end of a check.
  for (;;) {
    (void)co_await check_now(app, **bundle);
    co_await app.clock().sleep(kCheckInterval);
  }
}

}  // namespace

void install(App& app, std::optional<std::string> on_probation) {
  // The task's first wait counts from now, not from when a runtime thread first runs it.
  app.runtime().spawn(run_task(app, on_probation.has_value(), app.clock().now()));
}

boost::asio::awaitable<void> watch_boot(App& app, task::Clock::Steady::time_point start) {
  co_await app.clock().sleep_until(start + kBootWindow);
  auto bundle = app.state<WebBundle>();
  if (!bundle) co_return;
  // A value is the version that was rolled back; empty means there is nothing to reload.
  auto reverted = co_await app.runtime().spawn_blocking([&] { return (*bundle)->store.window_elapsed(); });
  if (!reverted) co_return;
  base::diag("[web-bundle]", *reverted + " did not boot; reverted");
  (void)co_await app.on_main([&app] {
    if (auto main = app.window("main")) (void)main->reload();
  });
}

boost::asio::awaitable<void> check_now_command(App& app, framework::InvokeRequest, framework::Responder r) {
  auto bundle = app.state<WebBundle>();
  if (!bundle) co_return r.reject(Json((bundle.error().text)));
  (void)co_await check_now(app, **bundle);
  r.resolve((*bundle)->store.status().to_json());
}

boost::asio::awaitable<void> apply_command(App& app, framework::InvokeRequest, framework::Responder r) {
  auto bundle = app.state<WebBundle>();
  if (!bundle) co_return r.reject(Json(bundle.error().text));
  if (!(*bundle)->store.pointer("pending")) co_return r.resolve(false);
  // The new start promotes the pending front end; this call is never answered.
  (void)co_await app.on_main([&app] { app.restart(); });
}

}  // namespace morva::web_bundle
