// The desktop program, made to start itself again once its first page has loaded, as it does
// to apply an update. Prints "loaded PID" for every page load and, before the restart,
// "restarting PID CHILD...". The desktop test checks that the new image runs and loads its
// page, and that the old image's page processes end and are reaped.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "platform/gtk/platform.h"
#include "shell/run.h"

namespace {

using morva::framework::App;

constexpr const char* kMarker = "MORVA_TEST_RESTARTED";
std::weak_ptr<App> g_app;

std::string children() {
  const std::string pid = std::to_string(getpid());
  gchar* list = nullptr;
  g_file_get_contents(("/proc/" + pid + "/task/" + pid + "/children").c_str(), &list, nullptr, nullptr);
  std::string out = list ? g_strstrip(list) : "";
  g_free(list);
  return out;
}

gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  std::printf("loaded %d\n", getpid());
  if (!std::getenv(kMarker)) {
    setenv(kMarker, "1", 1);  // the restart keeps the environment
    std::printf("restarting %d %s\n", getpid(), children().c_str());
    g_idle_add([](gpointer) -> gboolean {
      if (auto app = g_app.lock()) app->restart();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  std::fflush(stdout);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  morva::framework::remember_command_line(argc, argv);
  auto platform = morva::gtk::make_platform(argc, argv);
  if (!platform) return 1;
  auto builder = morva::run::make_builder();
  builder.plugin({"restart-once", [](App& app) -> morva::Result<> {
                    g_app = app.weak_from_this();
                    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
                    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                                               on_load_changed, nullptr, nullptr);
                    return {};
                  }, {}});
  return morva::run::run(*platform, {}, std::move(builder));
}
