#pragma once
// Requests of a web view for a custom URI scheme ("app") and their answers.

#include <functional>
#include <string>

#include "framework/ipc.h"

namespace morva::framework {

class App;

struct SchemeRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Bytes body;
  std::string window = "main";  // label of the window whose web view asked
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
// Asynchronous handler: answers through the responder, from any thread, exactly once.
using SchemeHandler = std::function<void(App&, SchemeRequest, SchemeResponder)>;

}  // namespace morva::framework
