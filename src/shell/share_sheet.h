#pragma once
// Sharing through the system's share sheet: there is none on this platform.

#include <expected>
#include <string>

#include "task/runtime.h"

#include "framework/app.h"

namespace morva::share_sheet {

// Always fails with "not available on this device"; reads none of its arguments.
Result<> share_kit(framework::App& app, const std::string& mode, const std::string& text,
                              const std::string& file_name);

// The "share_kit" command: decodes "mode", "text" and "fileName", then calls share_kit.
boost::asio::awaitable<void> share_kit_command(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder responder);

}  // namespace morva::share_sheet
