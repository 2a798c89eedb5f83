#pragma once
// An application on the scripted desktop, built from the real start-up context, for tests that
// need an App. Nothing runs the event loop: call pump() to run what was posted to it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/headless/headless.h"
#include "shell/run.h"
#include "support/fake_keyring.h"
#include "support/scripted_authenticator.h"

namespace morva::testing {

class TestApp {
 public:
  // `clock` and `authenticator` replace the system's and the platform's.
  explicit TestApp(framework::Builder builder = {}, std::shared_ptr<task::Clock> clock = nullptr,
                   std::shared_ptr<framework::Authenticator> authenticator = nullptr)
      : dir_(std::filesystem::temp_directory_path() / ("morva-test-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++))) {
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    auto keyring = std::make_unique<FakeKeyring>();
    keyring_ = keyring.get();
    platform_ = std::make_unique<headless::HeadlessPlatform>(std::vector<std::string>{}, in_, out_,
                                                             std::move(keyring));
    platform_->release_output();
    if (auto* scripted = dynamic_cast<ScriptedAuthenticator*>(authenticator.get())) scripted->attach(*platform_);
    auto ctx = run::build_context(framework::embedded_asset_table(), {});
    if (!ctx) throw std::runtime_error(ctx.error().text);
    auto app = builder.build(std::move(ctx->startup), *platform_, std::move(clock), std::move(authenticator));
    if (!app) throw std::runtime_error(app.error().text);
    app_ = std::move(*app);
  }
  ~TestApp() {
    platform_->end_loop();  // what is still queued may answer runtime tasks: before the runtime ends
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  framework::App& app() { return *app_; }
  headless::HeadlessPlatform& platform() { return *platform_; }
  // The platform's keyring.
  FakeKeyring& keyring() { return *keyring_; }
  std::size_t pump() { return platform_->run_pending(); }
  // The notices written so far, one JSON object a line; clears them.
  std::vector<Json> take_output() {
    std::string text;
    // Runtime threads may be writing lines meanwhile.
    platform_->output().between_lines([&] {
      text = out_.str();
      out_.str("");
    });
    std::vector<Json> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(Json::parse(line));
    return lines;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::istringstream in_;
  std::ostringstream out_;
  FakeKeyring* keyring_ = nullptr;  // owned by the platform
  std::unique_ptr<headless::HeadlessPlatform> platform_;
  std::shared_ptr<framework::App> app_;
};

}  // namespace morva::testing
