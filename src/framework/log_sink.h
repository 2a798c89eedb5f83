#pragma once
// Structured warning events ("transport failure" with host, class, ...). They are silent
// unless a sink is installed; the scripted desktop installs one that prints them.

#include <functional>
#include <string>

#include "framework/json.h"

namespace morva::framework {

struct WarningEvent {
  std::string target;   // the module, e.g. "morva_app::shell_nav"
  std::string message;  // lower case, no prefix
  OrderedJson fields = OrderedJson::object();  // in the order they were built
};

using LogSink = std::function<void(const WarningEvent&)>;

}  // namespace morva::framework
