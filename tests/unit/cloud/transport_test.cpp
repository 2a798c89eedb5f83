// Sending for the page against the real loopback peer: failure classes, the one retry on the
// injected clock, reading answers, and the binding's cookies.

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/cloud_mode.h"
#include "framework/app.h"
#include "support/peer_server.h"
#include "support/raw_peer.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::cloud_transport {
namespace {

using Json = nlohmann::json;
using http_client::Failure;
using http_client::Kind;
using std::chrono::milliseconds;
namespace asio = task::asio;

constexpr std::string_view kHost = "api.drov.example";
using Sent = Result<http_client::Response>;

// The peer is costly state shared by the whole suite, while the app, the manual clock and the
// warning list are new for each test. Cases talk to the peer over real sockets but wait for
// retries on the manual clock, so a retry happens when a test moves that clock and not because
// real time has passed.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // directory of TLS files.
    tls_dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("morva-transport-" + std::to_string(getpid())));
    peer_ = new test::PeerServer(*tls_dir_);
  }
  static void TearDownTestSuite() {
    // The peer goes first, while the directory it was given still exists; the path object goes
    // last because remove_all reads it.
    delete peer_;
    std::filesystem::remove_all(*tls_dir_);
    delete tls_dir_;
  }

  void SetUp() override {
    // The peer outlives each test, so routes and logged requests from the test before would
    // otherwise leak into this one's counts.
    peer_->clear();
    // Warnings can be raised on a runtime thread while the test thread reads them, hence the lock
    // here and in each helper that touches the list.
    app_.app().set_log_sink([this](const framework::WarningEvent& e) {
      std::lock_guard lock(mu_);
      warnings_.push_back(e);
    });
  }

  // The product host on 443 reaches the peer's HTTPS port, on 80 its HTTP port.
  static http_client::Options options(bool extra_ca = true) {
    http_client::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(10);
    o.resolve.push_back({std::string(kHost), 443, "127.0.0.1", static_cast<std::uint16_t>(peer_->https_port)});
    o.resolve.push_back({std::string(kHost), 80, "127.0.0.1", static_cast<std::uint16_t>(peer_->http_port)});
    // Without this file the client has no reason to trust the peer's certificate, which is how the
    // "tls" failure case is made.
    if (extra_ca) o.extra_ca_file = peer_->ca_file;
    return o;
  }
  // A new client for each request that fails: one that finds a kept connection dead fails at
  // once, which would blur the counts of a case about a new connection.
  static std::shared_ptr<const http_client::Client> fresh_client(http_client::Options o = options()) {
    return http_client::Client::make(std::move(o)).value();
  }

  // Builds a request the way a caller of send_retrying would, with the retry decision already
  // taken from the method, the parsed path and the page's mark. The target must parse, since the
  // result is dereferenced unchecked.
  static Outgoing outgoing(std::string method, const std::string& target, bool idempotent = false) {
    Outgoing out;
    out.client = fresh_client();
    out.url = *url::parse(target.find("://") == std::string::npos ? "https://" + std::string(kHost) + target : target);
    out.host = out.url.host.value_or("");
    // This has to come before the method is moved into the request two steps on, or may_retry
    // would be given a moved-from string.
    out.retryable = may_retry(method, out.url.path, idempotent);
    out.method = std::move(method);
    return out;
  }

  // Runs send_retrying to its end; each retry's wait is passed by moving the clock 300 ms.
  Sent send(Outgoing out) {
    auto done = asio::co_spawn(app_.app().runtime().io(), send_retrying(app_.app(), std::move(out)), asio::use_future);
    return testing::get_within(done, "the send to end", [&] {
      // The clock moves only once a task is parked on it. Moved earlier, the 300 ms would be spent
      // before the wait began, and that wait would then start from the later time.
      if (clock_->sleepers() > 0) clock_->advance(milliseconds(300));
    });
  }

  // Waits (in real time, for the transfer) until the task is parked on the clock.
  void until_sleeping() {
    testing::wait_until("the retry's wait", [&] { return clock_->sleepers() > 0; },
                        [] { std::this_thread::sleep_for(milliseconds(1)); });
  }

  // Returns a copy, so callers can loop over it without holding the lock while the sink may still
  // add to the list.
  std::vector<framework::WarningEvent> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }
  void clear_warnings() {
    std::lock_guard lock(mu_);
    warnings_.clear();
  }
  // Attempts are numbered from zero: {0} means one failure and no retry, {0, 1} means the retry
  // failed as well. A warning without the field makes at() throw, which fails the test.
  std::vector<std::uint32_t> warned_attempts() {
    std::vector<std::uint32_t> out;
    for (const auto& w : warnings()) out.push_back(w.fields.at("attempt").get<std::uint32_t>());
    return out;
  }
  // Counts what reached the peer since its last clear(), by exact path. This is the independent
  // check on the number of attempts, as warnings tell of failed ones only.
  static std::size_t logged(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : peer_->requests())
      if (r.at("path") == path) ++n;
    return n;
  }

  static inline std::filesystem::path* tls_dir_ = nullptr;
  static inline test::PeerServer* peer_ = nullptr;
  // The order of these members matters. The clock must exist before the app that is built with it,
  // and the app, declared last, is destroyed first, while the lock and list its log sink writes to
  // are still alive.
  std::mutex mu_;
  std::vector<framework::WarningEvent> warnings_;
  std::shared_ptr<task::ManualClock> clock_ = std::make_shared<task::ManualClock>();
  testing::TestApp app_{{}, clock_};
};

