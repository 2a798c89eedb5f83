#include "cloud/ws_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/fs.h"
#include "cloud/cloud_mode.h"
#include "task/clock.h"
#include "task/runtime.h"
#include "shell/run.h"
#include "support/loopback_listen.h"
#include "support/peer_server.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::ws_bridge {
namespace {

TEST(WsBridge, SealsTheSessionIdIntoTheQuery) {
  const std::string s128(128, 's');
  struct Case {
    std::string_view url, sid;
    std::optional<std::string> sealed;
  };
  const Case cases[] = {
      {"wss://api.drov.example/ws", "Ab_-09", "wss://api.drov.example/ws?pq_sid=Ab_-09"},
      {"wss://api.drov.example/ws?v=2", "x", "wss://api.drov.example/ws?v=2&pq_sid=x"},
      {"wss://api.drov.example/ws", s128, "wss://api.drov.example/ws?pq_sid=" + s128},
      {"wss://api.drov.example/ws", s128 + "s", std::nullopt},
      {"wss://api.drov.example/ws", "", std::nullopt},
      {"wss://api.drov.example/ws", "a.b", std::nullopt},
      {"wss://api.drov.example/ws", "a=b", std::nullopt},
      {"wss://api.drov.example/ws", "a&pq_sid=b", std::nullopt},
      {"wss://api.drov.example/ws", "\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sealed = sealed_ws_url(c.url, c.sid);
    if (c.sealed) {
      EXPECT_EQ(sealed, *c.sealed) << c.sid;
    } else {
      EXPECT_EQ(sealed, std::unexpected(std::string("ws: invalid session"))) << c.sid;
    }
  }
}

TEST(WsBridge, TheBindingsWebsocketUrlFollowsItsOrigin) {
  task::ManualClock clock;
  struct Case {
    std::string_view origin, url;
  };
  for (const auto& c : {Case{"https://api.drov.example", "wss://api.drov.example/ws"},
                        Case{"https://api.drov.example:443/", "wss://api.drov.example/ws"},
                        Case{"https://api.drov.example:8443", "wss://api.drov.example:8443/ws"},
                        Case{"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"}}) {
    auto binding = cloud_mode::CloudMode::create(c.origin, clock);
    ASSERT_TRUE(binding) << c.origin;
    EXPECT_EQ((*binding)->ws_url(), c.url);
  }
}

TEST(WsBridge, TheClientTakesOnlyWssUrls) {
  auto target = ws_client::parse_target("wss://api.drov.example:8443/ws?pq_sid=x");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "api.drov.example");
  EXPECT_EQ(target->port, 8443);
  EXPECT_EQ(target->host_header, "api.drov.example:8443");
  EXPECT_EQ(target->path_and_query, "/ws?pq_sid=x");
  auto v6 = ws_client::parse_target("wss://[::1]/ws");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]");
  EXPECT_EQ(ws_client::parse_target("ws://127.0.0.1:8080/ws"),
            std::unexpected(std::string("URL error: only wss:// is supported")));
  EXPECT_EQ(ws_client::parse_target("wss://me:pw@api.drov.example/ws"),
            std::unexpected(std::string("URL error: credentials in the URL")));
}

// Drains `queue` on the io_context of its strand until it closes.
std::vector<std::string> drain(boost::asio::io_context& io, ws_client::Strand strand,
                               const std::shared_ptr<Queue>& queue) {
  std::vector<std::string> got;
  auto take = [&]() -> boost::asio::awaitable<void> {
    while (auto m = co_await queue->next()) got.push_back(m->data);
  };
  boost::asio::co_spawn(strand, take(), boost::asio::detached);
  io.run_for(testing::kWaitLimit);
  EXPECT_TRUE(io.stopped()) << "the queue never closed";
  return got;
}

TEST(WsBridge, TheQueueHolds256AndClosesWithItsLastSender) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  auto queue = std::make_shared<Queue>(kQueueCapacity, strand);
  std::optional<Queue::Sender> tx(std::in_place, queue);
  std::optional<Queue::Sender> second(tx->clone());
  for (std::size_t i = 0; i < kQueueCapacity; ++i)
    ASSERT_EQ(tx->try_put({WsMessage::Kind::Text, std::to_string(i)}), Queue::Put::ok);
  EXPECT_EQ(second->try_put({WsMessage::Kind::Pong, "p"}), Queue::Put::full);
  tx.reset();
  second.reset();  // the last sending end: what is queued is still taken, then the queue ends
  auto got = drain(io, strand, queue);
  ASSERT_EQ(got.size(), kQueueCapacity);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "255");

  // Once the consumer has gone, senders hear "closed".
  auto gone = std::make_shared<Queue>(kQueueCapacity, strand);
  Queue::Sender left(gone);
  gone->stop_taking();
  EXPECT_EQ(left.try_put({WsMessage::Kind::Text, "x"}), Queue::Put::closed);
}

