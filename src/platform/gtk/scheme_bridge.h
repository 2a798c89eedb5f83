#pragma once
// The two custom schemes of every web view: "app" serves the page's own files and "ipc"
// carries the page's calls to native code.

#include <webkit2/webkit2.h>

#include "framework/app.h"

namespace morva::gtk {

// Registers both schemes on `context` (secure, open to CORS requests). Requests go to `app`,
// which outlives the context.
void register_schemes(WebKitWebContext* context, framework::App& app);

}  // namespace morva::gtk
