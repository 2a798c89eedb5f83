// The passkey commands through the command table, on a scripted authenticator: the checks
// before a ceremony, what reaches the authenticator, the answers, the one-at-a-time slots
// (PRF and WebAuthn apart), and the failure record.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "base/base64.h"
#include "config/release_settings.h"
#include "device_keys/passkey_prf.h"
#include "passkey/passkey.h"
#include "shell/run.h"
#include "support/invoke.h"
#include "support/wait.h"

namespace morva::passkey {
namespace {

using framework::AuthenticatorFailure;
using framework::Credential;
using framework::InvokeResponse;
using testing::ScriptedAuthenticator;

// The one relying party the fixture's authenticator accepts. It also passes the PRF command's own
// check of the RP ID, which refuses "x", so a failure in these tests comes from something other
// than the name.
constexpr const char* kRp = "drov.example";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string b64(std::string_view text) { return base64::encode_url(text); }

// Builds the app's own builder and hands it a fresh settings object. compiled() is dereferenced
// unchecked, so it has to hold a value here.
framework::Builder builder_with_settings() {
  auto builder = run::make_builder();
  builder.manage(std::make_shared<release_settings::ReleaseSettings>(*release_settings::compiled()));
  return builder;
}

// Without an argument the credential carries no PRF output at all. With one, the text becomes the
// first output unchanged and its length is not checked here, which lets PrfOutcomes hand over 31
// bytes.
Credential assertion(std::optional<std::string> prf_first = std::nullopt) {
  Credential c;
  c.kind = Credential::Kind::PlatformAssertion;
  c.id = bytes("cred");
  c.client_data_json = bytes("{}");
  c.authenticator_data = bytes("ad");
  c.signature = bytes("sig");
  c.user_id = bytes("u1");
  if (prf_first) c.prf = framework::PrfOutput{base::SecretBytes(*prf_first), std::nullopt, std::nullopt};
  return c;
}

// A call that may stay unanswered while the test goes on.
struct Pending {
  // A std::future yields its value once, so pass a Pending to finish() once and call ready()
  // before that.
  std::future<InvokeResponse> answer;
  // The zero timeout makes this a poll: it neither blocks nor takes the value out.
  bool ready() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// One app on a manual clock with a scripted authenticator that the test keeps a handle on. An
// answer given to auth->script() goes to the next ceremony; a ceremony that finds none is held
// until auth->release().
struct PasskeyCommands : ::testing::Test {
  std::shared_ptr<ScriptedAuthenticator> auth = std::make_shared<ScriptedAuthenticator>(std::set<std::string, std::less<>>{kRp});
  // Must stay below auth: members are initialised in declaration order, and this initialiser reads
  // it.
  testing::TestApp t{builder_with_settings(), std::make_shared<task::ManualClock>(), auth};

  // Both ceremony commands refuse with "no main window" unless this window exists.
  void SetUp() override { ASSERT_TRUE(framework::WindowBuilder(t.app(), "main", "app://localhost/").build()); }

