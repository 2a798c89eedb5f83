#include "cloud/commands.h"

#include <utility>

#include "cloud/app_service.h"
#include "framework/args.h"

namespace morva::commands {

using app_service::MorvaAppService;
namespace args = framework::args;

boost::asio::awaitable<void> set_mode(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto mode_text = args::required<std::string>(call, "mode");
  if (!mode_text) co_return r.reject(Json(mode_text.error().text));
  auto config_json = args::required<const Json*>(call, "config");
  if (!config_json) co_return r.reject(Json(config_json.error().text));
  auto config = app_service::ModeConfig::from_json(**config_json);
  if (!config) co_return r.reject(Json(args::invalid(call.cmd, "config", config.error())));

  auto mode = app_service::parse_mode(*mode_text);
  if (!mode) co_return r.reject(Json("Invalid mode: " + *mode_text));
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  auto one_at_a_time = co_await (*service)->page_switches.lock();
  // A switch to cloud builds an HTTP client (files, TLS set-up): not on a network thread.
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto work = [service = *service, mode = *mode, config = std::move(*config)] { return service->set_mode(mode, config); };
  auto switched = co_await app.runtime().spawn_blocking(std::move(work));
  if (!switched) co_return r.reject(Json(switched.error()));
  r.resolve(nullptr);
}

boost::asio::awaitable<void> get_current_mode(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  r.resolve(Json(std::string(app_service::mode_name((*service)->current_mode()))));
}

}  // namespace morva::commands
