#pragma once
// The setup hook: runs once on the main thread when the event loop is ready, creates the
// shared state in its fixed order and opens the main window.

#include <optional>
#include <string>

#include "framework/app.h"

namespace morva::setup {

// The page global through which the page learns the operating system.
inline constexpr const char* kOsMarkerScript = "window.__MORVA_OS__ = \"linux\";";

Result<> setup(framework::App& app);

// Registers the cloud bridge's state after binding it to the built-in API origin; a refused
// binding is one stderr line and leaves mode none.
void open_cloud_bridge(framework::App& app);

// Opens the downloaded front ends' store, repairs and promotes at start-up, and registers it;
// answers the version now on probation, if any.
Result<std::optional<std::string>> open_web_bundle(framework::App& app);

// Builds the main window from its configuration entry: hidden, restored, then shown once.
Result<framework::Window> build_main_window(framework::App& app);

}  // namespace morva::setup
