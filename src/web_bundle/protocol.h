#pragma once
// The app scheme's server: every page, script, style sheet and image of the user interface is
// answered from the active downloaded front end, else from the embedded one, else with 404.

#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/scheme.h"

namespace morva::web_bundle {

// The registered handler: answers on the runtime, never on the caller's thread.
void protocol(framework::App& app, framework::SchemeRequest request, framework::SchemeResponder responder);

// The answer to one request; blocking file reads.
framework::SchemeResponse respond(framework::App& app, const framework::SchemeRequest& request);

// The policy with `sources` appended to every directive that begins with "script-src"; every
// other byte of the policy stays as it is.
std::string csp_with_script_hashes(std::string_view policy, std::span<const std::string> sources);

}  // namespace morva::web_bundle
