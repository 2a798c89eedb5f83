/*
 * Gathers plugins, commands, scheme handlers and hooks through chained calls, then assembles an
 * App from them. build checks the assets and command names before creating the App, then runs the
 * state callbacks and last the plugin initializers, which can therefore rely on the states. The
 * App gets copies of the builder's lists.
 */
#include "framework/builder.h"

#include <algorithm>

#include "framework/core_commands.h"

namespace morva::framework {

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::commands(std::span<const Command> table) {
  // Replaces the table from an earlier call instead of adding to it.
  commands_.assign(table.begin(), table.end());
  return *this;
}

Builder& Builder::register_asynchronous_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  schemes_[std::move(scheme)] = std::move(handler);
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p.name);
  return names;
}

Result<std::shared_ptr<App>> Builder::build(StartupContext context, Platform& platform,
                                            std::shared_ptr<task::Clock> clock,
                                            std::shared_ptr<Authenticator> authenticator) {
  if (!context.assets) return fail("the start-up context has no assets");
  std::vector<Command> commands(core_commands().begin(), core_commands().end());
  commands.insert(commands.end(), commands_.begin(), commands_.end());
  // Sorting brings equal names together, so comparing neighbours also finds a command that repeats
  // a core one.
  std::ranges::sort(commands, command_order, &Command::name);
  const auto twice = std::ranges::adjacent_find(commands, {}, &Command::name);
  if (twice != commands.end()) return fail("the command " + std::string(twice->name) + " is offered twice");
  App::Parts parts{std::move(context), &platform, std::move(clock), std::move(authenticator),
                   plugins_,           setup_,    std::move(commands), schemes_};
  auto app = std::make_shared<App>(std::move(parts));
  for (const auto& manage : states_) manage(*app);
  // Plugins initialize in the order they were added; the first failure ends the build, and later
  // ones are not started.
  for (const auto& p : app->plugins_) {
    if (!p.init) continue;
    if (auto done = p.init(*app); !done)
      return fail("plugin " + p.name + " failed to initialize: " + done.error().text);
  }
  return app;
}

}  // namespace morva::framework