// Feeds the classifier made-up pairs of failure kind and errno to fix which of the two wins. Name
// resolution and TLS keep their class whatever the errno says, but a reset errno overrides a
// time-out kind, and ETIMEDOUT turns a reset into "timeout". With errno 0 and a kind that has no
// class of its own, the result is "other".
TEST(TransportClass, PrecedenceWhereNoLoopbackFailureShowsIt) {
  const struct {
    Failure failure;
    std::string_view cls;
  } cases[] = {
      {{Kind::connect, "", ETIMEDOUT}, "connect_timeout"},  // the kernel gave up connecting
      {{Kind::name_resolution, "", ECONNRESET}, "dns"},
      {{Kind::tls, "", ECONNRESET}, "tls"},
      {{Kind::other, "", ECONNRESET}, "connection_reset"},  // only the socket says what happened
      {{Kind::other, "", ECONNABORTED}, "connection_reset"},
      {{Kind::connection_reset, "", EPIPE}, "connection_reset"},
      {{Kind::timeout, "", ECONNRESET}, "connection_reset"},
      {{Kind::connection_reset, "", ETIMEDOUT}, "timeout"},  // a receive that timed out
      {{Kind::other, "", ECONNREFUSED}, "connect_failed"},
      {{Kind::too_large, "", 0}, "other"},
      {{Kind::invalid_request, "", 0}, "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport_class(c.failure), c.cls) << c.failure.describe() << " errno " << c.failure.os_errno;
}

// Method and path are matched together and exactly. The refused pairs each miss by a little: a
// lower-case method, the other path's method, a trailing slash, or a different case in the path.
TEST(MayRetry, OnlyTheSafeRequestsOrWhatThePageMarked) {
  EXPECT_TRUE(may_retry("POST", "/pq/0rtt", false));
  EXPECT_TRUE(may_retry("GET", "/pq/advert", false));
  EXPECT_FALSE(may_retry("POST", "/pq/batch", false));
  EXPECT_TRUE(may_retry("POST", "/pq/batch", true));
  for (auto [method, path] : {std::pair{"post", "/pq/0rtt"}, {"GET", "/pq/0rtt"}, {"POST", "/pq/0rtt/"},
                              {"POST", "/pq/advert"}, {"GET", "/PQ/advert"}})
    EXPECT_FALSE(may_retry(method, path, false)) << method << " " << path;
}

// Calls the client directly instead of send_retrying, so each failure is made once and the
// classifier sees the kind and errno that a real socket produces.
TEST_F(Transport, ClassifiesFailuresMadeRealOnLoopback) {
  test::SilentListener silent;
  // The 3000 ms delay is far beyond the 200 ms total limit of the case that uses this path, so the
  // connection is made and the wait for the answer is what runs out.
  peer_->route("/slow", 200, Json::array(), "late", 3000);
  peer_->failing_route("/reset", "reset");
  peer_->failing_route("/closed", "close");
  const std::string https = "https://" + std::string(kHost), http = "http://" + std::string(kHost);
  const std::string unanswered = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  // Where both limits apply to the same silent port, the shorter one decides the class: 200 ms to
  // connect against 5000 in total gives "connect_timeout", and the reverse gives "timeout".
  const struct {
    std::string url;
    milliseconds connect_timeout, total_timeout;
    bool extra_ca;
    std::string_view cls;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", milliseconds(5000), milliseconds(5000), true,
       "connect_failed"},
      {https + "/reset", milliseconds(5000), milliseconds(5000), true, "connection_reset"},
      {http + "/reset", milliseconds(5000), milliseconds(5000), true, "connection_reset"},
      {https + "/closed", milliseconds(5000), milliseconds(5000), true, "connection_reset"},
      {http + "/closed", milliseconds(5000), milliseconds(5000), true, "connection_reset"},
      {unanswered, milliseconds(200), milliseconds(5000), true, "connect_timeout"},
      // The request's own time-out ends the connecting: its own class, never retried.
      {unanswered, milliseconds(5000), milliseconds(200), true, "timeout"},
      {https + "/slow", milliseconds(5000), milliseconds(200), true, "timeout"},
      {https + "/", milliseconds(5000), milliseconds(5000), false, "tls"},
      // A label longer than 63 bytes fails in the local resolver, without a query leaving.
      {"http://" + std::string(64, 'a') + ".invalid/", milliseconds(5000), milliseconds(5000), true, "dns"},
  };
  for (const auto& c : cases) {
    auto o = options(c.extra_ca);
    // The connect limit belongs to the client and the total limit to the request, so each case
    // needs a client of its own.
    o.connect_timeout = c.connect_timeout;
    http_client::Request r;
    r.url = c.url;
    r.total_timeout = c.total_timeout;
    auto answer = fresh_client(o)->perform(r);
    // Must stop the test here, because error() may not be read from a result that holds an answer.
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(transport_class(answer.error()), c.cls)
        << c.url << ": " << answer.error().describe() << " errno " << answer.error().os_errno;
  }
}

TEST_F(Transport, RetriesOnceOnlyWhereSafeAndOnlyForPassingFailures) {
  test::SilentListener silent;
  const std::string unanswered = "http://127.0.0.1:" + std::to_string(silent.port);
  const std::string dns_target = "https://" + std::string(64, 'a') + ".invalid/pq/0rtt";
  // Each row gives the expected attempts twice where it can: as warnings, and as requests logged
  // by the peer. Rows that fail in name resolution or connecting never reach the peer, so for them
  // the warnings alone are checked.
  const struct {
    const char* what;
    std::string method, target;
    bool idempotent;
    const char* fail;  // how the peer fails the path, nullptr: not at all
    std::size_t at_peer;
    std::vector<std::uint32_t> attempts;
    std::string_view cls;  // the class of each warning and of the error
    milliseconds connect_timeout = milliseconds(5000);
  } cases[] = {
      {"0rtt reset twice", "POST", "/pq/0rtt", false, "reset", 2, {0, 1}, "connection_reset"},
      {"advert closed twice", "GET", "/pq/advert", false, "close", 2, {0, 1}, "connection_reset"},
      {"batch not marked", "POST", "/pq/batch", false, "reset", 1, {0}, "connection_reset"},
      {"batch marked idempotent", "POST", "/pq/batch", true, "reset", 2, {0, 1}, "connection_reset"},
      {"dns, not retryable", "POST", "https://" + std::string(64, 'a') + ".invalid/pq/batch", false, nullptr, 0, {0}, "dns"},
      {"dns, retryable", "POST", dns_target, false, nullptr, 0, {0, 1}, "dns"},
      {"connect time-out, retryable", "GET", unanswered + "/pq/advert", false, nullptr, 0, {0, 1}, "connect_timeout",
       milliseconds(200)},
      {"connect time-out, not retryable", "GET", unanswered + "/pq/batch", false, nullptr, 0, {0}, "connect_timeout",
       milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows reuse paths. Without this, the marked batch would find the unmarked one's request still
    // logged and count 3 where 2 is expected.
    peer_->clear();
    clear_warnings();
    auto out = outgoing(c.method, c.target, c.idempotent);
    auto o = options();
    o.connect_timeout = c.connect_timeout;
    // Replaces the client that outgoing() made, since the connect limit differs between rows.
    out.client = fresh_client(o);
    // Copied now because the request is moved into send() before the peer's log is checked.
    const std::string path = out.url.path;
    if (c.fail) peer_->failing_route(path, c.fail);
    out.body = "secret body";
    auto sent = send(std::move(out));
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().text.starts_with("net:" + std::string(c.cls) + " ")) << sent.error();
    // The 5 is "net:" plus the space after the class. For "dns" the prefix is 8 characters long,
    // so the text must have at least 9.
    EXPECT_GT(sent.error().text.size(), 5 + c.cls.size());  // the client's own text follows
    EXPECT_EQ(warned_attempts(), c.attempts);
    for (const auto& w : warnings()) EXPECT_EQ(w.fields.at("class"), c.cls);
    if (c.fail) {
      EXPECT_EQ(logged(path), c.at_peer);
    }
  }
}

TEST_F(Transport, TheSecondAttemptWaitsThreeHundredMillisecondsOnTheClock) {
  // The path fails once with a reset and then answers 200, so a success proves that a second
  // attempt was made.
  peer_->failing_route("/pq/0rtt", "reset", 1, 200, "second time lucky");
  auto out = outgoing("POST", "/pq/0rtt");
  out.body = "abc";
  // Started by hand because send() would move the clock the full 300 ms in one step, and this test
  // has to stop just short of it.
  auto done = asio::co_spawn(app_.app().runtime().io(), send_retrying(app_.app(), std::move(out)), asio::use_future);
  until_sleeping();
  // One millisecond short of the wait: the task must still be parked and the peer must have seen
  // one request. The next step of 1 ms completes the 300 and releases the retry.
  clock_->advance(milliseconds(299));
  EXPECT_EQ(logged("/pq/0rtt"), 1u);
  EXPECT_EQ(clock_->sleepers(), 1u);
  clock_->advance(milliseconds(1));
  auto sent = testing::get_within(done, "the second attempt");
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body, "second time lucky");
  auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.at("body_b64"), "YWJj");  // the body went with both

  // One warning, for the first attempt, with its fields in order.
  auto ws = warnings();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].target, "morva_app::cloud_mode");
  EXPECT_EQ(ws[0].message, "transport failure");
  // The elapsed time is 0 although a real transfer took place, because it is measured on the
  // manual clock, which had not moved before the first failure.
  EXPECT_EQ(ws[0].fields.dump(),
            R"({"host":"api.drov.example","class":"connection_reset","elapsed_ms":0,"attempt":0})");
}

