/*
 * Drives a browser sign-in from two sides: the SignIn cases work on a SignInState directly, the
 * SignInCommands cases go through the app's commands. A sign-in is stored as pending,
 * accept_callback adds the code the browser returns, begin_finish hands out a copy once, and
 * finished empties the slot. Every pending sign-in shares a StopSignal with its listener, so the
 * cases check both what is left in the slot and whether that signal fired. Time passes only when a
 * test advances the manual clock.
 */
#include "identity/native_signin.h"

#include <gtest/gtest.h>

#include "config/release_settings.h"
#include "support/loopback_client.h"
#include "shell/commands.h"
#include "support/invoke.h"

namespace morva::native_signin {
namespace {

using namespace std::chrono_literals;

// 42 letters and one more character make the 43 that token_shaped asks for; ending in - here and _
// below also covers the two punctuation characters of URL-safe base64.
const std::string kFlow = std::string(42, 'F') + "-";
const std::string kCode = std::string(42, 'c') + "_";

// The fixed 32-byte seed gives the same key on every run, and from_seed's result is dereferenced
// unchecked because the length is known here.
ed25519::SigningKey test_key() { return *ed25519::SigningKey::from_seed(std::vector<std::uint8_t>(32, 7)); }

// A state on a clock the test moves, with a waiting sign-in for kFlow started now.
struct Slots {
  // Must stay above state, which is constructed from it; members are initialised in the order they
  // are declared.
  task::ManualClock clock;
  SignInState state{clock};
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

  Slots() { EXPECT_TRUE(state.store_pending(pending(kFlow, stop))); }
  // Stamped with the clock's present time, so a sign-in made after an advance gets its full 600
  // seconds. It starts without a code, which is why begin_finish refuses it until accept_callback
  // has run.
  PendingSignIn pending(const std::string& flow, std::shared_ptr<StopSignal> s) {
    return {flow, base::SecretBytes(std::string_view("verifier")), test_key(), std::nullopt, clock.now(), std::move(s)};
  }
  bool empty() { return *state.pending_sign_in.with([](auto& slot) { return !slot.has_value(); }); }
};

// Leaves the mutex poisoned by letting an exception escape while its lock is held; the exception
// is caught here so that the test can go on.
template <class T>
void poison(poison::Mutex<T>& m) {
  try {
    m.with([](T&) { throw std::runtime_error("failed while holding the lock"); });
  } catch (const std::runtime_error&) {
  }
}

TEST(SignIn, TokenShape) {
  EXPECT_TRUE(token_shaped(kFlow));
  EXPECT_TRUE(token_shaped(std::string(43, '0')));
  // The first two are one character short and one too long. The others have exactly 43 and fail on
  // a character alone, for example 40 letters plus the three of %41.
  for (const std::string& bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "=",
                                 std::string(42, 'a') + "+", std::string(40, 'a') + "%41", std::string(42, 'a') + "\xc3",
                                 std::string(42, 'a') + " "})
    EXPECT_FALSE(token_shaped(bad)) << bad;
}

TEST(SignIn, AReturnIsTakenOnceAndOnlyWhenWellShaped) {
  Slots s;
  // Dropping the first character leaves 42, too short; adding = or + restores the length with a
  // character that is not allowed.
  for (const std::string& bad : {kCode.substr(1), kCode.substr(1) + "=", kCode.substr(1) + "+"})
    EXPECT_FALSE(s.state.accept_callback(kFlow, bad)) << bad;
  // Well shaped, but for a flow that is not the one waiting.
  EXPECT_FALSE(s.state.accept_callback(std::string(43, 'x'), kCode));
  EXPECT_EQ(s.state.begin_finish(kFlow).error(), kNotWaiting);  // still waiting for its browser
  EXPECT_TRUE(s.state.accept_callback(kFlow, kCode));
  // The first return wins: a second is refused even when well shaped, and the copy below still
  // holds kCode.
  EXPECT_FALSE(s.state.accept_callback(kFlow, std::string(43, 'z')));
  auto copy = s.state.begin_finish(kFlow);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->code->view(), kCode);
  EXPECT_EQ(copy->stop, s.stop);  // the copy shares the stop signal
  EXPECT_FALSE(s.stop->signalled());
}

TEST(SignIn, AFinishAtExactly600SecondsSucceeds) {
  Slots s;
  ASSERT_TRUE(s.state.accept_callback(kFlow, kCode));
  s.clock.advance(600s);
  EXPECT_TRUE(s.state.begin_finish(kFlow));
}

