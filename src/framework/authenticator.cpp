#include "framework/authenticator.h"

#include "framework/platform.h"

namespace morva::framework {

void NoPlatformAuthenticator::perform(AuthenticatorRequest, const Window&,
                                      std::weak_ptr<AuthenticatorDelegate> delegate) {
  // Never at once: the caller installs the ceremony after this returns.
  platform_.post_main([delegate = std::move(delegate)] {
    if (auto d = delegate.lock())
      d->failed({"morva-authenticator", 1003, "this system has no platform authenticator"});
  });
}

}  // namespace morva::framework