TEST_F(Transport, AnAnswerIsNeverRetriedWhateverItsStatus) {
  // A server error with Retry-After is the answer most likely to tempt a retry on a path that
  // allows one. It still counts as a success of the transport: no warning, and the answer goes to
  // the caller as it came.
  peer_->route("/pq/0rtt", 503, Json::array({{"Retry-After", "1"}}), "busy");
  auto sent = send(outgoing("POST", "/pq/0rtt"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->status, 503);
  EXPECT_EQ(sent->body, "busy");
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(logged("/pq/0rtt"), 1u);

  // The request's own time-out is not retried even where a retry is allowed.
  peer_->route("/pq/0rtt", 200, Json::array(), "late", 3000);
  auto out = outgoing("POST", "/pq/0rtt");
  // Sets a limit for this request that is below both the client's 10 s and the peer's 3 s delay,
  // so it is the one that runs out.
  out.timeout = milliseconds(1000);
  auto timed_out = send(std::move(out));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().text.starts_with("net:timeout ")) << timed_out.error();
  EXPECT_EQ(warned_attempts(), std::vector<std::uint32_t>{0});
  // The log still holds the 503 request from the first half, so 2 means one more was sent; a retry
  // would make it 3.
  EXPECT_EQ(logged("/pq/0rtt"), 2u);
}

