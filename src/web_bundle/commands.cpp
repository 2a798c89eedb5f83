/*
 * Both commands look up the managed `WebBundle` and resolve with what its store returns, or reject
 * with the lookup's error text when there is none.
 */
#include "web_bundle/commands.h"

#include "web_bundle/store.h"

namespace morva::web_bundle {

void status_command(framework::App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  auto bundle = app.state<WebBundle>();
  if (!bundle) return r.reject(Json(bundle.error().text));
  r.resolve((*bundle)->store.status().to_json());
}

void booted_command(framework::App& app, const framework::InvokeRequest&, const framework::Responder& r) {
  auto bundle = app.state<WebBundle>();
  if (!bundle) return r.reject(Json(bundle.error().text));
  r.resolve((*bundle)->store.mark_booted());
}

}  // namespace morva::web_bundle