TEST(SignIn, OneNanosecondLaterAReturnEmptiesTheSlotAndStopsTheListener) {
  Slots s;
  ASSERT_TRUE(s.state.accept_callback(kFlow, kCode));
  s.clock.advance(600s + 1ns);
  // A finish refuses and leaves the expired sign-in in place; any return removes it.
  EXPECT_EQ(s.state.begin_finish(kFlow).error(), kNotWaiting);
  EXPECT_FALSE(s.empty());
  // The flow does not match either, so it is the expiry and not a match that empties the slot.
  EXPECT_FALSE(s.state.accept_callback(std::string(43, 'o'), kCode));
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.stop->signalled());
}

TEST(SignIn, FinishingIsExclusiveAndFinishedDropsOnlyItsOwnFlow) {
  Slots s;
  ASSERT_TRUE(s.state.accept_callback(kFlow, kCode));
  ASSERT_TRUE(s.state.begin_finish(kFlow));
  // begin_finish leaves the sign-in in its slot but marks it taken, so a second finish cannot run
  // beside the first.
  EXPECT_EQ(s.state.begin_finish(kFlow).error(), kNotWaiting);
  s.state.finished(std::string(43, 'o'));
  EXPECT_FALSE(s.empty());
  EXPECT_FALSE(s.stop->signalled());
  s.state.finished(kFlow);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.stop->signalled());
}

TEST(SignIn, ANewerSignInStopsTheOlderListener) {
  Slots s;
  auto newer = std::make_shared<StopSignal>();
  // Storing over a waiting sign-in succeeds; the older one is dropped and its signal fired, so its
  // listener does not linger.
  ASSERT_TRUE(s.state.store_pending(s.pending(std::string(43, 'n'), newer)));
  EXPECT_TRUE(s.stop->signalled());
  EXPECT_FALSE(newer->signalled());
  EXPECT_FALSE(s.state.accept_callback(kFlow, kCode));

  // The prepared slot follows the same rule as the pending one.
  auto first = std::make_shared<StopSignal>(), second = std::make_shared<StopSignal>();
  ASSERT_TRUE(s.state.store_prepared({base::SecretBytes(std::string_view("v")), test_key(), first}));
  ASSERT_TRUE(s.state.store_prepared({base::SecretBytes(std::string_view("v")), test_key(), second}));
  EXPECT_TRUE(first->signalled());
  EXPECT_FALSE(second->signalled());
}

// A poisoned slot can never complete a sign-in: what would be stored there is stopped at once.
TEST(SignIn, PoisonedSlotsRefuseAndStopWhatTheyCannotKeep) {
  Slots s;
  poison(s.state.prepared);
  poison(s.state.pending_sign_in);
  auto stop = std::make_shared<StopSignal>();
  auto body = prepare_with(s.state, false, std::string(kCustomRedirect), stop);
  EXPECT_EQ(body.error(), kUnavailable);
  EXPECT_TRUE(stop->signalled());
  EXPECT_FALSE(s.state.take_prepared());

  auto pending_stop = std::make_shared<StopSignal>();
  EXPECT_FALSE(s.state.store_pending(s.pending(kFlow, pending_stop)));
  EXPECT_TRUE(pending_stop->signalled());
  EXPECT_FALSE(s.state.accept_callback(kFlow, kCode));
  // kUnavailable rather than kNotWaiting tells a broken slot from one with nothing to finish.
  EXPECT_EQ(s.state.begin_finish(kFlow).error(), kUnavailable);
  // Nothing to expect here except that the call returns without throwing on a poisoned slot.
  s.state.finished(kFlow);
}

