/*
 * Checks how KeychainKeySource keeps one wrapping key in a keyring, with keyrings written for the
 * tests behind it. Each source is built over a keyring and a slot: get(true) reads the item and
 * stores a new one if none is there, get(false) leaves an empty keyring empty, and destroy removes
 * the item. The error tests follow a keyring failure through the source into a DkError and its
 * JSON. The later tests plant items, look at what was stored, and race several sources over the
 * same keyring.
 */
#include "device_keys/key_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_keyring.h"

namespace morva::device_keys {
namespace {

using framework::KeyringError;
using framework::KeyringResult;

// A keyring whose calls each fail in their own way, to reach the write path's errors too.
class FailingKeyring final : public framework::Keyring {
 public:
  // An error set here is returned by the matching call. Left unset, a read finds no item and a
  // store or remove succeeds, so one test case can fail exactly one step.
  std::optional<KeyringError> read_fails, store_fails, remove_fails;

  KeyringResult<std::optional<base::SecretBytes>> read(std::string_view, std::string_view) override {
    if (read_fails) return std::unexpected(*read_fails);
    // Reporting "no item" rather than an error is what makes get(true) go on to store, so the
    // write errors can be reached.
    return std::nullopt;
  }
  KeyringResult<> store(std::string_view, std::string_view, std::string_view, const base::SecretBytes&) override {
    if (store_fails) return std::unexpected(*store_fails);
    return {};
  }
  KeyringResult<> remove(std::string_view, std::string_view) override {
    if (remove_fails) return std::unexpected(*remove_fails);
    return {};
  }
};

// The message is built from the code, the operation, the keyring's text, and the domain with its
// number. In the D-Bus cases the leading "GDBus.Error:<name>: " is dropped, so AccessDenied leaves
// only "not for you". An empty text is replaced by "error code 0". The refusals listed give
// keychain_denied whatever the operation was, while the other failures take their code from the
// operation: unreadable, write_failed or delete_failed.
TEST(DeviceKeyErrors, KeyringFailuresMapToCodesAndMessages) {
  enum Op { Read, Write, Delete };
  struct Case {
    Op op;
    KeyringError error;
    const char* message;
  } cases[] = {
      {Read, {"secret-error", 2, "Cannot get secret of a locked object"},
       "keychain_denied: Keychain read: Cannot get secret of a locked object (secret-error 2)"},
      {Write, {"g-io-error-quark", 19, "Operation was cancelled"},
       "keychain_denied: Keychain write: Operation was cancelled (g-io-error-quark 19)"},
      {Delete, {"g-dbus-error-quark", 9, "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: not for you"},
       "keychain_denied: Keychain delete: not for you (g-dbus-error-quark 9)"},
      {Read, {"g-dbus-error-quark", 10, "GDBus.Error:org.freedesktop.DBus.Error.AuthFailed: no"},
       "keychain_denied: Keychain read: no (g-dbus-error-quark 10)"},
      // Other codes of the same domains are the operation's own failure.
      {Read, {"secret-error", 1, "protocol"}, "keychain_unreadable: Keychain read: protocol (secret-error 1)"},
      {Read, {"g-io-error-quark", 0, "Could not connect: No such file or directory"},
       "keychain_unreadable: Keychain read: Could not connect: No such file or directory (g-io-error-quark 0)"},
      {Write, {"g-dbus-error-quark", 2, "GDBus.Error:org.freedesktop.DBus.Error.NoReply: gone"},
       "keychain_write_failed: Keychain write: gone (g-dbus-error-quark 2)"},
      {Delete, {"g-io-error-quark", 0, ""}, "keychain_delete_failed: Keychain delete: error code 0 (g-io-error-quark 0)"},
  };
  for (const auto& c : cases) {
    FailingKeyring keyring;
    framework::KeyringKey slot;
    KeychainKeySource source(keyring, slot);
    DkError error;
    if (c.op == Read) {
      keyring.read_fails = c.error;
      error = source.get(true).error();
    } else if (c.op == Write) {
      // The write path has no call of its own on the source. It is reached through get(true),
      // whose read finds nothing first.
      keyring.store_fails = c.error;
      error = source.get(true).error();
    } else {
      keyring.remove_fails = c.error;
      error = source.destroy().error();
    }
    EXPECT_EQ(error.name, "KeyUnavailable");
    EXPECT_EQ(error.message, c.message);
    ASSERT_TRUE(error.code);
    // The code is also the prefix of the message, so a caller that sees only the text can still
    // tell the cases apart. Changing one without the other breaks this.
    EXPECT_TRUE(error.message.starts_with(std::string(*error.code) + ": ")) << error.message;
    // Keys in their order, "code" last.
    EXPECT_EQ(dump_json(error.to_json()),
              R"({"name":"KeyUnavailable","message":")" + std::string(c.message) + R"(","code":")" +
                  std::string(*error.code) + R"("})");
  }
}

TEST(DeviceKeyErrors, OtherErrorsHaveNoCode) {
  // The io overload for a number appends the system's text and "(os error N)", while the one for
  // an Error keeps its message as it is. With no code set, the JSON leaves the "code" key out
  // instead of writing null.
  EXPECT_EQ(dump_json(DkError::io(21).to_json()), R"j({"name":"UnknownError","message":"Is a directory (os error 21)"})j");
  EXPECT_EQ(DkError::io(Error("no home")).message, "no home");
}

