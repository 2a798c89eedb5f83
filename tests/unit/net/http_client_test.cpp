#include "net/http_client.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "support/peer_server.h"
#include "support/raw_peer.h"
#include "support/wait.h"

namespace {

using namespace morva::http_client;
using Json = nlohmann::json;

constexpr std::string_view product_host = "api.drov.example";

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("morva-http-" + std::to_string(getpid())));
    peer_ = new morva::test::PeerServer(*tls_dir_);
  }
  static void TearDownTestSuite() {
    delete peer_;
    std::filesystem::remove_all(*tls_dir_);
    delete tls_dir_;
  }

  // Product host names on port 443 (and "other.example", which the certificate does not
  // name) reach the peer's HTTPS port; port 80 reaches its HTTP port.
  static Options options(bool follow = false, bool extra_ca = true) {
    Options o;
    o.follow_redirects = follow;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(10);
    for (std::string host : {std::string(product_host), std::string("other.example")}) {
      o.resolve.push_back({host, 443, "127.0.0.1", static_cast<std::uint16_t>(peer_->https_port)});
      o.resolve.push_back({host, 80, "127.0.0.1", static_cast<std::uint16_t>(peer_->http_port)});
    }
    if (extra_ca) o.extra_ca_file = peer_->ca_file;
    return o;
  }

  static std::shared_ptr<const Client> client(bool follow = false, bool extra_ca = true) {
    auto c = Client::make(options(follow, extra_ca));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  static Request get(std::string path, std::string scheme_host = "https://" + std::string(product_host)) {
    Request r;
    r.url = scheme_host + path;
    return r;
  }

  // The log entries for one path, oldest first.
  static std::vector<Json> logged(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : peer_->requests())
      if (r.at("path") == path) out.push_back(r);
    return out;
  }

  static bool has_header(const Json& logged_request, std::string_view name) {
    for (const auto& h : logged_request.at("headers"))
      if (h.at(0).get<std::string>() == name) return true;
    return false;
  }

  static inline std::filesystem::path* tls_dir_ = nullptr;
  static inline morva::test::PeerServer* peer_ = nullptr;
};

TEST_F(HttpClient, ReachesTheProductHostThroughTheRouteWithTheExtraCa) {
  peer_->route("/order", 200, Json::array({{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}}), "hello");
  Request r = get("/order");
  r.headers = {{"X-Second", "b"}, {"X-First", "a"}, {"X-Second", "c"}};
  auto answer = client()->perform(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");

  // Answer headers keep the order and repeats they arrived with.
  std::vector<Header> mine;
  for (const auto& h : answer->headers)
    if (h.first.starts_with("X-")) mine.push_back(h);
  EXPECT_EQ(mine, (std::vector<Header>{{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}}));

  // Request headers go out in the caller's order, under the product's host name.
  auto seen = logged("/order").back();
  EXPECT_EQ(seen.at("scheme"), "https");
  std::vector<std::vector<std::string>> sent;
  for (const auto& h : seen.at("headers")) {
    auto name = h.at(0).get<std::string>();
    if (name == "Host" || name.starts_with("X-")) sent.push_back(h.get<std::vector<std::string>>());
  }
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{
                      {"Host", std::string(product_host)}, {"X-Second", "b"}, {"X-First", "a"}, {"X-Second", "c"}}));
}

TEST_F(HttpClient, RefusesServersTheTrustedRootsDoNotVouchFor) {
  const struct {
    const char* what;
    bool extra_ca;
    std::string host;
  } cases[] = {
      {"test CA not added", false, std::string(product_host)},
      {"host not named by the certificate", true, "other.example"},
  };
  for (const auto& c : cases) {
    auto answer = client(false, c.extra_ca)->perform(get("/", "https://" + c.host));
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().kind, Kind::tls) << c.what << ": " << answer.error().describe();
    EXPECT_FALSE(answer.error().text.empty()) << c.what;
  }
}