TEST(SignIn, TheStopSignalKeepsASignalSentBeforeTheWait) {
  StopSignal early;
  early.signal();
  int ran = 0;
  // Registered after the signal, so the handler runs at once.
  early.on_signal([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  StopSignal late;
  late.on_signal([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  late.signal();
  // The second signal must not run the handler again: ran goes from 1 to 2, not 3.
  late.signal();
  EXPECT_EQ(ran, 2);
}

// --- through the commands -----------------------------------------------------------------------

class FailingOpener final : public framework::Opener {
 public:
  // The text comes back after the command's own prefix in the rejection checked below.
  Result<> open_url(const std::string&) override { return fail("no handler for https"); }
  Result<> reveal_item(const std::filesystem::path&) override { return {}; }
};

// An app with the sign-in commands, sharing one clock with its SignInState. The test keeps its own
// pointer to the state, so it can inspect or poison the slots behind the commands.
struct Desktop {
  std::shared_ptr<task::ManualClock> clock = std::make_shared<task::ManualClock>();
  testing::TestApp t{std::move(framework::Builder{}.commands(commands::all())), clock};
  std::shared_ptr<SignInState> state = std::make_shared<SignInState>(*clock);
  FailingOpener failing;

  explicit Desktop(bool opener_fails = false) {
    t.app().manage(state);
    t.app().manage(std::make_shared<release_settings::ReleaseSettings>(*release_settings::compiled()));
    t.app().manage(std::make_shared<framework::OpenerPlugin>(
        opener_fails ? static_cast<framework::Opener*>(&failing) : &t.platform().opener(), false));
  }
  framework::InvokeResponse call(const std::string& cmd, Json args) {
    return testing::invoke(t, testing::request(cmd, std::move(args)));
  }
  // Prepares with a listener and answers its port.
  std::uint16_t prepare() {
    auto r = call("identity_sign_in_prepare", Json::object());
    const std::string uri = r.json.at("body").at("redirect_uri");
    // stoi stops at the first character that is no digit, so a path after the port does no harm.
    // This needs the loopback address, hence MORVA_SIGNIN_SCHEME must be unset before.
    return static_cast<std::uint16_t>(std::stoi(uri.substr(std::string("http://127.0.0.1:").size())));
  }
  Json answer() {
    return {{"flow_id", kFlow},
            {"verification_code", "000000"},
            {"handoff_url", "https://drov.example/auth/identity/app#flow=" + kFlow + "&ticket=" + kCode}};
  }
  bool opened_a_link() {
    for (const auto& line : t.take_output())
      if (line.value("notice", "") == "open_url") return true;
    return false;
  }
};

TEST(SignInCommands, AFailingOpenerAbandonsTheSignIn) {
  ::unsetenv("MORVA_SIGNIN_SCHEME");
  Desktop d(true);
  const auto port = d.prepare();
  auto r = d.call("identity_sign_in_start", {{"answer", d.answer()}});
  EXPECT_EQ(r.kind, framework::InvokeResponse::Kind::Reject);
  EXPECT_EQ(r.json, "Could not open the browser: no handler for https");
  // The listener from prepare must be gone too, not just the pending slot.
  EXPECT_TRUE(testing::refused_soon(port));
  EXPECT_TRUE(*d.state->pending_sign_in.with([](auto& slot) { return !slot.has_value(); }));
}

TEST(SignInCommands, AnUnusablePendingSlotOpensNoBrowserAndStopsTheListener) {
  ::unsetenv("MORVA_SIGNIN_SCHEME");
  Desktop d;
  const auto port = d.prepare();
  // Poisoned between the two commands, so start finds a good prepared sign-in but has nowhere to
  // keep the pending one.
  poison(d.state->pending_sign_in);
  auto r = d.call("identity_sign_in_start", {{"answer", d.answer()}});
  EXPECT_EQ(r.json, kUnavailable);
  // Storing has to come before opening: a browser opened first would return to a flow nobody is
  // waiting for.
  EXPECT_FALSE(d.opened_a_link());
  EXPECT_TRUE(testing::refused_soon(port));
}

TEST(SignInCommands, AnUnusablePreparedSlotAnswersUnavailable) {
  ::unsetenv("MORVA_SIGNIN_SCHEME");
  Desktop d;
  poison(d.state->prepared);
  auto r = d.call("identity_sign_in_prepare", Json::object());
  EXPECT_EQ(r.kind, framework::InvokeResponse::Kind::Reject);
  EXPECT_EQ(r.json, kUnavailable);
}

TEST(SignInCommands, OnlyExactlyOneSelectsTheCustomScheme) {
  Desktop d;
  for (const char* value : {"1", "1 ", "2", "yes", "\xff"}) {
    ::setenv("MORVA_SIGNIN_SCHEME", value, 1);
    auto r = d.call("identity_sign_in_prepare", Json::object());
    const std::string uri = r.json.at("body").at("redirect_uri");
    // Compares two truth values, so it fails both when 1 is ignored and when another value is
    // taken for it.
    EXPECT_EQ(uri == kCustomRedirect, std::string_view(value) == "1") << value;
  }
  ::unsetenv("MORVA_SIGNIN_SCHEME");
}

TEST(SignInCommands, WithoutAStateAReturnIsRefusedSilently) {
  testing::TestApp t;
  // Drops what starting the app wrote, so the emptiness below is about deliver alone.
  t.take_output();
  EXPECT_FALSE(deliver(t.app(), kFlow, kCode));
  EXPECT_TRUE(t.take_output().empty());
}

}  // namespace
}  // namespace morva::native_signin
