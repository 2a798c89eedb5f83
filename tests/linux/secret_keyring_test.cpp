// The keyring against a real Secret Service. "Keyring", "LockedKeyring" and "StalledKeyring"
// run under with_keyring.sh (a private bus with its own keyring daemon), "NoSessionBus" with a
// bus address that leads nowhere; see CMakeLists.txt.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/linux/secret_keyring.h"
#include "task/clock.h"

namespace morva::linux_desktop {
namespace {

using base::SecretBytes;

// Runs a shell command; its standard output and error, and whether it exited 0.
struct Ran {
  std::string output;
  bool ok;
};
Ran shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", false};
  std::string output;
  std::array<char, 512> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// What `secret-tool` sees for the pair: every item, secrets included. Each item starts "[/".
std::string items_seen(const std::string& service, const std::string& account) {
  return shell("secret-tool search --all service '" + service + "' account '" + account + "'").output;
}

// Another program's item for the pair, as a user would leave it.
void plant(const std::string& service, const std::string& account, const std::string& secret) {
  ASSERT_TRUE(shell("printf %s '" + secret + "' | secret-tool store --label=x service '" + service +
                    "' account '" + account + "'")
                  .ok);
}

std::string text(const std::optional<SecretBytes>& secret) {
  return secret ? std::string(secret->view()) : "<none>";
}

class Keyring : public ::testing::Test {
 protected:
  // Each test has a service of its own, so tests never see each other's items.
  const std::string service_ =
      std::string("morva-test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  SecretServiceKeyring keyring_;
};

TEST_F(Keyring, StoresReadsReplacesAndRemoves) {
  auto missing = keyring_.read(service_, "alice");
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // Binary secrets keep every byte, a NUL included.
  const std::array<unsigned char, 5> raw{0x00, 0xff, 'k', 0x00, 0x7f};
  const SecretBytes binary(std::as_bytes(std::span(raw)));
  ASSERT_TRUE(keyring_.store(service_, "alice", "Morva key", binary).has_value());
  auto read = keyring_.read(service_, "alice");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(**read == binary);

  ASSERT_TRUE(keyring_.store(service_, "alice", "Morva key", SecretBytes("second")).has_value());
  EXPECT_EQ(text(*keyring_.read(service_, "alice")), "second");
  const std::string seen = items_seen(service_, "alice");
  EXPECT_EQ(count(seen, "[/"), 1u) << seen;
  EXPECT_NE(seen.find("label = Morva key"), std::string::npos) << seen;

  ASSERT_TRUE(keyring_.remove(service_, "alice").has_value());
  EXPECT_EQ(text(*keyring_.read(service_, "alice")), "<none>");
  // A pair that has no item is not an error.
  auto again = keyring_.remove(service_, "alice");
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST_F(Keyring, PairsAreMatchedExactly) {
  ASSERT_TRUE(keyring_.store(service_, "alice", "a", SecretBytes("for alice")).has_value());
  ASSERT_TRUE(keyring_.store(service_, "alice2", "b", SecretBytes("for alice2")).has_value());
  ASSERT_TRUE(keyring_.store(service_ + "x", "alice", "c", SecretBytes("other service")).has_value());

  EXPECT_EQ(text(*keyring_.read(service_, "alice")), "for alice");
  ASSERT_TRUE(keyring_.remove(service_, "alice").has_value());
  EXPECT_EQ(text(*keyring_.read(service_, "alice")), "<none>");
  EXPECT_EQ(text(*keyring_.read(service_, "alice2")), "for alice2");
  EXPECT_EQ(text(*keyring_.read(service_ + "x", "alice")), "other service");
}

// An item another tool stored for the pair carries other attributes than ours; storing must
// replace it rather than add a second item beside it.
TEST_F(Keyring, StoreReplacesAnItemAnotherToolPlanted) {
  plant(service_, "bob", "planted");
  EXPECT_EQ(text(*keyring_.read(service_, "bob")), "planted");

  ASSERT_TRUE(keyring_.store(service_, "bob", "Morva key", SecretBytes("fresh")).has_value());
  const std::string seen = items_seen(service_, "bob");
  EXPECT_EQ(count(seen, "[/"), 1u) << seen;
  EXPECT_NE(seen.find("secret = fresh"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("planted"), std::string::npos) << seen;
  EXPECT_EQ(text(*keyring_.read(service_, "bob")), "fresh");

  // Several planted items (one with an attribute more) all belong to the pair: remove takes them all.
  plant(service_, "carol", "one");
  ASSERT_TRUE(shell("printf %s two | secret-tool store --label=y service '" + service_ +
                    "' account carol other extra").ok);
  EXPECT_EQ(count(items_seen(service_, "carol"), "[/"), 2u);
  ASSERT_TRUE(keyring_.remove(service_, "carol").has_value());
  EXPECT_EQ(count(items_seen(service_, "carol"), "[/"), 0u);
}

// The collection is locked and the unlock prompt fails (the test bus cannot show one).
TEST(LockedKeyring, ALockedItemIsAnErrorNeverNone) {
  SecretServiceKeyring keyring;
  ASSERT_TRUE(keyring.store("morva-test.locked", "dave", "Morva key", SecretBytes("hidden-value")).has_value());
  ASSERT_TRUE(shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login")
                  .ok);
  // The library's own lookup passes over locked items as if there were none.
  EXPECT_FALSE(shell("secret-tool lookup service morva-test.locked account dave").ok);

  auto read = keyring.read("morva-test.locked", "dave");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().domain, "secret-error");
  EXPECT_EQ(read.error().code, SECRET_ERROR_IS_LOCKED);
  EXPECT_FALSE(read.error().unreachable);
  EXPECT_EQ(read.error().text().find("hidden-value"), std::string::npos);

  auto store = keyring.store("morva-test.locked", "dave", "Morva key", SecretBytes("new-value"));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code, SECRET_ERROR_IS_LOCKED);
  auto remove = keyring.remove("morva-test.locked", "dave");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().code, SECRET_ERROR_IS_LOCKED);
  // A pair with no item still needs the locked default collection to store into.
  auto store_new = keyring.store("morva-test.locked", "erin", "Morva key", SecretBytes("v"));
  ASSERT_FALSE(store_new.has_value());
  EXPECT_EQ(store_new.error().code, SECRET_ERROR_IS_LOCKED);