TEST_F(Transport, AReadTimeOutOnAKeptConnectionIsATimeOutAndNotRetried) {
  // Answers the first request, then reads the next and says nothing.
  test::RawPeer peer([](std::string_view, std::size_t index) -> std::optional<std::string> {
    // The exact Content-Length lets the client see where the answer ends while the connection
    // stays open, so the next request can go out on it.
    if (index == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return std::nullopt;
  });
  auto o = options();
  // A connect limit shorter than the request's: a kept connection taken for one still being
  // made would show as a connect time-out.
  o.connect_timeout = milliseconds(200);
  // One client serves both sends, unlike in the other cases, because the kept connection lives
  // with the client and a new one would have to connect again.
  auto client = fresh_client(o);
  const std::string target = "http://127.0.0.1:" + std::to_string(peer.port) + "/pq/0rtt";
  auto out = outgoing("POST", target);
  out.client = client;
  out.body = "first";
  // Passed by copy, so the same request, client included, can be sent again below.
  ASSERT_TRUE(send(out).has_value());
  clear_warnings();

  out.timeout = milliseconds(1000);
  auto sent = send(out);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().text.starts_with("net:timeout ")) << sent.error();
  EXPECT_EQ(warned_attempts(), std::vector<std::uint32_t>{0});
  for (const auto& w : warnings()) EXPECT_EQ(w.fields.at("class"), "timeout");
  // The two are the answered request and the one that timed out. This path and method allow a
  // retry, so the failure's class is what kept a third from being sent.
  EXPECT_EQ(peer.received(), 2u);
}

