#pragma once
// What drives downloaded front ends while the program runs: the task that watches a new
// front end's boot window and checks for updates, and the page's commands that ask for a check
// or apply what is staged.

#include <optional>
#include <string>

#include "framework/app.h"

namespace morva::web_bundle {

inline constexpr std::chrono::seconds kBootWindow{10};
inline constexpr std::chrono::seconds kFirstCheckPause{5};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// Starts the task on the runtime and returns at once; it runs until the process ends.
void install(framework::App& app, std::optional<std::string> on_probation);

// The boot window of the front end on probation, from `start`: when it ends unconfirmed for
// the second time, the front end is rolled back and the main window reloaded.
boost::asio::awaitable<void> watch_boot(framework::App& app, task::Clock::Steady::time_point start);

// "web_bundle_check_now": one check of its own, then the status.
boost::asio::awaitable<void> check_now_command(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder r);
// "web_bundle_apply": restarts into the staged front end, or answers false without one.
boost::asio::awaitable<void> apply_command(framework::App& app, framework::InvokeRequest call,
                                           framework::Responder r);

}  // namespace morva::web_bundle
