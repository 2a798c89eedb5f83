#include "identity/native_signin.h"

namespace morva::native_signin {

bool deliver(framework::App& app, const std::string& /*flow*/, const std::string& /*code*/) {
  // Without a sign-in state nobody can take the return. The state is registered, and a return
  // matched against the sign-in in progress, once native sign-in is offered.
  auto state = app.state<SignInState>();
  if (!state) return false;
  return false;
}

}  // namespace morva::native_signin
