// The scripted desktop: the product with its desktop replaced by JSON lines on stdin/stdout.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/headless/headless.h"
#include "platform/linux/fido2_authenticator.h"
#include "platform/linux/secret_keyring.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  morva::framework::remember_command_line(argc, argv);
  morva::run::Options options;
  std::vector<std::string> urls;
  std::shared_ptr<morva::task::ManualClock> clock;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0) {
      if (i + 1 >= argc) {
        std::cerr << "usage: morva-headless [--settings FILE] [--manual-clock] [URL ...]\n";
        return 2;
      }
      options.settings_file = argv[++i];
    } else if (std::strcmp(argv[i], "--manual-clock") == 0) {
      clock = std::make_shared<morva::task::ManualClock>(std::chrono::steady_clock::now(),
                                                               std::chrono::system_clock::now());
      options.clock = clock;
    } else {
      urls.emplace_back(argv[i]);
    }
  }
  std::ios::sync_with_stdio(false);
  // Event lines come in batches of up to a MiB (a 64 KiB binary frame is an 87 KB line): with
  // the pipe's default 64 KiB the link's thread would wait for the reader many times a batch.
  // Not a pipe, or more than this user may have: left as it is.
  (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  morva::headless::HeadlessPlatform platform(std::move(urls), std::cin, std::cout,
                                             std::make_unique<morva::linux_desktop::SecretServiceKeyring>(),
                                             std::move(clock));
  platform.output().write_events_to(STDOUT_FILENO);
  platform.use_authenticator(std::make_unique<morva::fido2::Fido2Authenticator>(platform, platform));
  return morva::run::run(platform, std::move(options));
}
