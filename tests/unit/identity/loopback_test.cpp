/*
 * Checks the small HTTP listener that receives the browser's return at the end of a sign-in. The
 * first tests call the parser and the answer builder directly on request text. The others start a
 * real listener on a loopback port and talk to it over sockets, while a manual clock decides when
 * its time limits run out. Since the listener works on other threads, these tests wait for its
 * tasks to be asleep on the clock before they move it.
 */
#include "identity/loopback.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "support/loopback_client.h"
#include "support/test_app.h"

namespace morva::native_signin::loopback {
namespace {

using namespace std::chrono_literals;

// The flow and the code use different letters, so a mix-up of the two would show in what the
// handler receives.
const std::string kFlow = std::string(43, 'F');
const std::string kCode = std::string(43, 'c');
const std::string kReturn = "/auth/identity?flow=" + kFlow + "&code=" + kCode;

TEST(Loopback, RequestTargets) {
  struct Case {
    std::string head;
    std::optional<std::string> target;
  };
  // The first line must split at single spaces into exactly GET, a target that starts with a
  // slash, and a version that starts with "HTTP/1.". A doubled, leading or trailing space makes an
  // extra empty piece, and so no target.
  const Case cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n", "/a?b"},
      {"GET /a HTTP/1.0", "/a"},
      {"GET /%zz HTTP/1.9\r", "/%zz"},  // not decoded
      {"GET /a HTTP/1.", "/a"},  // seven bytes are enough
      {"GET /a HTTP/1", std::nullopt},
      {"GET /a HTTP/2", std::nullopt},
      {"GET a HTTP/1.1\r\n", std::nullopt},
      {"GET  /a HTTP/1.1\r\n", std::nullopt},
      {" GET /a HTTP/1.1\r\n", std::nullopt},
      {"GET /a HTTP/1.1 \r\n", std::nullopt},
      {"get /a HTTP/1.1\r\n", std::nullopt},
      {"HEAD /a HTTP/1.1\r\n", std::nullopt},
      {"GET /\xff HTTP/1.1\r\n", std::nullopt},
      {"GET /a HTTP/1.1\nHost: x\n\n", std::nullopt},  // bare LF: one line of four pieces
      {"GET /a HTTP/1.1\n\n", "/a"},                    // ... or three, with a strange version
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target(c.head), c.target) << c.head;
}

TEST(Loopback, AnswersAreExactlyTheirLength) {
  std::vector<std::pair<std::string, std::string>> returns;
  const ReturnHandler accept = [&](const std::string& f, const std::string& c) {
    returns.emplace_back(f, c);
    return true;
  };
  const ReturnHandler refuse = [](const std::string&, const std::string&) { return false; };
  // The handler's verdict picks the answer: true gives the redirect, false the 400. The redirect's
  // target carries neither flow nor code.
  const auto redirect = answer("GET " + kReturn + " HTTP/1.1\r\n\r\n", 4242, accept);
  EXPECT_EQ(redirect.size(), 137u);
  EXPECT_TRUE(redirect.starts_with("HTTP/1.1 302 Found\r\nLocation: /signed-in\r\n"));
  EXPECT_EQ(returns, (std::vector<std::pair<std::string, std::string>>{{kFlow, kCode}}));

  // Passed the refusing handler on purpose: this page is served without asking it.
  const auto signed_in = answer("GET /signed-in HTTP/1.1\r\n\r\n", 4242, refuse);
  EXPECT_EQ(signed_in.size(), 268u);
  EXPECT_TRUE(signed_in.ends_with("\r\n\r\n<!doctype html><meta charset=utf-8><title>Drov</title>"
                                  "<p>Signed in. You can close this tab and return to Drov.</p>"));
  // A return the handler turns down, an unknown path, a return with a fragment and a wrong method
  // all get an answer of the same length.
  for (const std::string& head : {"GET " + kReturn + " HTTP/1.1\r\n\r\n", std::string("GET /favicon.ico HTTP/1.1\r\n\r\n"),
                                  "GET " + kReturn + "#x HTTP/1.1\r\n\r\n", std::string("POST / HTTP/1.1\r\n\r\n")}) {
    const auto refusal = answer(head, 4242, refuse);
    EXPECT_EQ(refusal.size(), 266u) << head;
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 400 Bad Request\r\n")) << head;
  }
  EXPECT_EQ(returns.size(), 1u);  // the handler saw no other return than a well-formed one
}

// Members are destroyed in reverse order, so the listener's handle goes before the application
// whose runtime serves it, and the clock is shared with both.
struct Listener {
  std::shared_ptr<task::ManualClock> clock = std::make_shared<task::ManualClock>();
  testing::TestApp t{{}, clock};
  Listening l;

  Listener() {
    auto started = listen_with(t.app().runtime(), *clock, [](const std::string&, const std::string&) { return true; });
    EXPECT_TRUE(started);
    l = std::move(*started);
  }
  std::optional<std::string> get(const std::string& target) {
    return testing::exchange(l.port, "GET " + target + " HTTP/1.1\r\n\r\n");
  }
  // Waits until `n` tasks sleep on the clock (the listener's deadline, connection limits).
  void await_sleepers(std::size_t n) {
    // Polls in real time, for about a second at most. Moving the clock before a task has gone to
    // sleep on it would start that task's limit at the later time, and the limit would then not
    // run out when the test expects it.
    for (int i = 0; i < 1000 && clock->sleepers() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->sleepers(), n);
  }
};

TEST(Loopback, ServesUntilTheStopSignal) {
  Listener s;
  EXPECT_EQ(s.get(kReturn)->size(), 137u);
  EXPECT_EQ(s.get("/signed-in")->size(), 268u);
  s.l.stop->signal();
  // The signal only asks the listener to stop, so the port may take connections for a moment
  // longer.
  EXPECT_TRUE(testing::refused_soon(s.l.port));
}

TEST(Loopback, EndsSixHundredSecondsAfterItStarted) {
  Listener s;
  s.await_sleepers(1);
  // One nanosecond short of the limit the listener must still answer; the next step takes it to
  // exactly 600 seconds.
  s.clock->advance(600s - 1ns);
  EXPECT_EQ(s.get("/signed-in")->size(), 268u);
  s.clock->advance(1ns);
  EXPECT_EQ(s.get("/signed-in"), std::nullopt);
}

TEST(Loopback, ASilentConnectionIsClosedAfterFiveSecondsWithoutAnAnswer) {
  Listener s;
  const int fd = testing::connect_loopback(s.l.port);
  ASSERT_GE(fd, 0);
  // One sleeper is the listener's own deadline, the other the limit of this connection.
  s.await_sleepers(2);
  s.clock->advance(5s - 1ns);
  // Both still asleep: at a nanosecond under five seconds the connection has not been given up.
  EXPECT_EQ(s.clock->sleepers(), 2u);
  s.clock->advance(1ns);
  // An end of stream, not the client's own receive time-out.
  pollfd ready{fd, POLLIN, 0};
  // The clock has moved, but the close happens on another thread, so this waits up to five real
  // seconds for it.
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  char byte;
  // 0 is an orderly close with nothing sent before it. An answer would give 1, a reset -1.
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  ::close(fd);
  // The listener itself goes on.
  EXPECT_EQ(s.get("/signed-in")->size(), 268u);
}

}  // namespace
}  // namespace morva::native_signin::loopback
