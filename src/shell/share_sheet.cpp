/*
 * Answers the page's share request with a fixed failure, after checking that the request itself is
 * well formed.
 */
#include "shell/share_sheet.h"

#include "framework/args.h"

namespace morva::share_sheet {

namespace args = framework::args;

Result<> share_kit(framework::App&, const std::string&, const std::string&,
                              const std::string&) {
  return fail("not available on this device");
}

// Arguments are decoded one at a time and the first bad one ends the command with its own error,
// so the page gets the "not available" text only for a complete request.
boost::asio::awaitable<void> share_kit_command(framework::App& app, framework::InvokeRequest call,
                                               framework::Responder responder) {
  auto mode = args::required<std::string>(call, "mode");
  if (!mode) co_return responder.reject(mode.error());
  auto text = args::required<std::string>(call, "text");
  if (!text) co_return responder.reject(text.error());
  auto file_name = args::required<std::string>(call, "fileName");
  if (!file_name) co_return responder.reject(file_name.error());
  auto shared = share_kit(app, *mode, *text, *file_name);
  if (shared)
    responder.resolve(nullptr);
  else
    responder.reject(shared.error());
}

}  // namespace morva::share_sheet
