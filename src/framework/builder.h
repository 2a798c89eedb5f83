#pragma once
// Assembles an application: plugins (initialised at build, in registration order), the setup
// hook, the page commands and the custom URI schemes.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"

namespace morva::framework {

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  // The application's page commands, in any order; they join the framework's own. A name
  // offered twice ends the build.
  Builder& commands(std::span<const Command> table);
  Builder& register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  // Registers `value` in the App's state when it is made, before the plugins initialise.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value = std::move(value)](App& app) { app.manage(value); });
    return *this;
  }

  std::vector<std::string> plugin_names() const;
  bool has_scheme(std::string_view scheme) const { return schemes_.contains(std::string(scheme)); }

  // Makes the application and initialises the plugins in order. The first plugin that fails
  // ends the build with its error.
  // `authenticator` replaces the platform's (tests).
  Result<std::shared_ptr<App>> build(StartupContext context, Platform& platform,
                                     std::shared_ptr<task::Clock> clock = nullptr,
                                     std::shared_ptr<Authenticator> authenticator = nullptr);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(App&)>> states_;
  SetupHook setup_;
  std::vector<Command> commands_;
  std::map<std::string, SchemeHandler> schemes_;
};

}  // namespace morva::framework
