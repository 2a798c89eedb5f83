// The desktop program: the GTK backend running the application.

#include <cstdio>

#include "framework/app.h"
#include "platform/gtk/platform.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  morva::framework::remember_command_line(argc, argv);
  auto platform = morva::gtk::make_platform(argc, argv);
  if (!platform) {
    std::fputs("[startup] cannot open the display\n", stderr);
    return 1;
  }
  return morva::run::run(*platform, {});
}