  // Sends the call and returns without waiting. The promise is shared with the responder's
  // callback because the answer can come long after this function has returned. A second answer to
  // the same call would make set_value throw.
  Pending start(std::string cmd, Json args, std::string window = "main") {
    auto promise = std::make_shared<std::promise<InvokeResponse>>();
    Pending p{promise->get_future()};
    auto req = testing::request(cmd, std::move(args), std::move(window));
    t.app().handle_invoke(testing::page_call(std::move(req)), framework::Responder(cmd, [promise](InvokeResponse r) {
                            promise->set_value(std::move(r));
                          }));
    return p;
  }
  // Pumps the main thread until `done` holds.
  template <class F>
  void pump_until(std::string_view what, F done) {
    testing::wait_until(what, done, [&] { t.pump(); });
  }
  // Turns an answer into one comparable string. Only a call that was not rejected gets the "ok: "
  // prefix, so true reads "ok: true" while a rejection is its bare JSON; without the prefix a
  // rejection that happened to be a string would look like a result.
  std::string finish(Pending& p) {
    auto a = testing::get_within(p.answer, "the command's answer", [&] { t.pump(); });
    return (a.kind == InvokeResponse::Kind::Reject ? "" : "ok: ") + dump_json(a.json);
  }
  // Starts a call and waits for its answer, so a ceremony that needs one must have been scripted
  // beforehand. Use start() for a call that is meant to hang.
  std::string outcome(std::string cmd, Json args, std::string window = "main") {
    auto p = start(std::move(cmd), std::move(args), std::move(window));
    return finish(p);
  }
  // The WebAuthn commands take their options as JSON text inside the JSON arguments, hence the
  // dump().
  static Json get_args(Json options) { return {{"requestJson", options.dump()}}; }
  // "AAAA" is base64 for three zero bytes, which is what the authenticator is expected to receive
  // as the challenge.
  static Json get_options() { return {{"rpId", kRp}, {"challenge", "AAAA"}}; }
  static Json prf_args() { return {{"request", {{"rpId", kRp}, {"salt", b64("salt")}}}}; }
};

TEST(PasskeyOnLinux, NothingIsSupportedAndNoScriptIsAdded) {
  // A separate app instead of the fixture's, because this one must have no authenticator.
  testing::TestApp t(builder_with_settings());
  EXPECT_TRUE(t.app().plugin_scripts().empty());
  auto call = [&](std::string cmd, Json args) {
    auto a = testing::invoke(t, testing::request(std::move(cmd), std::move(args)));
    return (a.kind == InvokeResponse::Kind::Reject ? "" : "ok: ") + dump_json(a.json);
  };
  EXPECT_EQ(call("passkey_inapp_supported", Json::object()), "ok: false");
  EXPECT_EQ(call("dk_passkey_prf_supported", Json::object()), "ok: false");
  const std::string none =
      R"({"name":"NotSupportedError","message":"passkeys in the app need a platform authenticator, and this system has none"})";
  // Even text that is not JSON gets this refusal, so support is decided before the options are
  // parsed.
  EXPECT_EQ(call("passkey_get", {{"requestJson", "not json"}}), none);
  EXPECT_EQ(call("passkey_create", {{"requestJson", "{}"}}), none);
  // A missing key fails earlier still, while the arguments are being decoded, and is rejected with
  // a plain string instead of a name and message.
  EXPECT_EQ(call("passkey_get", Json::object()),
            R"("invalid args `requestJson` for command `passkey_get`: command passkey_get missing required key requestJson")");
  // The request is checked first, then refused.
  EXPECT_EQ(call("dk_passkey_prf", {{"request", {{"rpId", "x"}, {"salt", "AA"}}}}),
            R"({"name":"InvalidInput","message":"RP ID x is not allowed"})");
  EXPECT_EQ(call("dk_passkey_prf", {{"request", {{"rpId", kRp}, {"salt", "AA"}}}}),
            R"({"name":"PrfUnsupported","message":"passkey PRF needs a platform authenticator, and this system has none"})");
}

TEST_F(PasskeyCommands, SupportedRelyingPartyGetsThePageScript) {
  ASSERT_EQ(t.app().plugin_scripts().size(), 1u);
  EXPECT_NE(t.app().plugin_scripts()[0].find("__MORVA_NATIVE_PASSKEYS__"), std::string::npos);
  EXPECT_EQ(outcome("passkey_inapp_supported", Json::object()), "ok: true");
  EXPECT_EQ(outcome("dk_passkey_prf_supported", Json::object()), "ok: true");

  // Having an authenticator is not enough: this one serves only a different relying party, so no
  // script is added.
  auto other = std::make_shared<ScriptedAuthenticator>(std::set<std::string, std::less<>>{"other.example"});
  testing::TestApp elsewhere(builder_with_settings(), nullptr, other);
  EXPECT_TRUE(elsewhere.app().plugin_scripts().empty());
}

TEST_F(PasskeyCommands, ChecksBeforeTheCeremony) {
  struct Case {
    const char* cmd;
    // The later rows each get one check further: the relying party id, then whether it is allowed,
    // then the challenge, then the user. The id is read from "rpId" for a get and from "rp.id" for
    // a create, so each command given the other's shape reports it missing, as does an id that is
    // a number.
    Json options;  // null: "requestJson" is not JSON
    const char* outcome;
  } cases[] = {
      {"passkey_get", nullptr, R"({"name":"TypeError","message":"the options are not JSON"})"},
      {"passkey_get", {{"rp", {{"id", kRp}}}}, R"({"name":"TypeError","message":"the relying party id is missing"})"},
      {"passkey_create", {{"rpId", kRp}}, R"({"name":"TypeError","message":"the relying party id is missing"})"},
      {"passkey_create", {{"rp", {{"id", 5}}}}, R"({"name":"TypeError","message":"the relying party id is missing"})"},
      {"passkey_get", {{"rpId", "Drov.Example"}},
       R"({"name":"SecurityError","message":"Drov.Example is not a relying party this app may use"})"},
      {"passkey_get", {{"rpId", kRp}}, R"({"name":"TypeError","message":"challenge is missing"})"},
      {"passkey_create", {{"rp", {{"id", kRp}}}, {"challenge", "AAAA"}}, R"({"name":"TypeError","message":"user is missing"})"},
  };
  for (const auto& c : cases) {
    // Null needs its own branch: get_args would dump it as "null", which is valid JSON and would
    // not reach the parse failure.
    Json args = c.options.is_null() ? Json{{"requestJson", "{"}} : get_args(c.options);
    EXPECT_EQ(outcome(c.cmd, args), c.outcome) << c.options;
  }
  EXPECT_TRUE(auth->performed().empty());
}

TEST_F(PasskeyCommands, NoMainWindow) {
  ASSERT_TRUE(t.app().window("main")->destroy());
  t.pump();
  // Guards the premise. With the window still there, the calls below would start unscripted
  // ceremonies and wait for answers that never come.
  ASSERT_FALSE(t.app().window("main"));
  EXPECT_EQ(outcome("passkey_get", get_args(get_options())), R"({"name":"UnknownError","message":"no main window"})");
  EXPECT_EQ(outcome("dk_passkey_prf", prf_args()), R"({"name":"UnknownError","message":"no main window"})");
  EXPECT_TRUE(auth->performed().empty());
}

TEST_F(PasskeyCommands, CeremonyRunsOverTheMainWindowAndAnswersItsJson) {
  auth->script(assertion());
  // The call comes from another window's label, yet the ceremony is anchored to "main". The binary
  // fields come back base64url encoded without padding, "cred" as "Y3JlZA" and "{}" as "e30". The
  // outer Json(...).dump() quotes and escapes the text because the command answers a string
  // holding JSON, not an object.
  EXPECT_EQ(outcome("passkey_get", get_args(get_options()), "doc-docs-1"),
            "ok: " + Json(R"({"authenticatorAttachment":"platform","clientExtensionResults":{},"id":"Y3JlZA","rawId":"Y3JlZA",)"
                          R"("response":{"authenticatorData":"YWQ","clientDataJSON":"e30","signature":"c2ln","userHandle":"dTE"},)"
                          R"("type":"public-key"})")
                         .dump());
  ASSERT_EQ(auth->performed().size(), 1u);
  EXPECT_EQ(auth->performed()[0].anchor, "main");
  EXPECT_EQ(auth->performed()[0].request.rp_id, kRp);
  EXPECT_EQ(auth->performed()[0].request.challenge, std::vector<std::uint8_t>(3, 0));
}

TEST_F(PasskeyCommands, FailedCeremonyIsRecordedAndMapped) {
  // The process id keeps test processes running side by side out of each other's log.
  const auto state = std::filesystem::temp_directory_path() / ("morva-state-" + std::to_string(::getpid()));
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  auth->script(AuthenticatorFailure{"com.apple.AuthenticationServices.AuthorizationError", 1004,
                                    "Application is not associated with domain"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome("passkey_get", get_args(get_options())),
            R"({"name":"DataError","message":"RP ID cannot be validated: Application is not associated with domain","reason":"rp_unverified"})");
  const std::string line =
      "passkey ceremony failed: domain=com.apple.AuthenticationServices.AuthorizationError code=1004 "
      "message=Application is not associated with domain";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[passkey] " + line + "\n");
  // Read straight after the answer, so the record has to be on disk by the time the command
  // replies. The whole file is compared, which also shows that one failure writes exactly one
  // line.
  std::ifstream log(state / "inc.drov.morva" / "passkey.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text, "2027-01-15T08:00:00+00:00 " + line + "\n");  // the manual clock's wall time
  ::unsetenv("XDG_STATE_HOME");
  std::filesystem::remove_all(state);
}

TEST_F(PasskeyCommands, OneCeremonyAtATimePerSlot) {
  auto first = start("passkey_get", get_args(get_options()));
  // Waiting for the hold makes sure this ceremony has the slot before the next call competes for
  // it.
  pump_until("the first ceremony to start", [&] { return auth->held() == 1; });
  // Refused at once, before the options are read; the PRF slot is apart.
  EXPECT_EQ(outcome("passkey_create", get_args({{"rp", {{"id", kRp}}}})),
            R"({"name":"InvalidStateError","message":"a passkey request is already running"})");
  // Starts while the WebAuthn ceremony is still held, giving two held at once; a second PRF call
  // is then refused by its own slot.
  auto prf = start("dk_passkey_prf", prf_args());
  pump_until("the PRF ceremony to start", [&] { return auth->held() == 2; });
  EXPECT_EQ(outcome("dk_passkey_prf", prf_args()),
            R"({"name":"InvalidStateError","message":"a passkey request is already running"})");
  EXPECT_FALSE(first.ready());

  // Held ceremonies are answered oldest first: this release ends the get, and the later one ends
  // the PRF call.
  auth->release(AuthenticatorFailure{"d", 1001, "The operation couldn't be completed."});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(finish(first), R"({"name":"NotAllowedError","message":"The operation couldn't be completed."})");
  ::testing::internal::GetCapturedStderr();
  // The answered one no longer counts, whether or not its release step has run yet.
  auth->script(assertion());
  EXPECT_EQ(outcome("passkey_get", get_args(get_options())).substr(0, 4), "ok: ");

  auth->release(assertion(std::string(32, 'k')));
  EXPECT_EQ(finish(prf), "ok: \"" + b64(std::string(32, 'k')) + "\"");
  // Two gets and one PRF ceremony; the two refused calls never reached the authenticator.
  EXPECT_EQ(auth->performed().size(), 3u);
}

TEST_F(PasskeyCommands, PrfAskForAnAssertionWithTheSalt) {
  const std::vector<std::string> ids{b64("id-1"), b64("id-2")};
  auth->script(assertion(std::string(32, 'p')));
  // The request may be an array in the order relying party, salt, allowed credentials, or an
  // object with named keys as in the next call.
  EXPECT_EQ(outcome("dk_passkey_prf", {{"request", Json::array({kRp, b64("salt"), ids})}}),
            "ok: \"" + b64(std::string(32, 'p')) + "\"");
  auth->script(assertion(std::string(32, 'p')));
  EXPECT_EQ(outcome("dk_passkey_prf", {{"request", {{"rpId", kRp}, {"salt", b64("salt")}, {"allowCredentials", Json::array()}}}}),
            "ok: \"" + b64(std::string(32, 'p')) + "\"");
  ASSERT_EQ(auth->performed().size(), 2u);
  const auto& r = auth->performed()[0].request;
  EXPECT_EQ(r.provider, framework::CredentialProvider::Platform);
  EXPECT_EQ(r.kind, framework::CeremonyKind::Assertion);
  EXPECT_EQ(r.rp_id, kRp);
  EXPECT_EQ(r.challenge.size(), 32u);
  // The caller supplies no challenge for PRF, so the command makes its own 32 bytes, and they must
  // differ from one call to the next.
  EXPECT_NE(r.challenge, auth->performed()[1].request.challenge);
  EXPECT_EQ(r.user_verification, framework::UserVerification::Required);
  EXPECT_EQ(r.allowed, (std::vector<framework::CredentialId>{bytes("id-1"), bytes("id-2")}));
  EXPECT_EQ(r.prf, (framework::PrfInput{framework::PrfSalts{bytes("salt"), std::nullopt}}));
  EXPECT_TRUE(auth->performed()[1].request.allowed.empty());  // any passkey of the relying party
}

TEST_F(PasskeyCommands, PrfOutcomes) {
  // This and the security key credential carry a valid 32-byte output, so only their kind can be
  // the reason for refusal.
  Credential registration = assertion(std::string(32, 'p'));
  registration.kind = Credential::Kind::PlatformRegistration;
  Credential security_key = assertion(std::string(32, 'p'));
  security_key.kind = Credential::Kind::SecurityKeyAssertion;
  struct Case {
    ScriptedAuthenticator::Answer answer;
    const char* outcome;
  };
  // Filled by push_back because an initializer list would copy its elements, while here the
  // answers are moved in and later moved out to the script.
  std::vector<Case> cases;
  cases.push_back({assertion(), R"({"name":"PrfUnsupported","message":"the passkey provider returned no PRF output"})"});
  cases.push_back({assertion(std::string(31, 'p')), R"({"name":"PrfUnsupported","message":"the PRF output is not 32 bytes"})"});
  cases.push_back({std::move(registration), R"({"name":"UnknownError","message":"not a platform passkey assertion"})"});
  cases.push_back({std::move(security_key), R"({"name":"UnknownError","message":"not a platform passkey assertion"})"});
  cases.push_back({AuthenticatorFailure{"d", 1001, "Cancelled."}, R"({"name":"NotAllowedError","message":"Cancelled."})"});
  // The same code 1004 that passkey_get reports as a DataError stays an UnknownError here, with
  // the code put into the message.
  cases.push_back({AuthenticatorFailure{"d", 1004, "Application is not associated with domain"},
                   R"({"name":"UnknownError","message":"ASAuthorizationError 1004: Application is not associated with domain"})"});
  ::testing::internal::CaptureStderr();
  // The rounds share one app, so each failure must also free the PRF slot; otherwise the next
  // round would see InvalidStateError.
  for (auto& c : cases) {
    auth->script(std::move(c.answer));
    EXPECT_EQ(outcome("dk_passkey_prf", prf_args()), c.outcome);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // PRF failures are not recorded
}

TEST_F(PasskeyCommands, ADelegateDroppedUnansweredEndsTheWait) {
  // A start that lets its sender go, as a released delegate does, against one that never runs.
  auto wait = [&](bool loop_running) {
    if (!loop_running) t.platform().end_loop();
    // Takes the sender by value and returns, which destroys it without an answer having been sent.
    auto drop = [](passkey_prf::Sender) {};
    auto task = in_flight::ask_main<passkey_prf::Outcome>(t.app(), std::move(drop));
    auto answer = framework::asio::co_spawn(t.app().runtime().io(), std::move(task), framework::asio::use_future);
    auto got = testing::get_within(answer, "the main thread's answer", [&] { t.pump(); });
    EXPECT_FALSE(got);
    // If an answer does arrive, the expectation above has already failed, and a default NoAnswer
    // is returned so that error() is not read from a result that has none.
    return got ? in_flight::NoAnswer{} : got.error();
  };
  // The running case has to come first, since the other one ends the loop of the app they share.
  auto dropped = wait(true);
  EXPECT_TRUE(dropped.dropped);
  auto refused = wait(false);
  EXPECT_FALSE(refused.dropped);
  EXPECT_EQ(refused.text, "the application has quit");
}

}  // namespace
}  // namespace morva::passkey
