/*
 * Starts the application and runs its event loop. run raises the descriptor limit, has
 * build_context assemble settings, configuration, assets and access rules on a separate thread,
 * then shares the settings with the application and builds it from the builder it was given. A
 * context or build failure is logged and ends the process with code 101. Once the loop runs, the
 * event handlers at the end raise the main window on a reopen, a notification click or a second
 * launch.
 */
#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/fd_limit.h"
#include "base/log.h"
#include "config/acl.h"
#include "config/config_tree.h"
#include "passkey/passkey.h"
#include "shell/deep_link.h"
#include "shell/commands.h"
#include "shell/menu.h"
#include "shell/setup.h"
#include "web_bundle/protocol.h"

namespace morva::run {

using framework::App;

namespace {

constexpr std::size_t kConfigStack = 8u << 20;

// _Exit runs no destructors or exit handlers and need not flush stdio, so the streams are flushed
// by hand first.
[[noreturn]] void context_panicked(std::string_view why) {
  base::diag("[startup]", "generated start-up context panicked during creation: " + std::string(why));
  std::fflush(nullptr);
  std::_Exit(101);
}

// Runs build_context on a thread of its own with an 8 MiB stack and waits for it.
Context build_context_on_own_thread(const Options& options) {
  // Lives on the caller's stack while the new thread writes to it, which works because the caller
  // joins that thread before returning. result starts as a failure, so a context must be stored
  // for the start to succeed.
  struct Job {
    const Options* options;
    Result<Context> result = fail("no result");
  } job{&options};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets the job
  // through arg.
  int err = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        // Linux allows 15 characters in a thread name, and this one uses all of them.
        pthread_setname_np(pthread_self(), "startup-context");
        // What a library throws (memory, say) ends start-up with the same line as a failure.
        try {
          job->result = build_context(framework::embedded_asset_table(), *job->options);
        } catch (const std::exception& e) {
          job->result = fail(e.what());
        } catch (...) {
          job->result = fail("unknown failure");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so err goes to strerror.
  if (err != 0) {
    base::diag("[startup]", std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    std::fflush(nullptr);
    std::abort();
  }
  // The join must come before result is read; it also makes the thread's writes visible here.
  pthread_join(thread, nullptr);
  if (!job.result) context_panicked(job.result.error().text);
  return std::move(*job.result);
}

}  // namespace

Result<Context> build_context(const framework::AssetTable& assets, const Options& options) {
  auto settings = release_settings::compiled();
  // An override file is applied on top of valid compiled settings. Failures of either step end up
  // in the check below.
  if (settings && options.settings_file)
    settings = release_settings::apply_override_file(std::move(*settings), *options.settings_file);
  if (!settings) return fail(settings.error());

  Context ctx;
  ctx.startup.config = MORVA_TRY(config_tree::build(*settings));
  ctx.startup.assets = std::make_unique<framework::EmbeddedAssets>(assets);
  // Reads the configuration stored two lines above, so it cannot move before it.
  ctx.startup.package_info = MORVA_TRY(config_tree::package_info(ctx.startup.config));
  ctx.startup.default_window_icon = config_tree::default_window_icon();
  ctx.startup.window_icons = config_tree::window_icons();
  ctx.startup.authority =
      std::make_shared<const framework::Authority>(acl::manifest_table(), MORVA_TRY(acl::access_table()));
  // Moved last, because config_tree::build above still reads the settings.
  ctx.settings = std::move(*settings);
  return ctx;
}

framework::Builder make_builder() {
  framework::Builder builder;
  // The state flags cover size, position and maximized state; visibility is not among them.
  builder.plugin(framework::single_instance_plugin(on_second_instance))
      .plugin(framework::window_state_plugin(framework::kStateSize | framework::kStatePosition |
                                             framework::kStateMaximized))
      .plugin(framework::updater_plugin());
  builder.register_asynchronous_uri_scheme_protocol("app", web_bundle::protocol);
  builder.plugin(framework::opener_plugin(false))
      .plugin(framework::dialog_plugin())
      .plugin(framework::deep_link_plugin())
      .plugin(framework::notification_plugin());
  builder.plugin(passkey::init());
  builder.plugin(framework::empty_plugin("kit-share"))
      .plugin(framework::empty_plugin("device-keys"))
      .plugin(framework::empty_plugin("push"));
  builder.setup(setup::setup).commands(commands::all());
  return builder;
}

int run(framework::Platform& platform, Options options, framework::Builder builder) {
  // Every call to the cloud and every kept connection is a descriptor.
  fd_limit::raise();
  Context ctx = build_context_on_own_thread(options);
  // Shared, because the application keeps the settings as managed state while this function goes
  // on reading them.
  auto settings = std::make_shared<release_settings::ReleaseSettings>(std::move(ctx.settings));
  if (settings->installed_executable) framework::set_executable_path(*settings->installed_executable);
  platform.authenticator().configure(
      {settings->relying_party_id, settings->fido_test_device, settings->fido_silence});
  // Before the plugins initialise: the passkey plugin asks for the relying-party id.
  builder.manage(settings);
  // Takes over the start-up data and the clock; ctx.settings was moved out earlier and is not used
  // again.
  auto app = builder.build(std::move(ctx.startup), platform, std::move(options.clock));
  if (!app) {
    base::diag("error while building morva app:", app.error().text);
    std::fflush(nullptr);
    std::_Exit(101);
  }
  // Blocks until the event loop ends, then hands its exit code to the caller.
  int code = (*app)->run(on_run_event);
  return code;
}

void on_run_event(App& app, const framework::RunEvent& event) {
  // A reopen brings no activation token, so show_main uses plain focus; a notification click
  // passes on the token it has.
  if (event.kind == framework::RunEvent::Kind::Reopen) menu::show_main(app);
  // A click on a notification: the page learns of it through the focus rule.
  if (event.kind == framework::RunEvent::Kind::Activated) menu::show_main(app, event.activation_token);
}

void on_second_instance(App& app, std::vector<std::string> /*args*/, std::string /*cwd*/,
                        std::optional<std::string> activation_token) {
  // The second launch's arguments and directory are ignored here; its token lets this instance's
  // window come forward.
  menu::show_main(app, std::move(activation_token));
}

void on_open_urls(App& app, const Json& payload, const std::function<void(App&, const std::string&)>& open) {
  // The opener is passed in by the caller and runs once for each URL, in payload order; an empty
  // list opens nothing.
  for (const auto& url : deep_link::payload_urls(payload)) open(app, url);
}

}  // namespace morva::run
