#pragma once
// Native sign-in through the system browser: the returns that reach the shell as deep links.

#include <string>

#include "framework/app.h"

namespace morva::native_signin {

// The prepared and the pending sign-in of this process. Registered by the setup hook.
struct SignInState {};

// Hands a sign-in return (flow id and browser code) to the sign-in in progress. False when
// there is none to take it.
bool deliver(framework::App& app, const std::string& flow, const std::string& code);

}  // namespace morva::native_signin
