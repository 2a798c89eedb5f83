#pragma once
// The program's spine: assembles the application, has the start-up context built on its own
// thread, builds the application from it and hands the main thread to the event loop.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/release_settings.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "framework/builder.h"

namespace morva::run {

struct Options {
  // Scripted desktop only: release settings that replace the compiled-in ones.
  std::optional<std::filesystem::path> settings_file;
  // The program's clock; the system's when empty.
  std::shared_ptr<task::Clock> clock;
};

struct Context {
  framework::StartupContext startup;
  release_settings::ReleaseSettings settings;
};

// Builds the start-up context. Runs on the configuration thread.
Result<Context> build_context(const framework::AssetTable& assets, const Options& options);

// The builder chain: the plugins in their order, the setup hook, the command table.
framework::Builder make_builder();

// Runs the program assembled by `builder` (the product's own unless a test adds to it);
// returns the exit code when the event loop ends.
int run(framework::Platform& platform, Options options = {}, framework::Builder builder = make_builder());

// Called on the main thread for every run event after setup.
void on_run_event(framework::App& app, const framework::RunEvent& event);
// Called by the single-instance listener when the program is launched again.
void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd,
                        std::optional<std::string> activation_token);
// The deep-link plugin's new-URL event: a JSON array of URL strings, each handed to `open`.
void on_open_urls(framework::App& app, const Json& payload,
                  const std::function<void(framework::App&, const std::string&)>& open);

}  // namespace morva::run
