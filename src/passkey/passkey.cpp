/*
 * Answers the page's passkey commands and adds the page script that leads to them. Script and
 * commands depend on the same test, a configured relying party that the authenticator serves.
 * Getting and creating a credential share one coroutine, which passes the request text to the
 * ceremony and turns its outcome into a resolve or a reject.
 */
#include "passkey/passkey.h"

#include "config/release_settings.h"
#include "framework/args.h"
#include "framework/page_scripts.h"
#include "passkey/passkey_ceremony.h"

namespace morva::passkey {

namespace {

boost::asio::awaitable<void> ceremony(framework::App& app, framework::InvokeRequest call, framework::Responder r,
                                      passkey_request::Kind kind) {
  auto options = framework::args::required<std::string>(call, "requestJson");
  if (!options) co_return r.reject(OrderedJson(options.error().text));
  auto outcome = co_await passkey_ceremony::run(app, kind, std::move(*options));
  if (!outcome) co_return r.reject(outcome.error().to_json());
  // The credential is dumped to text first, so the page receives one JSON string and has to parse
  // it, not an object.
  r.resolve(OrderedJson(outcome->dump()));
}

}  // namespace

std::string relying_party_id(const framework::App& app) {
  auto settings = app.state<release_settings::ReleaseSettings>();
  return settings ? (*settings)->relying_party_id : std::string();
}

bool supported(framework::App& app) {
  const std::string rp_id = relying_party_id(app);
  // An empty id, meaning no settings or none configured, is unsupported without asking the
  // authenticator.
  return !rp_id.empty() && app.authenticator().supported_for(rp_id);
}

std::string_view page_script() { return page_scripts::get("passkey_bridge.js"); }

framework::Plugin init() {
  framework::Plugin plugin{"passkey", {}, {}};
  plugin.init = [](framework::App& app) -> Result<> {
    if (supported(app)) app.add_plugin_script(std::string(page_script()));
    return {};
  };
  return plugin;
}

void inapp_supported_command(framework::App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  r.resolve(supported(app));
}

boost::asio::awaitable<void> get_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  // Not a coroutine itself: it moves the call and responder into the shared one and returns that
  // for the caller to await.
  return ceremony(app, std::move(call), std::move(r), passkey_request::Kind::Get);
}

boost::asio::awaitable<void> create_command(framework::App& app, framework::InvokeRequest call,
                                            framework::Responder r) {
  return ceremony(app, std::move(call), std::move(r), passkey_request::Kind::Create);
}

}  // namespace morva::passkey
