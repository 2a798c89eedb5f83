#pragma once
// Calling the application as a page would, and waiting for the one answer. The scripted
// desktop's main thread is pumped meanwhile, so commands that go through it (save panels) end.

#include <future>

#include "framework/access.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::testing {

inline framework::InvokeRequest request(std::string cmd, Json args = Json::object(), std::string window = "main") {
  framework::InvokeRequest r;
  r.cmd = std::move(cmd);
  r.payload = std::move(args);
  r.window = r.webview = std::move(window);
  r.origin = std::string(framework::kAppOrigin);
  return r;
}

// The call as the page bridge sends it: JSON arguments as JSON text, bytes as an octet stream.
inline framework::PageCall page_call(framework::InvokeRequest req) {
  framework::PageCall call{.cmd = std::move(req.cmd),
                           .headers = std::move(req.headers),
                           .window = std::move(req.window),
                           .webview = std::move(req.webview),
                           .origin = std::move(req.origin)};
  if (const auto* bytes = req.bytes()) {
    call.headers.set("Content-Type", "application/octet-stream");
    call.body = *bytes;
  } else {
    call.headers.set("Content-Type", "application/json");
    const std::string text = dump_json(*req.json());
    call.body.assign(text.begin(), text.end());
  }
  return call;
}

inline framework::InvokeResponse invoke(TestApp& t, framework::PageCall call) {
  auto answer = std::make_shared<std::promise<framework::InvokeResponse>>();
  auto got = answer->get_future();
  std::string cmd = call.cmd;
  t.app().handle_invoke(std::move(call), framework::Responder(cmd, [answer](framework::InvokeResponse r) {
                          answer->set_value(std::move(r));
                        }));
  return get_within(got, "the answer to " + cmd, [&] { t.pump(); });
}

inline framework::InvokeResponse invoke(TestApp& t, framework::InvokeRequest req) {
  return invoke(t, page_call(std::move(req)));
}

}  // namespace morva::testing
