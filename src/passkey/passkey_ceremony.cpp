/*
 * Runs one passkey ceremony from the request text to a credential or a PasskeyError. The run
 * coroutine checks support and the relying party, then crosses to the main thread, where start and
 * begin hand the request to the authenticator. The delegate holds the sending end of the channel,
 * so its completion or failure is what wakes run again. The slot keeps that delegate alive
 * meanwhile and refuses a second ceremony.
 */
#include "passkey/passkey_ceremony.h"

#include "passkey/passkey.h"
#include "passkey/passkey_result.h"

namespace morva::passkey_ceremony {

using passkey::PasskeyError;

void PasskeyDelegate::completed(framework::Credential credential) {
  finish(passkey_result::read_authorization(credential));
}

void PasskeyDelegate::failed(const framework::AuthenticatorFailure& failure) {
  // The record is written before the answer goes out, so it exists by the time the waiting side
  // hears of the failure.
  passkey_result::write_failure_record(failure, app_.clock().wall_now(), app_.config().identifier);
  finish(std::unexpected(passkey_result::error_for(failure)));
}

void begin(framework::App& app, const framework::Window& anchor, passkey_request::Kind kind, const Json& options,
           Sender sender) {
  // Before the options are looked at: a second call is refused however it is written.
  Slot& slot = Slot::of(app);
  if (slot.waiting())
    return sender.send(std::unexpected(PasskeyError("InvalidStateError", "a passkey request is already running")));
  auto request = passkey_request::request_for(kind, options);
  if (!request) return sender.send(std::unexpected(std::move(request.error())));
  auto delegate = std::make_shared<PasskeyDelegate>(app, anchor, std::move(sender));
  app.authenticator().perform(std::move(*request), anchor, delegate);
  // The slot is filled only after the request was accepted, so a refused one leaves it as it was.
  // If perform has already answered, waiting() is false for this delegate and the next call may go
  // ahead.
  slot.install(std::move(delegate));  // in the same turn as the check: no second one slips in
}

void start(framework::App& app, const std::optional<framework::Window>& anchor, passkey_request::Kind kind,
           const Json& options, Sender sender) {
  // The slot has no lock and relies on this thread check.
  if (!app.on_main_thread())
    return sender.send(std::unexpected(PasskeyError("UnknownError", "not on the main thread")));
  if (!anchor) return sender.send(std::unexpected(PasskeyError("UnknownError", "no window to present from")));
  begin(app, *anchor, kind, options, std::move(sender));
}

boost::asio::awaitable<passkey::Outcome> run(framework::App& app, passkey_request::Kind kind,
                                             std::string options_text) {
  using R = passkey::Outcome;
  const std::string product = passkey::relying_party_id(app);
  if (!passkey::supported(app))
    co_return R(std::unexpected(PasskeyError("NotSupportedError", std::string(passkey::kNoAuthenticatorText))));
  MORVA_CO_TRY(auto options, passkey_request::parse_options(options_text));
  auto rp_id = passkey_request::rp_id_of(kind, options);
  if (!rp_id) co_return R(std::unexpected(PasskeyError("TypeError", "the relying party id is missing")));
  // An exact comparison: with "example.com" configured, "login.example.com" is refused too.
  if (*rp_id != product)
    co_return R(std::unexpected(PasskeyError("SecurityError", *rp_id + " is not a relying party this app may use")));
  // Over the main window, whichever window asked.
  auto anchor = app.window("main");
  if (!anchor) co_return R(std::unexpected(PasskeyError("UnknownError", "no main window")));

  auto begin_on_main = [&app, anchor, kind, options = std::move(options)](Sender sender) mutable {
    start(app, anchor, kind, options, std::move(sender));
  };
  auto answer = co_await in_flight::ask_main<R>(app, std::move(begin_on_main));
  // Posted whatever the answer was. A newer ceremony may hold the slot by the time this runs, and
  // release_finished leaves it alone while it waits.
  in_flight::post_release<PasskeyDelegate>(app);
  if (answer) co_return std::move(*answer);
  // Dropped means the start ran but its sender went away unanswered; otherwise the text is the
  // framework's reason for not running it.
  co_return R(std::unexpected(
      PasskeyError("UnknownError", answer.error().dropped ? "the passkey request was dropped" : answer.error().text)));
}

}  // namespace morva::passkey_ceremony