TEST_F(Transport, ReadsTheAnswerWithinTheLimit) {
  // With 5000 bytes, a limit of 5000 must pass and 4999 must fail, which pins the limit as
  // inclusive.
  const std::string body(5000, 'z');
  peer_->route("/sized", 200, Json::array({{"Content-Type", "application/octet-stream"}}), body);
  // Sent in chunks, the answer has no announced length, so the limit can be enforced only by
  // counting what arrives.
  peer_->route("/chunked", 200, Json::array(), body, 0, true);
  // Announces 1000 bytes more than it sends, then hangs up.
  peer_->route("/cut", 200, Json::array(), body, 0, false, true);
  peer_->route("/moved", 302, Json::array({{"Location", "https://elsewhere.example/"}}), "see there");
  // In the cut case 5000 bytes are sent but 6000 announced. That is over the 5500 limit even
  // though the bytes that arrive would fit, so the result shows which of the two was judged.
  const struct {
    std::string path;
    std::size_t limit;
    std::expected<BytesReply, RequestError> reply;
  } cases[] = {
      {"/sized", 5000, BytesReply::of(body, "application/octet-stream", 200)},
      {"/sized", 4999, std::unexpected(RequestError{RequestError::Kind::Failed, "the answer is too large"})},
      {"/chunked", 5000, BytesReply::of(body, std::nullopt, 200)},
      {"/chunked", 4999, std::unexpected(RequestError{RequestError::Kind::Failed, "the answer is too large"})},
      // The announced length is judged before the body: too large, not cut short.
      {"/cut", 5500, std::unexpected(RequestError{RequestError::Kind::Failed, "the answer is too large"})},
      {"/moved", 5000, BytesReply::of("see there", std::nullopt, 302)},
  };
  // Read into the answer's own body, and straight into the page's frame as the bridge reads.
  for (const bool framed : {false, true}) {
    for (const auto& c : cases) {
      auto out = outgoing("GET", c.path);
      out.reply_limit = c.limit;
      if (framed) out.into = std::make_shared<BytesReply>();
      // Keeps a second hold on the frame before the request is moved away, as read_reply needs the
      // same object the body was read into. It is null in the unframed round.
      auto into = out.into;
      auto sent = send(std::move(out));
      // An answer over the limit still counts as sent. The refusal comes from read_reply, so it
      // raises no transport warning.
      ASSERT_TRUE(sent.has_value()) << c.path << ": " << sent.error();
      EXPECT_EQ(read_reply(std::move(*sent), c.limit, into), c.reply) << c.path << " limit " << c.limit << " framed " << framed;
    }
  }
  EXPECT_TRUE(warnings().empty());
}

// Once a status has arrived the send is a success, and the missing bytes come to light in
// read_reply. The request may therefore have been acted on, and it is not sent again even though
// the path allows a retry.
TEST_F(Transport, AnAnswerCutShortIsAReadFailureAndNotRetried) {
  peer_->route("/pq/0rtt", 200, Json::array(), std::string(5000, 'c'), 0, false, true);
  auto sent = send(outgoing("POST", "/pq/0rtt"));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->status, 200);
  auto reply = read_reply(std::move(*sent), kReplyLimit);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, RequestError::Kind::Failed);
  EXPECT_FALSE(reply.error().text.empty());
  // Tells a broken read from a refusal for size, as both have the kind Failed. The wording itself
  // is left open.
  EXPECT_NE(reply.error().text, "the answer is too large");
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(logged("/pq/0rtt"), 1u);
}