TEST(KeychainKeySource, CreatesOneStrictItemAndFindsItAgain) {
  testing::FakeKeyring keyring;
  framework::KeyringKey slot;
  KeychainKeySource source(keyring, slot);
  auto none = source.get(false);
  // The result has two layers: the outer one tells whether the keyring could be read, the inner
  // one whether a key exists. A missing key without create is therefore a success holding nothing.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(keyring.size(), 0u);

  auto created = source.get(true);
  ASSERT_TRUE(created.has_value() && *created);
  auto item = keyring.read(kKeyService, kKeyAccount);
  ASSERT_TRUE(item.has_value() && *item);
  // The item is text, not raw bytes: 32 bytes are 256 bits, and at 6 bits a character they need 43
  // characters without padding.
  EXPECT_EQ((*item)->size(), 43u);
  EXPECT_EQ(keyring.label(kKeyService, kKeyAccount), "Drov device wrapping key");

  auto again = source.get(true);
  ASSERT_TRUE(again.has_value() && *again);
  // The second get must decode the stored text back to the very bytes the first one returned, and
  // must not store a new key over it.
  EXPECT_EQ(**again, **created);
  EXPECT_EQ((*again)->size(), 32u);
  EXPECT_EQ(keyring.size(), 1u);

  ASSERT_TRUE(source.destroy().has_value());
  EXPECT_EQ(keyring.size(), 0u);
  EXPECT_TRUE(source.destroy().has_value());  // nothing there: still fine
}

TEST(KeychainKeySource, MalformedItemsAreErrorsUntilDestroyed) {
  // 43 characters carry 258 bits, two more than a key needs, and 'A' stands for zero bits. Ending
  // in 'B' sets the lowest of the two spare bits, which makes a second spelling of the same key
  // and is refused. The wrong-length cases are well-formed text that decodes to 31, 35 and 0
  // bytes.
  const std::string good(43, 'A');
  struct Case {
    std::string item;
    const char* message;
  } cases[] = {
      {good + "=", "keychain_unreadable: the Keychain item is malformed"},
      {"+" + good.substr(1), "keychain_unreadable: the Keychain item is malformed"},
      {"/" + good.substr(1), "keychain_unreadable: the Keychain item is malformed"},
      {good.substr(0, 42) + "B", "keychain_unreadable: the Keychain item is malformed"},  // unused bits set
      {good.substr(0, 42), "keychain_unreadable: the Keychain item has the wrong length"},
      {good + "AAAA", "keychain_unreadable: the Keychain item has the wrong length"},
      {"", "keychain_unreadable: the Keychain item has the wrong length"},
  };
  for (const auto& c : cases) {
    testing::FakeKeyring keyring;
    ASSERT_TRUE(keyring.store(kKeyService, kKeyAccount, "planted", base::SecretBytes(c.item)).has_value());
    framework::KeyringKey slot;
    KeychainKeySource source(keyring, slot);
    // Asking with create must fail just like asking without it. Replacing an item that cannot be
    // read would lose a key that sealed values may still depend on.
    for (bool create : {false, true}) {
      auto got = source.get(create);
      ASSERT_FALSE(got.has_value()) << c.item;
      EXPECT_EQ(got.error(), (DkError{"KeyUnavailable", c.message, "keychain_unreadable"})) << c.item;
    }
    // Never repaired.
    EXPECT_EQ(keyring.label(kKeyService, kKeyAccount), "planted");
    // Only an explicit destroy clears the way. It works on an item that get refuses, and the next
    // get(true) starts from an empty keyring.
    ASSERT_TRUE(source.destroy().has_value());
    ASSERT_TRUE(source.get(true).has_value());
  }
}

// A keyring that gives other threads every chance to slip in between a read and a store.
class SlowKeyring final : public framework::Keyring {
 public:
  testing::FakeKeyring inner;
  std::atomic<int> stores = 0;
  KeyringResult<std::optional<base::SecretBytes>> read(std::string_view s, std::string_view a) override {
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    return inner.read(s, a);
  }
  KeyringResult<> store(std::string_view s, std::string_view a, std::string_view l,
                        const base::SecretBytes& v) override {
    // Counted before the inner call, so a second store that merely overwrites the first is still
    // seen. The counter is atomic because several threads may get here at once.
    ++stores;
    return inner.store(s, a, l, v);
  }
  KeyringResult<> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }
};

TEST(KeychainKeySource, FirstUsesAtTheSameMomentMakeOneKey) {
  SlowKeyring keyring;
  framework::KeyringKey slot;
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own element.
  std::vector<std::string> seen(8);
  {
    // The jthreads join when this block ends, so the checks below read the results after every
    // thread has finished.
    std::vector<std::jthread> threads;
    for (auto& s : seen)
      threads.emplace_back([&keyring, &slot, &s] {
        // Each thread has a source of its own. The keyring and the slot are the objects they
        // share, as with separate users of one key.
        KeychainKeySource source(keyring, slot);
        auto key = source.get(true);
        if (key && *key) s.assign((*key)->view());
      });
  }
  EXPECT_EQ(keyring.stores.load(), 1);
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  // A failed get leaves its string empty. If all eight failed they would still agree with each
  // other, so the length is checked as well.
  EXPECT_EQ(seen[0].size(), 32u);
}

}  // namespace
}  // namespace morva::device_keys
