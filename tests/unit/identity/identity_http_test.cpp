// The identity client: which origins it takes, its cookies as a header text, the one restore
// per process and the reseal that a sign-out shuts out.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/base64.h"
#include "base/fs.h"
#include "identity/device_key.h"
#include "identity/identity_http.h"
#include "identity/session_file.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace morva::identity_http {
namespace {

namespace asio = task::asio;

TEST(IdentityClient, TakesOnlyAnOrigin) {
  task::ManualClock clock;
  const struct {
    std::string_view text;
    std::string_view origin;  // "" when refused
  } cases[] = {
      {"https://id.drov.example", "https://id.drov.example"},
      {"https://id.drov.example/", "https://id.drov.example"},
      {"https://id.drov.example:8443", "https://id.drov.example:8443"},
      {"https://id.drov.example:443/", "https://id.drov.example"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://127.0.0.2", ""},
      {"http://id.drov.example", ""},
      {"https://id.drov.example/id", ""},
      {"https://id.drov.example/?q", ""},
      {"https://id.drov.example/#f", ""},
      {"https://me@id.drov.example", ""},
      {"ftp://id.drov.example", ""},
  };
  for (const auto& c : cases) {
    auto client = IdentityClient::create(c.text, clock);
    if (c.origin.empty()) {
      ASSERT_FALSE(client) << c.text;
      EXPECT_EQ(client.error(), "identity url must be an https origin (got " + std::string(c.text) + ")");
    } else {
      ASSERT_TRUE(client) << c.text << ": " << client.error();
      EXPECT_EQ((*client)->origin(), c.origin);
      EXPECT_EQ((*client)->url().path, "/");
    }
  }
  // Text without a scheme fails at parsing, before the origin rules, and so gets a different
  // message.
  EXPECT_EQ(IdentityClient::create("id.drov.example", clock).error(), "identity url: not an absolute URL");
  http_client::Options no_ca;
  // An unreadable CA file is reported by create() itself, not by the first request.
  no_ca.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_TRUE(IdentityClient::create("https://id.drov.example", clock, no_ca).error().text.starts_with("identity client: "));
}

TEST(IdentityClient, CookieHeaderTextRoundTrips) {
  task::ManualClock clock;
  auto client = *IdentityClient::create("https://id.drov.example", clock);
  // No cookies means no header at all, which is not the same as an empty one.
  EXPECT_EQ(client->cookie_header(), std::nullopt);
  client->restore_cookies("a=1; b=2");
  EXPECT_EQ(client->cookie_header(), "a=1; b=2");

  auto other = *IdentityClient::create("https://id.drov.example", clock);
  // Blank pieces are skipped, and so is "b", which has no equals sign; only a=1 is left.
  other->restore_cookies("a=1;;   ; b");
  EXPECT_EQ(other->cookie_header(), "a=1");
  // Plain host-only cookies: not for another host, sent over http too.
  EXPECT_EQ(other->jar().header_for(*url::parse("https://x.id.drov.example/")), std::nullopt);
  EXPECT_EQ(other->jar().header_for(*url::parse("http://id.drov.example/deep/path")), "a=1");
}

// Sets up a test application with its keyring and data folder, and an identity state on the same
// clock. The helpers play the earlier run that left a sealed file, and read back what the code
// under test has sealed.
class Restoring : public ::testing::Test {
 protected:
  Restoring() {
    IdentityState::Settings settings{"https://id.drov.example", {}, &t_.app().clock()};
    state_ = IdentityState::create(settings).value();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // The coroutine runs on the runtime's threads while the test thread waits on the future, so a
    // test can hold one call up and start another.
    return asio::co_spawn(t_.app().runtime().io(), std::move(task), asio::use_future);
  }
  // The sealed identity file, as a previous run left it: under the keyring's key (stored first
  // when there is none), without this process ever having read that key.
  void plant(std::string_view cookies) {
    auto& keyring = t_.keyring();
    // A key that is already there is reused, since replacing it would make files sealed earlier
    // unreadable.
    auto item = keyring.read(device_key::kService, session_file::kKeyAccount).value();
    if (!item) {
      // The keyring holds text, so the 32 raw bytes are stored as base64 and decoded again before
      // they seal the file.
      item = base::SecretBytes(base64::encode(std::string(32, 'p')));
      ASSERT_TRUE(keyring.store(device_key::kService, session_file::kKeyAccount, device_key::kLabel, *item));
    }
    auto key = base64::decode(item->view()).value();
    const auto dir = t_.app().data_dir().value();
    std::filesystem::create_directories(dir);
    const session_file::SessionFile file(dir / session_file::kIdentityName,
                                         base::SecretBytes(std::as_bytes(std::span(key))));
    ASSERT_TRUE(file.write_bytes(std::as_bytes(std::span(cookies.data(), cookies.size()))));
  }
  // Opens the file by way of the application, with the key from its keyring, so it also shows that
  // the file can be opened again. Empty when there is nothing to read.
  std::optional<std::string> stored() {
    auto file = session_file::SessionFile::open_named(t_.app(), session_file::kIdentityName).value();
    auto bytes = file.read_bytes();
    if (!bytes) return std::nullopt;
    return std::string(bytes->view());
  }

  // Declared before the state, and so destroyed after it: the state's settings point at this
  // application's clock.
  testing::TestApp t_;
  std::shared_ptr<IdentityState> state_;
};

TEST_F(Restoring, ACallerDuringTheFirstRestoreWaitsForItsCookies) {
  // Has to come before the hook below is set: plant() uses the keyring as well and would be held
  // up in it.
  plant("sid=abc");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Holds the first restore inside its keyring call, at the point where the cookies are not there
  // yet. The wait has a limit, so a failing test ends instead of hanging.
  t_.keyring().on_call([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, testing::kWaitLimit, [&] { return released; });  // the test's own waits report it
  });
  // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame, so this
  // object must stay alive until both calls have finished. A temporary would leave `this`
  // dangling.
  auto header_after = [this]() -> asio::awaitable<std::optional<std::string>> {
    auto client = co_await restored_client(t_.app(), *state_);
    co_return client->cookie_header();
  };
  auto first = spawn(header_after());
  testing::wait_until("the first call inside its restore", [&] {
    std::lock_guard lock(mu);
    return entered;
  });
  // Started only when the first call is known to be inside its restore, so the two are sure to
  // overlap.
  auto second = spawn(header_after());
  // Shows that the second call is queued behind the restore. Had it gone ahead, it would have got
  // a client without cookies.
  testing::wait_until("the second call to wait", [&] { return state_->restoring.waiting() > 0; });
  {
    std::lock_guard lock(mu);
    // Changed under the mutex, so the hook cannot check the flag and fall asleep between the
    // change and the notify.
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(testing::get_within(first, "the first call"), "sid=abc");
  EXPECT_EQ(testing::get_within(second, "the second call"), "sid=abc");
}

TEST_F(Restoring, TheFileIsReadOnceAndNeverIntoAForgottenClient) {
  auto header_after = [this]() -> asio::awaitable<std::optional<std::string>> {
    auto client = co_await restored_client(t_.app(), *state_);
    co_return client->cookie_header();
  };
  // Finding no file still counts as the one restore, which is why the file planted next goes
  // unnoticed.
  EXPECT_EQ(testing::get_within(spawn(header_after()), "the restore"), std::nullopt);  // no file yet
  plant("sid=late");
  // A file planted after the first restore.
  EXPECT_EQ(testing::get_within(spawn(header_after()), "the second call"), std::nullopt);

  // A new state has not restored anything yet, and the planted file is still there. Forgetting
  // first must be enough to keep its cookies out.
  auto fresh = IdentityState::create({"https://id.drov.example", {}, &t_.app().clock()}).value();
  ASSERT_TRUE(forget(*fresh));
  EXPECT_EQ(testing::get_within(spawn(restored_client(t_.app(), *fresh)), "the forgotten client")->cookie_header(),
            std::nullopt);
}

TEST_F(Restoring, ResealWritesChangesOnlyWhileItsClientIsCurrent) {
  auto client = state_->current();
  client->restore_cookies("a=1");
  // The last argument is the cookie header as it was before the request. None before and a=1 now
  // is a change, so the file is written.
  reseal(t_.app(), *state_, *client, std::nullopt);
  EXPECT_EQ(stored(), "a=1");
  const auto sealed = *fs::read_file(*t_.app().data_dir() / "identity-session.bin");

  reseal(t_.app(), *state_, *client, "a=1");  // unchanged: the file is left byte for byte
  EXPECT_EQ(*fs::read_file(*t_.app().data_dir() / "identity-session.bin"), sealed);

  // Emptied behind the state's back, as when a server expires the last cookie: a=1 before and
  // nothing now.
  client->jar().clear();
  reseal(t_.app(), *state_, *client, "a=1");  // the last cookie went: so does the file
  EXPECT_FALSE(std::filesystem::exists(*t_.app().data_dir() / "identity-session.bin"));

  // A request that outlived a sign-out finishes on the old client and writes nothing.
  client->restore_cookies("old=1");
  ASSERT_TRUE(forget(*state_));
  // Forgetting puts a new client in place and leaves the old one usable by whoever still holds it.
  EXPECT_NE(state_->current(), client);
  // The same arguments wrote a file at the start of this test. What differs is that the client is
  // no longer the current one.
  reseal(t_.app(), *state_, *client, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*t_.app().data_dir() / "identity-session.bin"));
  EXPECT_EQ(state_->current()->cookie_header(), std::nullopt);
}

}  // namespace
}  // namespace morva::identity_http