  // Nothing was added or deleted.
  const std::string seen = items_seen("morva-test.locked", "dave");
  EXPECT_EQ(count(seen, "[/"), 1u) << seen;
}

// A keyring daemon that stops answering (SIGSTOP) for a while. Each case waits out the bus's
// time-out once (25 s); the probes after it are spaced on the test's clock.
class StalledKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring_.store(kService, "alice", "Morva key", SecretBytes("kept")).has_value());
    daemon_ = daemon_pid();
    ASSERT_GT(daemon_, 0);
  }
  void TearDown() override {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
  }

  // The process that owns the keyring's name, from the bus.
  static pid_t daemon_pid() {
    const Ran owner = shell(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
    const auto at = owner.output.find("uint32 ");
    return owner.ok && at != std::string::npos ? std::stoi(owner.output.substr(at + 7)) : -1;
  }

  // Stops the daemon and makes the call that waits out the bus's time-out.
  framework::KeyringError stall() {
    ::kill(daemon_, SIGSTOP);
    auto read = keyring_.read(kService, "alice");
    EXPECT_FALSE(read.has_value());
    if (read) return {};
    EXPECT_EQ(read.error().domain, "g-io-error-quark");
    EXPECT_EQ(read.error().code, G_IO_ERROR_TIMED_OUT);
    return read.error();
  }

  std::string read_text() {
    auto read = keyring_.read(kService, "alice");
    return read ? text(*read) : read.error().text();
  }

  static constexpr const char* kService = "morva-test.stalled";
  std::shared_ptr<task::ManualClock> clock_ = std::make_shared<task::ManualClock>();
  SecretServiceKeyring keyring_{clock_};
  pid_t daemon_ = -1;
};

TEST_F(StalledKeyring, OneThatGoesOnIsUsedAgainThirtySecondsAfterTheTimeOut) {
  const framework::KeyringError timed_out = stall();
  // Later calls answer the same failure at once, without asking the keyring.
  for (int i = 0; i < 3; ++i) {
    auto read = keyring_.read(kService, "alice");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), timed_out);
  }
  ASSERT_EQ(::kill(daemon_, SIGCONT), 0);
  // It answers again, but is not asked before 30 s have passed since the time-out.
  auto early = keyring_.store(kService, "alice", "Morva key", SecretBytes("early"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), timed_out);
  clock_->advance(std::chrono::seconds(29));
  EXPECT_EQ(read_text(), timed_out.text());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(read_text(), "kept");
  ASSERT_TRUE(keyring_.store(kService, "alice", "Morva key", SecretBytes("later")).has_value());
  EXPECT_EQ(read_text(), "later");
}

TEST_F(StalledKeyring, OneKilledAndStartedAgainIsReachedAtTheNextProbe) {
  const framework::KeyringError timed_out = stall();
  // The probe finds it still stopped: the call fails as before, and the next probe is 30 s on.
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(read_text(), timed_out.text());

  ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
  daemon_ = -1;
  for (int i = 0; i < 100 && daemon_pid() > 0; ++i) ::usleep(50'000);
  // The same keyring files, unlocked with the same empty password, by a new daemon.
  ASSERT_TRUE(shell("printf '\\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1").ok);
  for (int i = 0; i < 100 && (daemon_ = daemon_pid()) <= 0; ++i) ::usleep(50'000);
  ASSERT_GT(daemon_, 0);

  EXPECT_EQ(read_text(), timed_out.text());
  clock_->advance(std::chrono::seconds(29));
  EXPECT_EQ(read_text(), timed_out.text());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(read_text(), "kept");
}

TEST(NoSessionBus, EveryCallAnswersAFailure) {
  SecretServiceKeyring keyring;
  auto read = keyring.read("morva-test", "frank");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().domain.empty());
  EXPECT_FALSE(read.error().message.empty());
  EXPECT_TRUE(read.error().unreachable);  // the service itself, not an item
  EXPECT_FALSE(keyring.store("morva-test", "frank", "Morva key", SecretBytes("v")).has_value());
  EXPECT_FALSE(keyring.remove("morva-test", "frank").has_value());
}

}  // namespace
}  // namespace morva::linux_desktop
