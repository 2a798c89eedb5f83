#pragma once
// The framework's and its plugins' own page commands ("plugin:window|close"), those this
// product offers: events, closing and dragging windows, the application's name and version,
// the deep-link plugin's current URLs and notifications.

#include "framework/ipc.h"

namespace morva::framework {

class App;

// Answers `call` and returns true when the key is one of these commands; false otherwise.
bool handle_core_command(App& app, const InvokeRequest& call, const Responder& responder);

}  // namespace morva::framework