TEST(WsBridge, ABatchWritesEachEventOnceInOrderAndKeepsItsBuffers) {
  EventBatch batch;
  for (int round = 0; round < 2; ++round) {
    batch.status(7, "connected");
    batch.text("h\xC3\xA9 \"q\"\n\xE2\x80\xA8");
    batch.binary(std::string_view("\x00\x01\x02\x03", 4));
    batch.binary("");
    batch.status(7, "disconnected");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : batch.events()) got.emplace_back(e.name, e.payload);
    const std::vector<std::pair<std::string, std::string>> want{
        {"morva://ws-status", R"({"conn":7,"status":"connected"})"},
        {"morva://ws", "\"h\xC3\xA9 \\\"q\\\"\\n\\u2028\""},
        {"morva://ws-bin", R"("AAECAw==")"},
        {"morva://ws-bin", R"("")"},
        {"morva://ws-status", R"({"conn":7,"status":"disconnected"})"},
    };
    EXPECT_EQ(got, want);
    batch.clear();
    EXPECT_EQ(batch.count(), 0u);
  }
}

TEST(WsBridge, SendTextWithoutALink) {
  app_service::MorvaAppService::WsSlot slot;
  EXPECT_EQ(send_text(slot, std::string(kMaxSendText + 1, 'x')), std::unexpected(std::string("ws: frame too large")));
  EXPECT_EQ(send_text(slot, std::string(kMaxSendText, 'x')), std::unexpected(std::string("ws: not connected")));
  close(slot);  // nothing to close: nothing happens
  EXPECT_EQ(slot.link, nullptr);
}

// A loopback websocket peer and a service in cloud mode whose API host is routed to it.
struct LinkFixture {
  std::filesystem::path tls_dir =
      std::filesystem::temp_directory_path() / ("morva-ws-unit-" + std::to_string(::getpid()));
  test::WsPeer peer{tls_dir};
  testing::TestApp t{run::make_builder()};
  framework::App& app = t.app();
  http_client::Options options = [this] {
    http_client::Options o;
    o.resolve.push_back({"api.drov.example", 443, "127.0.0.1", static_cast<std::uint16_t>(peer.port)});
    o.extra_ca_file = peer.ca_file;
    return o;
  }();
  std::shared_ptr<app_service::MorvaAppService> service = std::make_shared<app_service::MorvaAppService>(
      app_service::MorvaAppService::Binding{{"drov.example", "drov-work.example"}, options, &app.clock()});

  LinkFixture() { EXPECT_TRUE(service->set_mode(app_service::AppMode::Cloud, {})); }
  ~LinkFixture() {
    close(*service->ws);
    std::filesystem::remove_all(tls_dir);
  }
};

// The handshake carries the binding's cookies (the scripted desktop cannot fill a jar yet).
TEST(WsBridge, TheHandshakeCarriesTheJarsCookiesAndNoOrigin) {
  LinkFixture f;
  auto binding = f.service->binding();
  binding->jar().store(binding->base(), "session=abc; Path=/; Secure");
  binding->jar().store(binding->base(), "other=1; Path=/");

  auto started = f.app.runtime().block_on(start_ws(f.app, *f.service, Ticket(f.service->ws), "sid-1", "auth"));
  ASSERT_TRUE(started) << started.error();
  auto handshakes = f.peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].at("path"), "/ws?pq_sid=sid-1");
  std::vector<std::string> names;
  std::string cookie;
  for (const auto& h : handshakes[0].at("headers")) {
    names.push_back(h[0].get<std::string>());
    if (h[0] == "Cookie") cookie = h[1].get<std::string>();
  }
  EXPECT_EQ(cookie, "session=abc; other=1");
  EXPECT_EQ(std::ranges::count(names, std::string("Cookie")), 1);
  EXPECT_EQ(std::ranges::count(names, std::string("Origin")), 0);
  EXPECT_EQ(std::ranges::count(names, std::string("User-Agent")), 0);
}