// The header name is matched without regard to case. A tab or an empty value is accepted, while
// other control bytes, 0x7f and non-ASCII bytes leave the type unset without failing the reply. A
// bad first value is not skipped in favour of a good second one.
TEST(ReadReply, TakesTheFirstContentTypeOnlyWhenItIsVisibleText) {
  const struct {
    std::vector<http_client::Header> headers;
    std::optional<std::string> content_type;
  } cases[] = {
      {{{"content-type", "text/plain"}, {"Content-Type", "application/json"}}, "text/plain"},
      {{{"Content-Type", "a/b;\tq=1"}}, "a/b;\tq=1"},
      {{{"Content-Type", ""}}, ""},
      {{{"Content-Type", "caf\xc3\xa9"}}, std::nullopt},
      {{{"Content-Type", "a\x7f"}}, std::nullopt},
      {{{"Content-Type", "a\x01"}, {"Content-Type", "text/plain"}}, std::nullopt},  // the first only
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A one-byte body with a limit of 1 sits exactly on the limit, so each row must succeed.
    http_client::Response answer{.status = 201, .headers = c.headers, .body = "b"};
    auto reply = read_reply(answer, 1);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->content_type, c.content_type);
    EXPECT_EQ(reply->status, 201);
  }
  // An announced length over the limit is refused even with no body read.
  http_client::Response announced{.status = 200, .headers = {{"Content-Length", "99999999999999999999999"}}};
  // The number does not fit in 64 bits. It has to be taken as too large, not wrapped to a small
  // value or ignored as unreadable.
  EXPECT_EQ(read_reply(announced, kReplyLimit).error().text, "the answer is too large");
}

TEST_F(Transport, TheBindingSendsAndKeepsItsCookiesAndNoHeaderOfItsOwn) {
  // The cookie arrives on a redirect that is not followed, so it must be stored from that answer
  // itself to show up in the next request.
  peer_->route("/pq/batch", 302, Json::array({{"Set-Cookie", "sid=abc; Path=/; Secure"}, {"Location", "/x"}}));
  peer_->route("/pq/advert", 200, Json::array({{"Set-Cookie", "other=def; Path=/pq"}}), "ad");
  auto mode = cloud_mode::CloudMode::create("https://" + std::string(kHost), *clock_, options()).value();
  auto out = outgoing("POST", "/pq/batch");
  // Puts the binding's client in place of the fresh one, so that cookies pass through the jar
  // checked below.
  out.client = mode->client();
  out.first_header = http_client::Header{"Origin", "https://id.drov.example"};
  out.headers = {{"x-pq-sid", "s1"}, {"content-type", "application/octet-stream"}};
  out.body = "abc";
  ASSERT_EQ(send(out)->status, 302);  // kept, not followed
  EXPECT_EQ(mode->jar().header_for(mode->base()), "sid=abc");

  out.method = "GET";
  out.url = *url::parse("https://" + std::string(kHost) + "/pq/advert");
  // An empty body on the GET is why the second list of headers expects no Content-Length.
  out.body.clear();
  ASSERT_EQ(send(out)->status, 200);
  // Sent twice because the first of these answers sets the second cookie, which can appear no
  // earlier than the request after it.
  ASSERT_EQ(send(out)->status, 200);

  auto requests = peer_->requests();
  ASSERT_EQ(requests.size(), 3u);
  auto headers = [](const Json& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : r.at("headers")) out.emplace_back(h.at(0), h.at(1));
    return out;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const H caller = {{"Origin", "https://id.drov.example"}, {"x-pq-sid", "s1"}, {"content-type", "application/octet-stream"}};
  H first = {{"Host", std::string(kHost)}};
  first.insert(first.end(), caller.begin(), caller.end());
  first.emplace_back("Content-Length", "3");
  // Compares the whole list in order, so a header added by the client, such as a User-Agent, would
  // fail the test.
  EXPECT_EQ(headers(requests[0]), first);
  // Cookies come after the caller's headers; the redirect's cookie, then the answer's own.
  H second = {{"Host", std::string(kHost)}};
  second.insert(second.end(), caller.begin(), caller.end());
  second.emplace_back("Cookie", "sid=abc");
  EXPECT_EQ(headers(requests[1]), second);
  // The cookie stored later comes first: its path "/pq" is longer than "/", and more specific
  // paths lead in a Cookie header.
  EXPECT_EQ(headers(requests[2]).back(), (std::pair<std::string, std::string>{"Cookie", "other=def; sid=abc"}));
}

}  // namespace
}  // namespace morva::cloud_transport
