#pragma once
// The page's web bundle commands.

#include "framework/app.h"

namespace morva::web_bundle {

// "web_bundle_status": the installed and pending versions and the last check's outcome.
void status_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);
// "web_bundle_booted": the page has booted; true when that ended a probation.
void booted_command(framework::App& app, const framework::InvokeRequest& call, const framework::Responder& r);

}  // namespace morva::web_bundle
