/*
 * Obtains a PRF output from a platform passkey and answers the page with it as text. prf_command
 * checks the request, then has ask_main run start with a Sender. start either refuses through that
 * Sender or moves it into a PrfDelegate, whose completed or failed callback sends the Outcome that
 * the coroutine is waiting for. The Slot found through the app keeps a second request from
 * starting while one waits.
 */
#include "device_keys/passkey_prf.h"

#include "base/base64.h"
#include "crypto/random.h"
#include "passkey/passkey.h"

namespace morva::passkey_prf {

using device_keys::DkError;

namespace {

std::unexpected<DkError> refusal(std::string_view name, std::string message) {
  return std::unexpected(DkError{name, std::move(message), std::nullopt});
}

}  // namespace

void PrfDelegate::completed(framework::Credential credential) {
  if (credential.kind != framework::Credential::Kind::PlatformAssertion)
    return finish(refusal("UnknownError", "not a platform passkey assertion"));
  if (!credential.prf || !credential.prf->first)
    return finish(refusal("PrfUnsupported", "the passkey provider returned no PRF output"));
  if (credential.prf->first->size() != kOutputSize)
    return finish(refusal("PrfUnsupported", "the PRF output is not 32 bytes"));  // wiped with the credential
  finish(std::move(*credential.prf->first));
}

void PrfDelegate::failed(const framework::AuthenticatorFailure& failure) {
  // Code 1001 passes on the description alone. Another code keeps its number in the text, so 1004
  // reads "ASAuthorizationError 1004: ...".
  if (failure.code == 1001)  // the user cancelled
    return finish(refusal("NotAllowedError", failure.description));
  finish(refusal("UnknownError", "ASAuthorizationError " + std::to_string(failure.code) + ": " + failure.description));
}

framework::AuthenticatorRequest assertion_for(const device_keys::PrfInput& input) {
  framework::AuthenticatorRequest r;
  r.provider = framework::CredentialProvider::Platform;
  r.kind = framework::CeremonyKind::Assertion;
  r.rp_id = input.rp_id;
  // The assertion itself is not used: only its PRF output is.
  r.challenge.resize(32);
  if (!random::fill(std::as_writable_bytes(std::span(r.challenge))))
    throw std::runtime_error("the system's random source failed");
  r.user_verification = framework::UserVerification::Required;
  r.allowed = input.credential_ids;
  auto salt = reinterpret_cast<const std::uint8_t*>(input.salt.data());
  // Only the first of the two salts is set, which is why completed looks at prf->first alone.
  r.prf = framework::PrfInput{framework::PrfSalts{{salt, salt + input.salt.size()}, std::nullopt}};
  return r;
}

void start(framework::App& app, const std::optional<framework::Window>& anchor, const device_keys::PrfInput& input,
           Sender sender) {
  // The thread check comes before the slot is touched, so a call from another thread neither reads
  // nor installs it.
  if (!app.on_main_thread()) return sender.send(refusal("UnknownError", "not on the main thread"));
  Slot& slot = Slot::of(app);
  if (slot.waiting()) return sender.send(refusal("InvalidStateError", "a passkey request is already running"));
  if (!anchor) return sender.send(refusal("UnknownError", "no window to present from"));
  // From here the delegate owns the sender, so the refusals that use it directly must stay above
  // this line.
  auto delegate = std::make_shared<PrfDelegate>(*anchor, std::move(sender));
  // assertion_for is evaluated before perform is entered. If its random draw throws, neither
  // perform nor install runs and the slot stays as it was.
  app.authenticator().perform(assertion_for(input), *anchor, delegate);
  slot.install(std::move(delegate));
}

boost::asio::awaitable<void> prf_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto request = device_keys::read_prf_request(call);
  // An unreadable argument is rejected with plain text; each later refusal is a DkError as JSON.
  if (!request) co_return r.reject(OrderedJson(request.error().text));
  auto input = device_keys::parse_prf_request(*request, passkey::relying_party_id(app));
  if (!input) co_return r.reject(input.error().to_json());
  if (!app.authenticator().supported_for(input->rp_id))
    co_return r.reject(DkError{"PrfUnsupported", std::string(kUnsupportedText), std::nullopt}.to_json());
  // Over the main window, whichever window asked.
  auto anchor = app.window("main");
  if (!anchor) co_return r.reject(DkError{"UnknownError", "no main window", std::nullopt}.to_json());

  // The closure owns the anchor and the input, because start takes both by reference. The local
  // input is moved from after this.
  auto start_on_main = [&app, anchor, input = std::move(*input)](Sender sender) { start(app, anchor, input, std::move(sender)); };
  auto answer = co_await in_flight::ask_main<Outcome>(app, std::move(start_on_main));
  // Called before the answer is examined, so none of the early returns below can skip it.
  in_flight::post_release<PrfDelegate>(app);
  // There are two layers of failure: here the request got no answer at all, while the inner
  // Outcome below carries a refusal from start or the delegate.
  if (!answer) {
    const auto& why = answer.error();
    co_return r.reject(
        DkError{"UnknownError", why.dropped ? "the passkey request was dropped" : why.text, std::nullopt}.to_json());
  }
  if (!*answer) co_return r.reject(answer->error().to_json());
  auto output = std::move(**answer);
  // The 32 bytes become 43 characters without padding. The bytes are wiped only after the text has
  // been made from them.
  auto text = base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
  output.wipe();
  r.resolve(OrderedJson(std::move(text)));
}

boost::asio::awaitable<void> supported_command(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  r.resolve(passkey::supported(app));
  co_return;
}

}  // namespace morva::passkey_prf
