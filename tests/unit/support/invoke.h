#pragma once
// Calling the application as a page would, and waiting for the one answer. The scripted
// desktop's main thread is pumped meanwhile, so commands that go through it (save panels) end.

#include <chrono>
#include <future>
#include <thread>

#include "framework/access.h"
#include "support/test_app.h"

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    t.pump();
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(cmd + " was never answered");
  }
  return got.get();
}

}  // namespace morva::testing