// A link runs on its own loop: with every runtime worker held up, the page's sends still go
// out in order and a frame from the server still reaches the page.
TEST(WsBridge, TheLinkSendsAndDeliversWhileEveryWorkerIsBusy) {
  std::mutex mu;  // outlives the link, whose reader writes here until the fixture closes it
  std::vector<std::string> events;
  LinkFixture f;
  PageEmitter emit = [&](std::span<const framework::RawEvent> batch) {
    std::lock_guard lock(mu);
    for (const auto& e : batch) events.push_back(std::string(e.name) + " " + std::string(e.payload));
  };
  auto target = ws_client::parse_target("wss://api.drov.example/ws?pq_sid=s");
  ASSERT_TRUE(target);
  ws_client::Options options;
  options.resolve = f.options.resolve;
  options.extra_ca_file = f.options.extra_ca_file;
  auto opened =
      f.app.runtime().block_on(open(f.app, *f.service, Ticket(f.service->ws), *target, {}, options, "auth", emit));
  ASSERT_TRUE(opened) << opened.error();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> parked{0};
  const unsigned workers = f.app.runtime().workers();
  for (unsigned i = 0; i < workers; ++i)
    boost::asio::post(f.app.runtime().io(), [&parked, released] {
      ++parked;
      released.wait();
    });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } let_go{release};
  testing::wait_until("every worker held up", [&] { return parked == workers; });

  ASSERT_TRUE(send_text(*f.service->ws, "one"));
  ASSERT_TRUE(send_text(*f.service->ws, "two"));
  auto texts = [&] {
    std::vector<std::string> got;
    for (const auto& m : f.peer.received(1)) {
      auto bytes = base64::decode(m.at("data_b64").get<std::string>());
      got.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : "?");
    }
    return got;
  };
  testing::wait_until("the sends reach the server", [&] { return texts().size() >= 3; });
  EXPECT_EQ(texts(), (std::vector<std::string>{"auth", "one", "two"}));

  f.peer.send(1, "text", "back");
  auto delivered = [&] {
    std::lock_guard lock(mu);
    return std::ranges::count(events, std::string(R"(morva://ws "back")")) == 1;
  };
  testing::wait_until("the server's frame reaches the page", delivered);
  std::lock_guard lock(mu);
  EXPECT_EQ(events.front(), R"(morva://ws-status {"conn":1,"status":"connected"})");
}

// A start is listed from its dispatch: a close after it cancels it before its task has even
// begun, and that start never connects; a start listed after the close is not touched.
TEST(WsBridge, ACloseCancelsTheStartsListedBeforeItOnly) {
  LinkFixture f;
  Ticket before(f.service->ws);
  close(*f.service->ws);
  Ticket after(f.service->ws);
  auto cancelled = f.app.runtime().block_on(start_ws(f.app, *f.service, std::move(before), "sid-1", "auth"));
  EXPECT_EQ(cancelled, std::unexpected(std::string("ws connect: cancelled")));
  auto started = f.app.runtime().block_on(start_ws(f.app, *f.service, std::move(after), "sid-2", "auth"));
  ASSERT_TRUE(started) << started.error();
  auto handshakes = f.peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].at("path"), "/ws?pq_sid=sid-2");
  EXPECT_TRUE(f.service->ws->opening.empty());
}

// A kill that comes before the socket is open is kept: the connect then never opens it, and ends
// at once instead of running to its deadline. One that comes while TLS waits ends it too.
TEST(WsBridge, AKilledConnectEndsAtOnceWhereverItIs) {
  // A peer that takes TCP connections (the kernel's backlog) and never answers TLS.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{listener};
  const auto port = test::listen_on_loopback(listener, 8);
  auto pending = [&](int wait_ms) {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  };

  task::ManualClock clock;  // never moves: only the kill can end these connects
  task::Runtime rt{2, 1};
  // As the App ends them: the runtime first, then the clock's sleepers, and the clock last of
  // all, so a connect left hanging by a failure is torn down before what it uses.
  struct Stop {
    task::Runtime& rt;
    task::ManualClock& clock;
    ~Stop() {
      rt.shutdown();
      clock.shutdown();
    }
  } stop{rt, clock};
  auto target = ws_client::parse_target("wss://api.drov.example/ws");
  ASSERT_TRUE(target);
  ws_client::Options options;
  options.resolve.push_back({"api.drov.example", 443, "127.0.0.1", port});

  for (const bool before_open : {true, false}) {
    SCOPED_TRACE(before_open ? "killed before the socket opens" : "killed while TLS waits");
    auto made = std::make_shared<std::promise<std::shared_ptr<ws_client::Connection>>>();
    auto conn = made->get_future();
    std::function<void(const std::shared_ptr<ws_client::Connection>&)> learn = [made, before_open](const auto& c) {
      if (before_open) c->kill_soon();
      made->set_value(c);
    };
    auto connecting = boost::asio::co_spawn(
        rt.link_io(), ws_client::connect(rt.link_io(), clock, *target, {}, options, clock.now() + kConnectTimeout, learn),
        boost::asio::use_future);
    auto made_conn = testing::get_within(conn, "the connection to be made");
    Closer taken{-1};  // held open until the connect has ended: only the kill may end it
    if (!before_open) {
      ASSERT_TRUE(pending(static_cast<int>(testing::kWaitLimit.count()))) << "the connect never reached the peer";
      taken.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(taken.fd, 0);
      made_conn->kill_soon();
    }
    auto result = testing::get_within(connecting, "the killed connect to end");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().timed_out) << result.error().text;
    EXPECT_FALSE(pending(0)) << "a connection reached the peer after the kill";
  }
}

