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

inline framework::InvokeResponse invoke(TestApp& t, framework::InvokeRequest req) {
  auto answer = std::make_shared<std::promise<framework::InvokeResponse>>();
  auto got = answer->get_future();
  std::string cmd = req.cmd;
  t.app().handle_invoke(std::move(req), framework::Responder(cmd, [answer](framework::InvokeResponse r) {
                          answer->set_value(std::move(r));
                        }));
  return get_within(got, "the answer to " + cmd, [&] { t.pump(); });
}

}  // namespace morva::testing
