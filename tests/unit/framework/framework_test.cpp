/*
 * Exercises the framework's small building blocks without starting an application: state kept by
 * type, the answer handle of a call, activation tokens, headers, window addresses, the runtime and
 * its manual clock, and the macros that pass failures on. The runtime tests hand coroutines to
 * worker threads and get results back through block_on or through an atomic that the test polls.
 * The last group builds on one function that fails for odd numbers, used first by plain functions
 * and then by coroutines on a loop the test thread runs itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "framework/app.h"
#include "task/clock.h"
#include "framework/ipc.h"
#include "task/runtime.h"
#include "framework/state.h"
#include "framework/window.h"
#include "support/wait.h"

namespace morva::framework {

using task::Runtime;
using task::ManualClock;

namespace {

// A lookup before registration fails with a text naming the type and creates nothing. The second
// Counter is turned away instead of replacing the first, so n reads 1 and not 2.
TEST(StateRegistry, RegistersOncePerTypeAndNamesAMissingType) {
  StateRegistry reg;
  struct Counter { int n = 0; };
  EXPECT_FALSE(reg.get<Counter>().has_value());
  EXPECT_NE(reg.get<Counter>().error().text.find("Counter"), std::string::npos);
  EXPECT_TRUE(reg.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(reg.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ((*reg.get<Counter>())->n, 1);
}

// Copies share one answered state: once the copy has resolved, the reject and the bytes sent
// through r are ignored, and r counts as answered too.
TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
  std::vector<InvokeResponse> got;
  {
    Responder r("cmd", [&](InvokeResponse x) { got.push_back(std::move(x)); });
    Responder copy = r;
    copy.resolve(Json{{"a", 1}});
    r.reject("late");
    r.resolve_bytes({1, 2});
    EXPECT_TRUE(r.answered());
  }
  // Counted after the block, so it also proves that destroying an answered responder sends nothing
  // more.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, InvokeResponse::Kind::Json);
  EXPECT_EQ(got[0].json, (Json{{"a", 1}}));

  // The other half of the rule: a responder destroyed without an answer rejects by itself and
  // names its command, so the caller is not left waiting.
  got.clear();
  { Responder lost("forgotten", [&](InvokeResponse x) { got.push_back(std::move(x)); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, InvokeResponse::Kind::Reject);
  EXPECT_EQ(got[0].json, "Command forgotten did not answer");
}

// A token from outside reaches the window system only when it is short plain text.
TEST(ActivationToken, OnlyShortPlainTextIsUsed) {
  const std::string longest(kMaxActivationToken, 'a');
  // The limit is inclusive: longest passes and one letter more fails. Control characters are
  // refused beyond ASCII as well, as U+0085 shows, and the lone \xC3 is the start of a UTF-8
  // sequence that is never completed.
  const struct {
    std::string token;
    bool used;
  } cases[] = {
      {"gui-launch_TIME4242", true},
      {longest, true},
      {longest + "a", false},
      {std::string(120 * 1024, 'a'), false},
      {"", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nl\n", false},
      {"c1 \u0085", false},
      {"caf\u00e9 \u2028", true},  // not controls
      {"bad \xC3", false},
  };
  for (const auto& c : cases) {
    const auto used = usable_activation_token(c.token);
    // The message is cut to 40 bytes because one of the tokens is 120 KiB long.
    EXPECT_EQ(used.has_value(), c.used) << c.token.substr(0, 40);
    if (used) {
      EXPECT_EQ(*used, c.token);
    }
  }
}

// The toolkit's library reads the startup id as it is loaded: a refused one must be gone
// from the environment before then, the others stay as they are.
TEST(ActivationToken, RefusedOnesLeaveTheEnvironmentArray) {
  // Each entry is judged by itself, so of two entries with the same name one can stay while the
  // other goes. An empty token is dropped like a malformed one, and DESKTOP_STARTUP_IDS stays
  // despite its tab because the whole name must match.
  std::vector<std::string> entries = {
      "HOME=/home/u",
      "DESKTOP_STARTUP_ID=gui\x01" + std::string(3000, 'y') + "_TIME4444",
      "XDG_ACTIVATION_TOKEN=wl-token",
      "DESKTOP_STARTUP_IDS=tab\there",  // another variable
      "XDG_ACTIVATION_TOKEN=",
      "DESKTOP_STARTUP_ID=gui_TIME1",
      "DESKTOP_STARTUP_ID=" + std::string(kMaxActivationToken + 1, 'a'),
  };
  // The pointers lead into the strings of entries, which must not change or move while the array
  // is in use. The null at the end is what marks its length, as in a real environment.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  drop_refused_activation_tokens(envp.data());
  std::vector<std::string> kept;
  // The array is shortened in place: the walk to the first null must meet the kept entries in
  // their old order, with no gap.
  for (char** e = envp.data(); *e; ++e) kept.emplace_back(*e);
  EXPECT_EQ(kept, (std::vector<std::string>{"HOME=/home/u", "XDG_ACTIVATION_TOKEN=wl-token",
                                            "DESKTOP_STARTUP_IDS=tab\there", "DESKTOP_STARTUP_ID=gui_TIME1"}));

  std::vector<char*> empty = {nullptr};
  drop_refused_activation_tokens(empty.data());
  EXPECT_EQ(empty[0], nullptr);
}

TEST(Headers, NamesIgnoreCase) {
  Headers h{{"Content-Type", "text/html"}};
  h.add("X-One", "1");
  EXPECT_EQ(h.get("content-type"), "text/html");
  EXPECT_EQ(h.get("X-ONE"), "1");
  // set replaces the entry whatever the case of its name; the count of 2 below shows that it did
  // not add a third.
  h.set("x-one", "2");
  EXPECT_EQ(h.get("x-one"), "2");
  EXPECT_EQ(h.entries().size(), 2u);
  EXPECT_FALSE(h.get("missing"));
}

// A leading slash is not doubled, and a colon marks a full address only when it comes before a
// slash: about:blank stays as it is, while a/b:c is a path.
TEST(WindowUrl, RelativeEntriesLiveUnderTheAppOrigin) {
  EXPECT_EQ(resolve_window_url("channel/"), "app://localhost/channel/");
  EXPECT_EQ(resolve_window_url("/w/docs/?id=1"), "app://localhost/w/docs/?id=1");
  EXPECT_EQ(resolve_window_url("https://drov.example/x"), "https://drov.example/x");
  EXPECT_EQ(resolve_window_url("about:blank"), "about:blank");
  EXPECT_EQ(resolve_window_url("a/b:c"), "app://localhost/a/b:c");
}

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResultOrError) {
  Runtime rt(2, 2);
  auto main_id = std::this_thread::get_id();
  // The lambda is a temporary that lives until the end of this statement. Its captures stay valid
  // because block_on returns only after the coroutine has ended.
  int value = rt.block_on([&]() -> asio::awaitable<int> {
    int v = co_await rt.spawn_blocking([&] {
      EXPECT_NE(std::this_thread::get_id(), main_id);
      return 41;
    });
    co_return v + 1;
  }());
  EXPECT_EQ(value, 42);

  // An exception thrown on the blocking thread comes out of co_await in the waiting task, where an
  // ordinary catch can handle it.
  bool caught = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
  Runtime rt(1, 1);
  ManualClock clock;
  auto start = clock.now();
  std::atomic<int> woke{0};
  // The coroutine's captures live in this named lambda, which outlives the task.
  auto sleeper = [&]() -> asio::awaitable<void> {
    co_await clock.sleep(std::chrono::seconds(15));
    woke = 1;
  };
  rt.spawn(sleeper());
  // The task must be asleep before time moves. If it began its sleep after the first advance, its
  // deadline would lie at 29.999 s and the last millisecond would not wake it.
  testing::wait_until("the task to sleep", [&] { return clock.sleepers() > 0; });
  clock.advance(std::chrono::milliseconds(14'999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // give a wrong wake-up the chance to show
  EXPECT_EQ(woke.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  testing::wait_until("the task to wake", [&] { return woke.load() != 0; });
  // 14,999 ms and 1 ms make exactly 15 s; the real pause of 20 ms does not count, since this clock
  // moves by advance alone.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace morva::framework

namespace morva::framework {
namespace {

Result<int> half(int n) {
  // Negative odd numbers fail too, as their remainder is -1 and not 0.
  if (n % 2) return fail(std::to_string(n) + " is odd");
  return n / 2;
}

// MORVA_TRY yields the value or returns the failure from quarter. For 12 the steps are 6 and 3; 6
// gives 3, which the outer half refuses; 5 fails in the inner one.
Result<int> quarter(int n) { return half(MORVA_TRY(half(n))); }

// The halved value is dropped, and a failure passes from Result<int> into a result without a
// value.
Result<> check_even(int n) {
  MORVA_TRY(half(n));
  return {};
}

TEST(Try, PassesTheValueOrTheFirstFailureOn) {
  EXPECT_EQ(quarter(12), 3);
  EXPECT_EQ(quarter(6).error().text, "3 is odd");
  EXPECT_EQ(quarter(5).error().text, "5 is odd");
  EXPECT_TRUE(check_even(2));
  EXPECT_FALSE(check_even(3));
}

boost::asio::awaitable<Result<int>> half_later(int n) { co_return half(n); }

// The coroutine forms leave through co_return, since a plain return is not allowed here. The
// division at the end is exact because check_even has already refused an odd h.
boost::asio::awaitable<Result<int>> quarter_later(int n) {
  MORVA_CO_TRY(const int h, co_await half_later(n));
  MORVA_CO_CHECK(check_even(h));
  co_return h / 2;
}

Result<int> run_quarter_later(int n) {
  boost::asio::io_context io;
  // Stays in place if the coroutine does not get as far as its assignment, so such a run shows up
  // as a failure with its own text.
  Result<int> out = fail("not run");
  // The lambda is passed uncalled, so co_spawn keeps it for as long as the coroutine runs. Its
  // references to out and n hold because io.run() finishes the work before this function returns.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await quarter_later(n); }, boost::asio::detached);
  io.run();
  return out;
}

// The same inputs as for the plain functions: 5 fails in the awaited half_later, 6 in the check of
// h.
TEST(Try, PassesTheFailureOnInsideACoroutine) {
  EXPECT_EQ(run_quarter_later(12), 3);
  EXPECT_EQ(run_quarter_later(6).error().text, "3 is odd");
  EXPECT_EQ(run_quarter_later(5).error().text, "5 is odd");
}

}  // namespace
}  // namespace morva::framework