// Loading the system roots costs megabytes a context: openings that trust the same roots share
// one, and an extra CA file with other contents gets its own.
TEST(WsBridge, OpeningsThatTrustTheSameShareOneTlsContext) {
  LinkFixture f;
  auto target = ws_client::parse_target("wss://api.drov.example/ws");
  ASSERT_TRUE(target);
  auto open = [&](const std::filesystem::path& ca) {
    ws_client::Options options;
    options.resolve = f.options.resolve;
    options.extra_ca_file = ca;
    auto conn = f.app.runtime().block_on(ws_client::connect(f.app.runtime().io(), f.app.clock(), *target, {},
                                                            options, f.app.clock().now() + std::chrono::seconds(15)));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text);
    if (conn) (*conn)->kill_soon();
    return conn ? (*conn)->tls : nullptr;
  };
  auto first = open(f.peer.ca_file);
  auto second = open(f.peer.ca_file);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  auto other_ca = f.tls_dir / "other-ca.pem";
  auto pem = fs::read_file(f.peer.ca_file);
  ASSERT_TRUE(pem);
  std::ofstream(other_ca) << *pem << "\n";
  auto other = open(other_ca);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
}

// A connection that never connects, for the watchdogs: its socket is open until a kill.
struct Watched {
  task::Runtime rt{2, 1};
  std::shared_ptr<ws_client::Connection> conn = std::make_shared<ws_client::Connection>(
      boost::asio::make_strand(rt.link_io()),
      std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client));
  Watched() { socket().open(boost::asio::ip::tcp::v4()); }
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(conn->stream); }

  // Runs `fn` on the connection's strand and waits for it, as the link's tasks call a deadline.
  // The call owns what it uses: a wait that gives up leaves it nothing dangling.
  void on_strand(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    boost::asio::post(conn->strand, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    testing::get_within(ran, "the call on the connection's strand");
  }
};

// A watchdog called off ends at once with all it holds, instead of sleeping to its time: on the
// manual clock its sleeper leaves the clock; one left armed still fires when its time comes.
TEST(WsBridge, ADisarmedDeadlineLeavesTheManualClockAtOnce) {
  Watched w;
  task::ManualClock clock;
  struct Shut {
    task::ManualClock& clock;
    ~Shut() { clock.shutdown(); }
  } shut{clock};
  auto idle = ws_client::Deadline::arm(w.conn, clock, clock.now() + kIdleTimeout);
  auto grace = ws_client::Deadline::arm(w.conn, clock, clock.now() + kCloseGrace);
  testing::wait_until("both to sleep", [&] { return clock.sleepers() == 2; });

  std::weak_ptr<ws_client::Deadline> gone = idle;
  w.on_strand([&] { idle->disarm(); });
  EXPECT_EQ(clock.sleepers(), 1u);
  idle.reset();
  testing::wait_until("the disarmed watchdog to end", [&] { return gone.expired(); });

  clock.advance(kCloseGrace);
  EXPECT_TRUE(grace->fired());
  EXPECT_FALSE(w.socket().is_open());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The same on the system clock: a disarmed deadline an hour away ends long before its time.
TEST(WsBridge, ADisarmedDeadlineEndsOnTheSystemClock) {
  Watched w;
  task::SystemClock clock;
  auto far = ws_client::Deadline::arm(w.conn, clock, clock.now() + std::chrono::hours(1));
  std::weak_ptr<ws_client::Deadline> gone = far;
  w.on_strand([&] { far->disarm(); });
  far.reset();
  testing::wait_until("the disarmed watchdog to end", [&] { return gone.expired(); });
  EXPECT_TRUE(w.socket().is_open());
}

}  // namespace
}  // namespace morva::ws_bridge