TEST_F(HttpClient, AnUnreadableExtraCaFileIsRefusedWhenTheClientIsMade) {
  auto o = options();
  o.extra_ca_file = *tls_dir_ / "server.csr";  // PEM, but no certificate
  auto made = Client::make(o);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, Kind::tls);
  o.extra_ca_file = *tls_dir_ / "missing.pem";
  EXPECT_FALSE(Client::make(o).has_value());
}

TEST_F(HttpClient, FollowsRedirectsOnlyWhenTold) {
  peer_->route("/moved", 302, Json::array({{"Location", "/target"}}), "");
  peer_->route("/target", 200, Json::array(), "arrived");

  auto stay = client(false)->perform(get("/moved"));
  ASSERT_TRUE(stay.has_value()) << stay.error().describe();
  EXPECT_EQ(stay->status, 302);
  EXPECT_NE(std::find(stay->headers.begin(), stay->headers.end(), Header{"Location", "/target"}), stay->headers.end());

  auto follow = client(true)->perform(get("/moved"));
  ASSERT_TRUE(follow.has_value()) << follow.error().describe();
  EXPECT_EQ(follow->status, 200);
  EXPECT_EQ(follow->body, "arrived");
  // Only the final answer's headers are kept.
  EXPECT_EQ(std::find(follow->headers.begin(), follow->headers.end(), Header{"Location", "/target"}),
            follow->headers.end());
}

TEST_F(HttpClient, RefusesEveryProtocolButHttpAndHttps) {
  peer_->route("/to-file", 302, Json::array({{"Location", "file:///etc/passwd"}}));
  peer_->route("/to-ftp", 302, Json::array({{"Location", "ftp://127.0.0.1/x"}}));
  for (std::string url : {"https://" + std::string(product_host) + "/to-file",
                          "https://" + std::string(product_host) + "/to-ftp", std::string("file:///etc/passwd"),
                          std::string("ftp://127.0.0.1/x")}) {
    Request r;
    r.url = url;
    auto answer = client(true)->perform(r);
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_EQ(answer.error().kind, Kind::refused_protocol) << url << ": " << answer.error().describe();
  }
}

TEST_F(HttpClient, BodyLimitHoldsAtExactlyTheLimit) {
  const std::string body(5000, 'x');
  peer_->route("/sized", 200, Json::array(), body);
  peer_->route("/chunked", 200, Json::array(), body, 0, true);
  for (std::string path : {"/sized", "/chunked"}) {
    Request r = get(path);
    r.max_body = body.size();
    auto fits = client()->perform(r);
    ASSERT_TRUE(fits.has_value()) << path << ": " << fits.error().describe();
    EXPECT_EQ(fits->body, body);

    r.max_body = body.size() - 1;
    auto over = client()->perform(r);
    ASSERT_FALSE(over.has_value()) << path;
    EXPECT_EQ(over.error().kind, Kind::too_large) << path << ": " << over.error().describe();
  }
  // A HEAD answer announces a length it does not carry.
  Request head = get("/sized");
  head.method = "HEAD";
  head.max_body = 10;
  auto announced = client()->perform(head);
  ASSERT_TRUE(announced.has_value()) << announced.error().describe();
  EXPECT_EQ(announced->status, 200);
  EXPECT_TRUE(announced->body.empty());
}

TEST_F(HttpClient, ChunkHookSeesEveryByteAndCanStop) {
  const std::string body(5000, 'y');
  peer_->route("/stream", 200, Json::array(), body, 0, true);
  std::string gathered;
  Request r = get("/stream");
  r.on_chunk = [&](std::span<const std::uint8_t> piece) {
    gathered.append(piece.begin(), piece.end());
    return true;
  };
  auto whole = client()->perform(r);
  ASSERT_TRUE(whole.has_value()) << whole.error().describe();
  EXPECT_EQ(gathered, body);
  EXPECT_TRUE(whole->body.empty());

  int calls = 0;
  r.on_chunk = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  auto stopped = client()->perform(r);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, Kind::stopped);
  EXPECT_EQ(calls, 2);
}

