// Request heads as the sign-in return listener reads them: the request line's target, the
// sign-in return it may carry, and the answer. Beyond not crashing: a target is a piece of the
// first line that starts with "/" and holds no space or CR; a return rebuilt from the two
// tokens of an accepted target gives them again; the answer is always one of the three exact
// answers, and the return handler sees only token-shaped pairs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/loopback.h"
#include "identity/native_signin.h"
#include "shell/deep_link.h"

namespace {

namespace loopback = morva::native_signin::loopback;
using morva::native_signin::token_shaped;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto target = loopback::request_target(head);
  check(target == loopback::request_target(head), "the target changes on a second read");
  if (target) {
    const std::string_view line = head.substr(0, head.find('\r'));
    check(target->starts_with('/') && line.find(*target) == 4, "the target is not the request line's");
    check(target->find_first_of(" \r") == std::string::npos, "the target holds a space or CR");
  }

  bool handled = false;
  const auto answer = loopback::answer(head, 4242, [&](const std::string& flow, const std::string& code) {
    check(token_shaped(flow) && token_shaped(code), "the handler saw a malformed return");
    const auto again = morva::deep_link::auth_callback("inc.drov.morva:/auth/identity?flow=" + flow + "&code=" + code);
    check(again && again->first == flow && again->second == code, "a rebuilt return gives other tokens");
    handled = true;
    return size % 2 == 0;  // the sign-in state's verdict, either way
  });
  if (handled && size % 2 == 0)
    check(answer.size() == 137, "an accepted return without the redirect");
  else if (target == "/signed-in")
    check(answer.size() == 268, "the signed-in page is not");
  else
    check(answer.size() == 266, "a refusal is not the refusal page");
  check(!handled || target, "a return without a target");
  return 0;
}
