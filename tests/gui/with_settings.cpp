// The desktop program with the release settings of the file named by MORVA_TEST_SETTINGS laid
// over the compiled-in ones, as the scripted desktop takes them: the GUI tests reach the
// software security key through it.

#include <cstdlib>

#include "framework/app.h"
#include "platform/gtk/platform.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  morva::framework::remember_command_line(argc, argv);
  auto platform = morva::gtk::make_platform(argc, argv);
  if (!platform) return 1;
  morva::run::Options options;
  if (const char* file = std::getenv("MORVA_TEST_SETTINGS")) options.settings_file = file;
  return morva::run::run(*platform, std::move(options));
}