namespace asio = morva::task::asio;
using morva::task::Runtime;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The sockets this process holds: the peers' ends in the test and the client's.
std::size_t sockets_held() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).native().starts_with("socket:")) ++n;
  }
  return n;
}

std::future<Outcome> start(Runtime& on, Runtime& runs, std::shared_ptr<const Client> client, Request request) {
  return asio::co_spawn(on.io(), fetch(runs, std::move(client), std::move(request)), asio::use_future);
}

// How many of the calls answered "ok"; each that failed is reported.
std::size_t answered_ok(std::vector<std::future<Outcome>>& calls, const char* what) {
  std::size_t answered = 0;
  for (auto& call : calls) {
    auto answer = morva::testing::get_within(call, what);
    if (!answer) ADD_FAILURE() << answer.error().describe();
    if (answer && answer->body == "ok") ++answered;
  }
  return answered;
}

TEST_F(HttpClient, SlowCallsHoldNoThreadAndNoFastCallBehindThem) {
  constexpr std::size_t slow_calls = 500;
  // One server: "/fast" is answered at once, everything else held.
  morva::test::RawPeer slow([](std::string_view head, std::size_t) -> std::optional<std::string> {
    if (head.starts_with("GET /fast ")) return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfast";
    return std::nullopt;
  });
  auto o = options();
  o.total_timeout = std::chrono::seconds(60);
  auto c = Client::make(o).value();
  Runtime runtime(2, 1);
  const std::size_t threads = thread_count();

  std::vector<std::future<Outcome>> waiting;
  for (std::size_t i = 0; i < slow_calls; ++i)
    waiting.push_back(start(runtime, runtime, c, get("/slow", "http://127.0.0.1:" + std::to_string(slow.port))));
  ASSERT_TRUE(slow.wait_received(slow_calls)) << slow.received();  // each on a connection of its own
  EXPECT_LE(thread_count(), threads);

  // A call's own limit counts from the call, and a fast answer comes back while all wait.
  Request limited = get("/slow", "http://127.0.0.1:" + std::to_string(slow.port));
  limited.total_timeout = std::chrono::milliseconds(300);
  auto gave_up = start(runtime, runtime, c, limited);
  auto quick = start(runtime, runtime, c, get("/fast", "http://127.0.0.1:" + std::to_string(slow.port)));
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto answer = quick.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->body, "fast");
  ASSERT_EQ(gave_up.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(gave_up.get().error().kind, Kind::timeout);
  EXPECT_LE(thread_count(), threads);
  for (auto& w : waiting) EXPECT_NE(w.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  slow.release("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
  std::size_t answered = 0;
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto late = w.get();
    if (late && late->body == "slow") ++answered;
  }
  EXPECT_EQ(answered, slow_calls);
}

TEST_F(HttpClient, ALaneBusyInCurlParksNoOtherThread) {
  morva::test::RawPeer peer([](std::string_view head, std::size_t) -> std::optional<std::string> {
    if (head.starts_with("GET /held ")) return std::nullopt;
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  morva::test::RawPeer other([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfast";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  auto c = client();
  Runtime runtime(2, 1);

  // The first lane's curl call runs long (here: its chunk hook waits), keeping one of the two
  // threads.
  std::promise<void> entered, go_on;
  auto busy = go_on.get_future().share();
  Request long_call = get("/long", base);
  long_call.on_chunk = [&, busy](std::span<const std::uint8_t>) {
    entered.set_value();
    busy.wait();
    return true;
  };
  bool let_go = false;
  auto finish_long_call = [&] {
    if (!std::exchange(let_go, true)) go_on.set_value();
  };
  struct AtTheEnd {
    std::function<void()> run;
    ~AtTheEnd() { run(); }
  } at_the_end{finish_long_call};  // also when an assertion leaves early
  auto in_curl = start(runtime, runtime, c, long_call);
  auto in_hook = entered.get_future();
  morva::testing::get_within(in_hook, "the long call to reach its chunk hook");
  // A call on each other lane, then one more for the first lane: the other thread hands it over.
  std::vector<std::future<Outcome>> held;
  for (std::size_t i = 1; i < 8; ++i) held.push_back(start(runtime, runtime, c, get("/held", base)));
  ASSERT_TRUE(peer.wait_received(1 + held.size()));
  auto behind = start(runtime, runtime, c, get("/behind", base));

  // That thread is still free for a call to another host on another lane.
  auto fast = morva::testing::get_within(start(runtime, runtime, c, get("/", "http://127.0.0.1:" + std::to_string(other.port))),
                                         "a call while the first lane is busy");
  ASSERT_TRUE(fast.has_value()) << fast.error().describe();
  EXPECT_EQ(fast->body, "fast");

  finish_long_call();
  EXPECT_TRUE(morva::testing::get_within(in_curl, "the long call").has_value());
  EXPECT_TRUE(morva::testing::get_within(behind, "the call behind it").has_value());
  peer.release("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  for (auto& h : held) EXPECT_TRUE(morva::testing::get_within(h, "a held call").has_value());
}

TEST_F(HttpClient, CallsOneAtATimeKeepOneConnectionAndABurstSharesAFew) {
  morva::test::RawPeer peer([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  auto c = client();
  Runtime runtime(2, 1);

  // Each call ends before the next begins: the next finds the connection it left.
  for (int i = 0; i < 20; ++i) {
    auto answer = runtime.block_on(fetch(runtime, c, get("/", base)));
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  }
  EXPECT_EQ(peer.accepted(), 1u);

  // A burst waits for the connections of a few rather than opening one for each call.
  constexpr std::size_t burst = 64;
  std::vector<std::future<Outcome>> calls;
  for (std::size_t i = 0; i < burst; ++i) calls.push_back(start(runtime, runtime, c, get("/", base)));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = call.get();
    EXPECT_TRUE(answer.has_value() && answer->body == "ok");
  }
  EXPECT_LE(peer.accepted(), burst / 2);
}

TEST_F(HttpClient, ASlowHostGetsConnectionsStepByStepAndKeepsAFewAfterTheBurst) {
  morva::test::RawPeer slow([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  }, INADDR_LOOPBACK, {.delay = std::chrono::milliseconds(150)});
  auto o = options();
  o.total_timeout = std::chrono::seconds(60);
  auto c = Client::make(o).value();
  Runtime runtime(4, 1);

  // Each answer takes longer than the wait for a host that makes no progress: the calls may
  // not all go on connections of their own.
  constexpr std::size_t burst = 200;
  std::vector<std::future<Outcome>> calls;
  for (std::size_t i = 0; i < burst; ++i)
    calls.push_back(start(runtime, runtime, c, get("/", "http://127.0.0.1:" + std::to_string(slow.port))));
  EXPECT_EQ(answered_ok(calls, "a call to the slow host"), burst);
  EXPECT_LE(slow.accepted(), 64u);
  // The connections beyond the pool's width close once the burst is over.
  morva::testing::wait_until("all but eight connections to close", [&] { return slow.open() <= 8; },
                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

// Sockets come and go within one run of curl, and a new one may take the number of one just
// closed: it is watched afresh, or the calls wait for a readiness that never comes.
void expect_burst_answered(Runtime& runtime, const std::string& base, std::chrono::milliseconds limit) {
  Options o;
  o.total_timeout = limit;
  auto c = Client::make(o).value();  // a fresh client: nothing kept, names not yet looked up
  Request request;
  request.url = base + "/";
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(start(runtime, runtime, c, request));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answer = call.get();
    ASSERT_TRUE(answer.has_value()) << base << ": " << answer.error().describe();
    EXPECT_EQ(answer->body, "ok");
  }
}

constexpr auto closing_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST_F(HttpClient, ABurstGoesOnWhenTheServerClosesEachConnection) {
  morva::test::RawPeer closing([](std::string_view, std::size_t) -> std::optional<std::string> { return closing_answer; });
  Runtime runtime(2, 1);
  // The connection of each answer closes, and the call queued behind it opens the next.
  expect_burst_answered(runtime, "http://127.0.0.1:" + std::to_string(closing.port), std::chrono::seconds(3));
}

TEST_F(HttpClient, ABurstGoesOnWhileTheNameIsLookedUp) {
  // The machine's own name, looked up like any host (curl answers "localhost" itself), where
  // it stands for a loopback address a peer can listen on.
  char name[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (gethostname(name, sizeof name - 1) != 0 || getaddrinfo(name, nullptr, &hints, &found) != 0)
    GTEST_SKIP() << "this machine's name cannot be looked up";
  const in_addr_t address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  if ((address >> 24) != 127) GTEST_SKIP() << name << " is not a loopback address here";
  morva::test::RawPeer closing([](std::string_view, std::size_t) -> std::optional<std::string> { return closing_answer; },
                               address);
  Runtime runtime(2, 1);
  // Each lookup's own socket closes just before the connection it found opens.
  expect_burst_answered(runtime, "http://" + std::string(name) + ":" + std::to_string(closing.port),
                        std::chrono::seconds(3));
}

TEST_F(HttpClient, ARequestGoesOutOnceWhenItsConnectionEndsWithoutAnAnswer) {
  // The server may have acted on a request it read: curl never sends it again, whether the
  // connection was new or kept, and however many kept ones there are to try.
  peer_->route("/warm", 200, Json::array(), "ok");
  const std::string http = "http://" + std::string(product_host);
  const struct {
    const char* what;
    const char* fail;   // how the peer ends the request once it has read it whole
    std::size_t warm;   // calls before it, whose connections it may find kept
  } cases[] = {
      {"new, closed with no answer", "close", 0},
      {"kept, closed with no answer", "close", 1},
      {"kept, reset with no answer", "reset", 1},
      {"kept, one byte of the status line", "partial", 1},
      {"after a burst of 16, closed", "close", 16},
      {"after a burst of 64, closed", "close", 64},
      {"after a burst of 64, one byte of the status line", "partial", 64},
  };
  Runtime runtime(2, 1);
  for (const bool fetched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (fetched ? ", fetched" : ", performed"));
      peer_->clear();
      peer_->failing_route("/once", c.fail);
      auto cl = client();
      // Performed calls run one at a time; fetched ones all at once, over the lanes.
      std::vector<std::future<Outcome>> warming;
      for (std::size_t i = 0; i < c.warm; ++i) {
        if (fetched)
          warming.push_back(start(runtime, runtime, cl, get("/warm", http)));
        else
          ASSERT_TRUE(cl->perform(get("/warm", http)).has_value());
      }
      EXPECT_EQ(answered_ok(warming, "a warming call"), warming.size());
      Request r = get("/once", http);
      r.method = "POST";
      r.body = "act once";
      auto answer = fetched ? runtime.block_on(fetch(runtime, cl, r)) : cl->perform(r);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind, Kind::connection_reset) << answer.error().describe();
      EXPECT_EQ(logged("/once").size(), 1u);
    }
  }
}

TEST_F(HttpClient, ABurstThroughAServerThatClosesKeptConnectionsSendsNothingTwice) {
  // Each kept connection closes once it has read the next request, unanswered, as at a
  // server's keep-alive limit: that call fails, and its request reached the server once.
  morva::test::RawPeer peer([](std::string_view, std::size_t) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  }, INADDR_LOOPBACK, {.one_request = true});
  auto c = client();
  Runtime runtime(4, 1);
  constexpr std::size_t calls = 200;
  std::vector<std::future<Outcome>> sent;
  for (std::size_t i = 0; i < calls; ++i) {
    Request r = get("/", "http://127.0.0.1:" + std::to_string(peer.port));
    r.method = "POST";
    r.body = "call " + std::to_string(i);
    sent.push_back(start(runtime, runtime, c, r));
  }
  std::vector<std::string> answered_bodies;
  for (std::size_t i = 0; i < calls; ++i) {
    auto answer = morva::testing::get_within(sent[i], "a POST's end");
    if (answer) {
      EXPECT_EQ(answer->body, "ok");
      answered_bodies.push_back("call " + std::to_string(i));
    } else {
      EXPECT_EQ(answer.error().kind, Kind::connection_reset) << answer.error().describe();
    }
  }
  auto bodies = peer.bodies();
  std::sort(bodies.begin(), bodies.end());
  const auto twice = std::adjacent_find(bodies.begin(), bodies.end());
  EXPECT_TRUE(twice == bodies.end()) << *twice << " arrived twice";
  for (const auto& body : answered_bodies) EXPECT_TRUE(std::binary_search(bodies.begin(), bodies.end(), body)) << body;
  EXPECT_LE(bodies.size(), calls);
  // A new connection answers its first call, and a call that fails takes its connection with it:
  // about every other call is answered.
  EXPECT_GE(answered_bodies.size(), calls / 4);
}

TEST_F(HttpClient, ABurstLeavesAtMostEightIdleConnectionsWhateverOrderTheAnswersComeIn) {
  for (const std::size_t burst : {64, 200}) {
    SCOPED_TRACE(burst);
    // Held until the whole burst is in, then every answer's head goes before any body: at each
    // head every call is still running.
    morva::test::RawPeer peer([](std::string_view, std::size_t) { return std::nullopt; });
    auto o = options();
    o.total_timeout = std::chrono::seconds(60);
    auto c = Client::make(o).value();
    Runtime runtime(4, 1);
    // After a first call: the lanes' own sockets (curl's wake-up pairs) are there by then.
    peer_->route("/first", 200, Json::array(), "first");
    ASSERT_TRUE(runtime.block_on(fetch(runtime, c, get("/first"))).has_value());
    const std::size_t sockets_before = sockets_held();
    std::vector<std::future<Outcome>> calls;
    for (std::size_t i = 0; i < burst; ++i)
      calls.push_back(start(runtime, runtime, c, get("/", "http://127.0.0.1:" + std::to_string(peer.port))));
    ASSERT_TRUE(peer.wait_received(burst)) << peer.received();
    peer.release("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    EXPECT_EQ(answered_ok(calls, "a call of the burst"), burst);
    morva::testing::wait_until("all but eight connections to close", [&] { return peer.open() <= 8; },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    // And in the client too, with no call after to have curl look at its connections.
    morva::testing::wait_until(
        "the client to close the sockets of the connections it let go",
        [&] { return sockets_held() <= sockets_before + peer.open() + 8; },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    // Those closed are never tried again; the next burst goes on those kept and new ones.
    std::vector<std::future<Outcome>> more;
    for (std::size_t i = 0; i < burst; ++i)
      more.push_back(start(runtime, runtime, c, get("/", "http://127.0.0.1:" + std::to_string(peer.port))));
    EXPECT_EQ(answered_ok(more, "a call of the next burst"), burst);
  }
}

TEST_F(HttpClient, ShortCallsBesideManyHeldOnesReuseAKeptConnection) {
  morva::test::RawPeer peer([](std::string_view head, std::size_t) -> std::optional<std::string> {
    if (head.starts_with("GET /held ")) return std::nullopt;
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port);
  auto o = options();
  o.total_timeout = std::chrono::seconds(60);
  auto c = Client::make(o).value();
  Runtime runtime(2, 1);
  // More busy connections a lane than any cache of idle ones would hold.
  constexpr std::size_t held_calls = 1000;
  std::vector<std::future<Outcome>> held;
  for (std::size_t i = 0; i < held_calls; ++i) held.push_back(start(runtime, runtime, c, get("/held", base)));
  ASSERT_TRUE(peer.wait_received(held_calls)) << peer.received();

  const std::size_t before = peer.accepted();
  constexpr std::size_t short_calls = 200;
  for (std::size_t i = 0; i < short_calls; ++i) {
    auto answer = runtime.block_on(fetch(runtime, c, get("/short", base)));
    ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  }
  // At most a connection a lane, each kept for the next short call.
  EXPECT_LE(peer.accepted() - before, 8u);

  peer.release("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(answered_ok(held, "a held call"), held_calls);
}

TEST_F(HttpClient, AStoppedRuntimeEndsItsTransfersAndAnotherGoesOn) {
  peer_->route("/fine", 200, Json::array(), "fine");
  // One call, and more than one on a lane: their ends close connections while the rest end.
  for (const std::size_t in_flight : {1, 9, 64}) {
    SCOPED_TRACE(in_flight);
    morva::test::RawPeer held([](std::string_view, std::size_t) { return std::nullopt; });
    auto stopping = std::make_unique<Runtime>(1, 1);
    Runtime other(1, 1);
    auto c = client();
    const Request never = get("/", "http://127.0.0.1:" + std::to_string(held.port));

    // Awaited from the other runtime, so their end can be seen once the first has stopped.
    std::vector<std::future<Outcome>> calls;
    for (std::size_t i = 0; i < in_flight; ++i) calls.push_back(start(other, *stopping, c, never));
    ASSERT_TRUE(held.wait_received(in_flight)) << held.received();
    stopping->shutdown();
    for (auto& call : calls) {
      auto ended = morva::testing::get_within(call, "a held call's end");
      ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().kind, Kind::stopped);
    }
    auto refused = other.block_on(fetch(*stopping, c, never));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::stopped);
    stopping.reset();

    for (Runtime* runtime : {&other, std::make_unique<Runtime>(1, 1).release()}) {
      std::unique_ptr<Runtime> owned(runtime == &other ? nullptr : runtime);
      auto fine = runtime->block_on(fetch(*runtime, client(), get("/fine")));
      ASSERT_TRUE(fine.has_value()) << fine.error().describe();
      EXPECT_EQ(fine->body, "fine");
    }
  }
}

using morva::test::closed_port;
using morva::test::SilentListener;

TEST_F(HttpClient, ClassifiesFailuresToReachAServer) {
  SilentListener silent;
  peer_->route("/silent", 200, Json::array(), "late", 3000);
  peer_->route("/cut", 200, Json::array(), "part of it", 0, false, true);
  using std::chrono::milliseconds;
  const std::string https = "https://" + std::string(product_host);
  const struct {
    std::string url;
    milliseconds connect_timeout, total_timeout;
    Kind kind;
  } cases[] = {
      // A label longer than 63 bytes fails in the local resolver, without a query leaving.
      {"http://" + std::string(64, 'a') + ".invalid/", milliseconds(5000), milliseconds(5000), Kind::name_resolution},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", milliseconds(5000), milliseconds(5000), Kind::connect},
      {"http://127.0.0.1:" + std::to_string(silent.port) + "/", milliseconds(200), milliseconds(5000),
       Kind::connect_timeout},
      {https + "/silent", milliseconds(5000), milliseconds(200), Kind::timeout},
      {https + "/cut", milliseconds(5000), milliseconds(5000), Kind::connection_reset},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.connect_timeout = c.connect_timeout;
    Request r;
    r.url = c.url;
    r.total_timeout = c.total_timeout;
    auto answer = Client::make(o).value()->perform(r);
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(answer.error().kind, c.kind) << c.url << ": " << answer.error().describe();
    EXPECT_FALSE(answer.error().text.empty());
  }
}

TEST_F(HttpClient, AnswersThatBreakFramingAreRefusedAndStrayStatusLinesIgnored) {
  const struct {
    const char* what;
    std::string answer;
    std::optional<std::vector<Header>> headers;  // nothing: the transfer fails
  } cases[] = {
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       std::nullopt},
      {"a list of different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 2\r\n\r\nabc", std::nullopt},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok",
       std::vector<Header>{{"Content-Length", "2"}, {"content-length", "2"}}},
      // Mid-block, a line that looks like a status line starts nothing: what came before it
      // stays (curl itself refuses one without a colon).
      {"a status line inside the headers",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=b\r\nHTTP/1.1 404 Not: Found\r\n"
       "Content-Length: 2\r\n\r\nok",
       std::vector<Header>{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}, {"Content-Length", "2"}}},
      // After an interim answer it does start the final one.
      {"an interim answer first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       std::vector<Header>{{"Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    morva::test::RawPeer peer([&](std::string_view, std::size_t) { return c.answer; });
    auto answer = client()->perform(get("/", "http://127.0.0.1:" + std::to_string(peer.port)));
    if (!c.headers) {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error().kind, Kind::other) << c.what << ": " << answer.error().describe();
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().describe();
    EXPECT_EQ(answer->status, 200) << c.what;
    EXPECT_EQ(answer->headers, *c.headers) << c.what;
    EXPECT_EQ(answer->body, "ok") << c.what;
  }
}

TEST_F(HttpClient, AFailureCarriesOnlyItsOwnSocketErrno) {
  peer_->command({{"op", "route"}, {"path", "/hang-up"}, {"fail", "close"}});
  auto c = client();
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto first = c->perform(refused);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().os_errno, ECONNREFUSED);
  // Closed without a word: no socket call failed, whatever the one before saw.
  auto second = c->perform(get("/hang-up", "http://" + std::string(product_host)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Kind::connection_reset) << second.error().describe();
  EXPECT_EQ(second.error().os_errno, 0);
}

TEST_F(HttpClient, KeepsNoCookies) {
  peer_->route("/cookie-jump", 302, Json::array({{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/after-cookie"}}));
  peer_->route("/after-cookie", 200, Json::array({{"Set-Cookie", "other=def; Path=/"}}), "ok");
  auto c = client(true);
  ASSERT_TRUE(c->perform(get("/cookie-jump")).has_value());
  ASSERT_TRUE(c->perform(get("/after-cookie")).has_value());
  auto seen = logged("/after-cookie");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(has_header(r, "Cookie")) << r.dump();
}

TEST_F(HttpClient, SendsMethodAndBodyAsGiven) {
  peer_->route("/submit", 201, Json::array(), "made");
  const struct {
    std::string method;
    std::vector<Header> headers;
  } cases[] = {
      {"POST", {{"Content-Type", "application/json"}}},
      {"PUT", {}},  // no form type and no "Accept: */*" the caller did not ask for
      {"POST", {{"Accept", "application/octet-stream"}}},
  };
  for (const auto& c : cases) {
    Request r = get("/submit");
    r.method = c.method;
    r.headers = c.headers;
    r.body = std::string(3000, 'b');
    auto answer = client()->perform(r);
    ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error().describe();
    EXPECT_EQ(answer->status, 201);
    auto seen = logged("/submit").back();
    EXPECT_EQ(seen.at("method"), c.method);
    EXPECT_EQ(seen.at("body_b64"), morva::base64::encode(r.body));
    // Of the headers curl would add itself, only those the caller gave arrive.
    std::vector<Header> given, arrived;
    auto curls_own = [](std::string_view name) { return name == "Content-Type" || name == "Accept" || name == "Expect"; };
    for (const auto& h : c.headers)
      if (curls_own(h.first)) given.push_back(h);
    for (const auto& h : seen.at("headers"))
      if (curls_own(h.at(0).get<std::string>())) arrived.emplace_back(h.at(0), h.at(1));
    EXPECT_EQ(arrived, given) << c.method;
  }
}

TEST_F(HttpClient, RefusesHeaderInjectionWithoutShowingTheValue) {
  Request r = get("/injected");
  r.headers = {{"Cookie", "secret-value\r\nX-Evil: 1"}};
  auto answer = client()->perform(r);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Kind::invalid_request);
  EXPECT_EQ(answer.error().describe().find("secret-value"), std::string::npos);
  r.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(client()->perform(r).error().kind, Kind::invalid_request);
  r.headers = {};
  r.method = "GE T";
  EXPECT_EQ(client()->perform(r).error().kind, Kind::invalid_request);
  EXPECT_TRUE(logged("/injected").empty());
}

}  // namespace
