// The session-store key (keyring, migration, the file it falls back to) and the sealed session
// files, on a fake keyring and real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "identity/device_key.h"
#include "identity/session_file.h"
#include "support/test_app.h"

namespace morva {
namespace {

namespace fs_ = std::filesystem;
using device_key::get_with;
using session_file::SessionFile;
using session_file::StoredSession;

// A text store whose answers a test sets.
class ScriptedStore final : public device_key::SecretStore {
 public:
  // An empty optional means the store works but holds no item; an error means it cannot be used.
  // The default is the first, a working but empty store.
  std::expected<std::optional<base::SecretBytes>, device_key::StoreFailure> read_answer =
      std::optional<base::SecretBytes>();
  std::expected<void, std::string> write_answer;
  std::optional<std::string> written;
  // Makes a read after a write return something else, as a store would that accepts an item and
  // does not keep it.
  bool read_back_differs = false;

  int reads = 0;

  // A set failure comes before everything else, then text written during the test, then the
  // planted item. The count goes up even for a failed read, which lets a test prove that the store
  // was not asked again.
  std::expected<std::optional<base::SecretBytes>, device_key::StoreFailure> read(std::string_view) override {
    ++reads;
    if (!read_answer) return std::unexpected(read_answer.error());
    if (written) return std::optional(base::SecretBytes(read_back_differs ? std::string("other") : *written));
    if (!*read_answer) return std::optional<base::SecretBytes>();
    return std::optional((**read_answer).clone());
  }
  std::expected<void, device_key::StoreFailure> write(std::string_view, const base::SecretBytes& text) override {
    // A refused write leaves `written` empty, so a later read does not find the text.
    if (!write_answer) return write_answer;
    written = std::string(text.view());
    return {};
  }
};

class TempDir {
 public:
  // The process id separates test processes running side by side, and the counter separates
  // folders within one process.
  TempDir() : path_(fs_::temp_directory_path() / ("morva-session-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(counter()++))) {
    fs_::create_directories(path_);
  }
  ~TempDir() { fs_::remove_all(path_); }
  const fs_::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs_::path path_;
};

std::string bytes_of(std::size_t n, char c) { return std::string(n, c); }

// The stream has a scope of its own so that it is flushed and closed before the mode is changed.
// The mode is set explicitly because the process's umask would affect the one given at creation.
void put(const fs_::path& p, std::string_view bytes, mode_t mode = 0644) {
  { std::ofstream(p, std::ios::binary) << bytes; }
  fs_::permissions(p, static_cast<fs_::perms>(mode));
}

// A missing file and an unreadable one both give nothing, which lets a test compare the result
// directly with an expected absence.
std::optional<std::string> contents(const fs_::path& p) {
  auto r = fs::read_file(p);
  if (!r) return std::nullopt;
  return *r;
}

mode_t mode_of(const fs_::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions, so the result compares directly
  // with 0600.
  return st.st_mode & 0777;
}

std::string b64(std::string_view raw) { return base64::encode(raw); }

// Runs get_with over a table of what the store holds, what session.key holds and how a write goes.
// A good item in the store wins. With an empty store a 32-byte file is moved into it, or a new key
// is made and stored. If the store fails or its item is malformed, the file is used, or filled
// with a new key.
TEST(DeviceKey, KeyringPathsAndTheFileTheyFallBackTo) {
  const std::string file_key = bytes_of(32, 'f');
  struct Case {
    std::string name;
    // Three states are told apart: an error is an unusable store, an empty optional a store
    // without the item, and a value the item's text.
    std::expected<std::optional<std::string>, std::string> item;  // what the store holds
    std::optional<std::string> key_file;                          // session.key before the call
    std::expected<void, std::string> write_answer;
    bool read_back_differs;
    // Expected:
    std::string line;                   // the stderr text, "" for none
    std::optional<std::string> key;     // the key returned, when it is known in advance
    // Nothing here means the file must be gone, as after a migration that was read back.
    std::optional<std::string> file_after;  // session.key afterwards ("?" = 32 new bytes)
    // Tells whether a write was accepted. It is true for the migration that did not read back,
    // since the write itself went through.
    bool stored;                        // the store was written
  };
  const std::string planted = bytes_of(32, 'k');
  const auto unavailable = [](std::string reason) {
    return "[device_key] keychain unavailable for session-store-key (" + reason + "); using file-backed key\n";
  };
  // The unpadded item comes from the 44 characters that 32 bytes encode to: the first 43 leave out
  // the closing "=". A file of 31 bytes is no key: it stays untouched while the store takes a new
  // one, but is replaced when the store cannot be used and the file is needed.
  std::vector<Case> cases = {
      {"item wins over a file", std::optional(b64(planted)), file_key, {}, false, "", planted, file_key, false},
      {"item of 31 bytes", std::optional(b64(bytes_of(31, 'k'))), file_key, {}, false,
       unavailable("stored key has wrong length"), file_key, file_key, false},
      {"item of 33 bytes", std::optional(b64(bytes_of(33, 'k'))), std::nullopt, {}, false,
       unavailable("stored key has wrong length"), std::nullopt, "?", false},
      {"unpadded item", std::optional(b64(planted).substr(0, 43)), file_key, {}, false,
       unavailable("key decode: not canonical padded Base64"), file_key, file_key, false},
      {"migration", std::optional<std::string>(), file_key, {}, false, "", file_key, std::nullopt, true},
      {"migration not read back", std::optional<std::string>(), file_key, {}, true,
       "[device_key] keychain did not read back the migrated key; keeping the file\n", file_key, file_key, true},
      {"31-byte file is left alone", std::optional<std::string>(), bytes_of(31, 'x'), {}, false, "", std::nullopt,
       bytes_of(31, 'x'), true},
      {"write refused, no file", std::optional<std::string>(), std::nullopt,
       std::unexpected(std::string("keyring set: refused")), false, unavailable("keyring set: refused"), std::nullopt,
       "?", false},
      {"unusable keyring, 31-byte file", std::unexpected(std::string("keyring entry: no bus")), bytes_of(31, 'x'), {},
       false, unavailable("keyring entry: no bus"), std::nullopt, "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto key_path = dir.path() / "session.key";
    if (c.key_file) put(key_path, *c.key_file);
    ScriptedStore store;
    // An empty optional needs no branch, because that is the state a ScriptedStore starts in.
    if (!c.item) {
      store.read_answer = std::unexpected(c.item.error());
    } else if (*c.item) {
      store.read_answer = std::optional(base::SecretBytes(**c.item));
    }
    store.write_answer = c.write_answer;
    store.read_back_differs = c.read_back_differs;

    ::testing::internal::CaptureStderr();
    // A new one for each case, since it keeps the first key it is given and would carry one case's
    // answer into the next.
    framework::KeyringKey memory;
    auto key = get_with(memory, store, dir.path(), "session-store-key", "session.key");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(key) << key.error();
    ASSERT_EQ(key->size(), 32u);
    if (c.key) {
      EXPECT_EQ(key->view(), *c.key);
    }
    auto after = contents(key_path);
    // A new key is random and cannot be known in advance, so the file is compared with the key
    // returned, and its mode must keep other users out.
    if (c.file_after == "?") {
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, key->view());  // a new key, kept in the file
      EXPECT_EQ(mode_of(key_path), 0600u);
    } else {
      EXPECT_EQ(after, c.file_after);
    }
    EXPECT_EQ(store.written.has_value(), c.stored);
    if (store.written) {
      // The store takes text, so the 32 raw bytes go in as Base64: 4 characters for each 3 bytes
      // begun, that is 11 groups or 44 characters.
      EXPECT_EQ(store.written->size(), 44u);
      EXPECT_EQ(*store.written, b64(key->view()));
    }
  }
}

// Checks how a keyring error turns into a text. The locked error has wording of its own, an error
// with the last flag set reads "keyring entry", and others are named after the operation, "get" or
// "set", followed by the keyring's message.
TEST(DeviceKey, TheKeyringsOwnFailuresReadAsTheStoreTexts) {
  testing::FakeKeyring keyring;
  device_key::KeyringStore store(keyring);
  keyring.fail_with(framework::KeyringError{"secret-error", 2, "the keyring item stays locked"});
  EXPECT_EQ(store.read("session-store-key").error().text, "keyring get: the item is locked");
  keyring.fail_with(framework::KeyringError{"g-io-error-quark", 0, "Cannot autolaunch D-Bus", true});
  EXPECT_EQ(store.read("session-store-key").error().text, "keyring entry: Cannot autolaunch D-Bus");
  keyring.fail_with(framework::KeyringError{"g-dbus-error-quark", 9, "denied"});
  EXPECT_EQ(store.read("session-store-key").error().text, "keyring get: denied");
  // The failure set above is still in force, so the same error now shows the prefix for writing.
  EXPECT_EQ(store.write("session-store-key", base::SecretBytes(std::string("x"))).error().text, "keyring set: denied");

  // Clears the failure, so the next write reaches the fake and the label stored with the item can
  // be read.
  keyring.fail_with(std::nullopt);
  ASSERT_TRUE(store.write("session-store-key", base::SecretBytes(std::string("x"))));
  EXPECT_EQ(keyring.label(device_key::kService, "session-store-key"), "Drov session-store key");
}

// Eight threads ask for the key at once while neither keyring nor folder holds one. They share one
// KeyringKey but have a store each, so agreement has to come from the shared object.
TEST(DeviceKey, ConcurrentFirstCallsMakeOneKey) {
  testing::FakeKeyring keyring;
  // Widens the gap between looking and storing, where two first calls used to overlap.
  keyring.on_call([] { std::this_thread::yield(); });
  TempDir dir;
  framework::KeyringKey memory;
  std::vector<std::string> keys(8);
  {
    // The jthreads join at the end of this scope, so the keys are complete before they are
    // compared. Each thread writes its own element of a vector that is not resized, which needs no
    // lock.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i)
      threads.emplace_back([&, i] {
        device_key::KeyringStore store(keyring);
        keys[i] = std::string(get_with(memory, store, dir.path(), "session-store-key", "session.key").value().view());
      });
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // One item shows that a second key was not stored, even under another name.
  EXPECT_EQ(keyring.size(), 1u);
}

// A keyring that dies, locks or hangs after the process had its key does not change the key;
// one that failed before is not asked again (a hung one would cost a time-out per file), and a
// call given up at the end of the process makes no key file.
TEST(DeviceKey, TheProcessKeepsWhatTheKeyringAnsweredFirst) {
  const std::string planted = bytes_of(32, 'k');
  {
    TempDir dir;
    ScriptedStore store;
    store.read_answer = std::optional(base::SecretBytes(b64(planted)));
    framework::KeyringKey memory;
    ASSERT_EQ(get_with(memory, store, dir.path(), "session-store-key", "session.key")->view(), planted);
    // The store now fails, but the planted key is already in memory. The calls below must return
    // it without a read, a message or a key file.
    store.read_answer = std::unexpected(std::string("keyring get: the item is locked"));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(get_with(memory, store, dir.path(), "session-store-key", "session.key")->view(), planted);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.reads, 1);
    EXPECT_FALSE(fs_::exists(dir.path() / "session.key"));
  }
  {
    TempDir dir;
    ScriptedStore store;
    // Here the first answer is a failure, so the key comes from the file and that choice is what
    // the process keeps.
    store.read_answer = std::unexpected(std::string("keyring entry: timed out"));
    framework::KeyringKey memory;
    ::testing::internal::CaptureStderr();
    auto first = get_with(memory, store, dir.path(), "session-store-key", "session.key");
    // The keyring now works and holds a different key. Switching to it would leave files sealed
    // under the first key unreadable in this process, so the file's key must stay.
    store.read_answer = std::optional(base::SecretBytes(b64(planted)));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(get_with(memory, store, dir.path(), "session-store-key", "session.key")->view(), first->view());
    const std::string line =
        "[device_key] keychain unavailable for session-store-key (keyring entry: timed out); using file-backed key\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(store.reads, 1);
  }
  {
    TempDir dir;
    ScriptedStore store;
    // The second argument marks the call as given up because the process is ending. Such a failure
    // is returned to the caller, unlike the others, which fall back to a file.
    store.read_answer = std::unexpected(device_key::StoreFailure("keyring get: the process is ending", true));
    framework::KeyringKey memory;
    auto ended = get_with(memory, store, dir.path(), "session-store-key", "session.key");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "keyring get: the process is ending");
    EXPECT_FALSE(fs_::exists(dir.path() / "session.key"));
  }
}

// ---------------------------------------------------------------------------

TEST(StoredSession, ReadsTheObjectAndArrayFormsAndNothingElse) {
  // Unknown fields are skipped, even with a repeated key inside them, but a repeated known field
  // is refused. The array form takes three or four values, the fourth a boolean. A missing
  // logout_pending reads as false, while null is refused. Text after the value and a byte order
  // mark before it are refused too.
  const struct {
    std::string_view text;
    std::optional<StoredSession> read;
  } cases[] = {
      {R"({"cookie":"a=1","jwt":"t","api_url":"https://api.drov.example"})",
       StoredSession("a=1", "t", "https://api.drov.example")},
      {R"( {"api_url":"u","logout_pending":true,"jwt":"t","cookie":"c","x":{"y":[1,null]}} )" "\n",
       StoredSession("c", "t", "u", true)},
      {R"({"cookie":"","jwt":"t","api_url":""})", StoredSession("", "t", "")},
      {R"({"x":{"k":1,"k":2},"cookie":"c","jwt":"t","api_url":"u"})", StoredSession("c", "t", "u")},
      {R"({"cookie":"c","jwt":"t","api_url":"u","logout_pending":false})", StoredSession("c", "t", "u")},
      {R"(["c","t","u"])", StoredSession("c", "t", "u")},
      {R"(["c","t","u",true])", StoredSession("c", "t", "u", true)},
      {R"({"cookie":"c","api_url":"u"})", std::nullopt},
      {R"({"cookie":"c","cookie":"d","jwt":"t","api_url":"u"})", std::nullopt},
      {R"({"cookie":"c","jwt":"t","api_url":"u","logout_pending":null})", std::nullopt},
      {R"({"cookie":1,"jwt":"t","api_url":"u"})", std::nullopt},
      {R"({"cookie":"c","jwt":"t","api_url":"u"} x)", std::nullopt},
      {R"(["c","t"])", std::nullopt},
      {R"(["c","t","u",true,1])", std::nullopt},
      {R"(["c","t","u","true"])", std::nullopt},
      {"\xEF\xBB\xBF" R"(["c","t","u"])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredSession::from_json(c.text), c.read) << c.text;
}

// The fields come out in a fixed order without blanks, and logout_pending is left out when false,
// so the common case has three fields.
TEST(StoredSession, WritesCompactlyInFieldOrder) {
  EXPECT_EQ(StoredSession("a=\"1\"", "t", "https://api.drov.example").to_json(),
            R"({"cookie":"a=\"1\"","jwt":"t","api_url":"https://api.drov.example"})");
  EXPECT_EQ(StoredSession("c", "t", "u", true).to_json(), R"({"cookie":"c","jwt":"t","api_url":"u","logout_pending":true})");
  // An unknown key is read past and gone on the next write.
  auto read = StoredSession::from_json(R"({"x":1,"cookie":"c","jwt":"t","api_url":"u"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->to_json(), R"({"cookie":"c","jwt":"t","api_url":"u"})");
}

class SessionFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  base::SecretBytes key_ = base::SecretBytes(bytes_of(32, 'K'));
  // Hands out a copy of the key, so a test can make several handles and still hold the original.
  SessionFile file(std::string_view name = "session.json") {
    return SessionFile(dir_.path() / name, key_.clone());
  }
};

TEST_F(SessionFileTest, SealedFilesOpenOnlyWhole) {
  auto f = file();
  // The length 5 leaves out the terminator of the literal, which would otherwise be sealed as a
  // sixth byte.
  ASSERT_TRUE(f.write_bytes(std::as_bytes(std::span("hello", 5))));
  const std::string sealed = *contents(f.path());
  // Sealing adds 28 bytes whatever the length of the content, so 5 bytes become 33.
  EXPECT_EQ(sealed.size(), 5u + 28u);
  EXPECT_EQ(mode_of(f.path()), 0600u);
  EXPECT_EQ(f.read_bytes()->view(), "hello");

  // Every byte counts, the nonce's included.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Starts again from the whole file on each turn, so exactly one bit is wrong and the index in
    // a failure message names the byte that was not covered.
    std::string changed = sealed;
    changed[i] ^= 0x01;
    put(f.path(), changed);
    EXPECT_FALSE(f.read_bytes()) << i;
  }
  // These lengths are below the 28 bytes that sealing adds, down to an empty file. They must give
  // an error and not a read past the end.
  for (std::size_t n : {0u, 11u, 12u, 27u}) {
    put(f.path(), sealed.substr(0, n));
    EXPECT_FALSE(f.read_bytes()) << n;
  }
  // Another key.
  put(f.path(), sealed);
  EXPECT_FALSE(SessionFile(f.path(), base::SecretBytes(bytes_of(32, 'L'))).read_bytes());
}

// An empty content is a value of its own: the file has just the 28 added bytes and reads back as
// an empty success, not as an absence.
TEST_F(SessionFileTest, EmptyPlaintextIsPresentAndNoncesAreFresh) {
  auto f = file();
  ASSERT_TRUE(f.write_bytes({}));
  EXPECT_EQ(contents(f.path())->size(), 28u);
  auto empty = f.read_bytes();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(f.write(StoredSession("c", "t", "u")));
  const auto first = *contents(f.path());
  ASSERT_TRUE(f.write(StoredSession("c", "t", "u")));
  // The same session under the same key gives other bytes, since a fresh nonce goes into each
  // write. Reusing one would weaken the sealing.
  EXPECT_NE(*contents(f.path()), first);
  EXPECT_EQ(f.read(), StoredSession("c", "t", "u"));
}

TEST_F(SessionFileTest, AWriteReplacesAnOpenFileAndItsMode) {
  auto f = file();
  // Starts with a file others can read, so the 0600 below has to come from the write and not from
  // a mode already there.
  put(f.path(), "old", 0644);
  ASSERT_TRUE(f.write(StoredSession("c", "t", "u")));
  EXPECT_EQ(mode_of(f.path()), 0600u);
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  // A temporary file left behind by the write would show up in this listing.
  for (const auto& e : fs_::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});
  EXPECT_TRUE(f.remove());
  // The second call finds nothing to delete, so the result tells whether a file was removed.
  EXPECT_FALSE(f.remove());
  EXPECT_FALSE(f.read());
}

TEST(SessionFiles, OpeningMakesTheDataDirectoryAndKeepsTheKeyringsKey) {
  testing::TestApp t;
  const auto dir = *t.app().data_dir();
  // The folder must not exist yet, or the check after opening would prove nothing.
  ASSERT_FALSE(fs_::exists(dir));
  auto files = session_file::SessionFiles::open(t.app());
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(fs_::is_directory(dir));
  EXPECT_EQ(files->identity.path(), dir / "identity-session.bin");
  EXPECT_EQ(t.keyring().size(), 1u);

  // The three handles share the one key: what one writes, another handle on it reads.
  ASSERT_TRUE(files->logout_pending.write_bytes(std::as_bytes(std::span("1", 1))));
  // A handle opened by name has to arrive at the same key, otherwise it could not open what the
  // other one sealed.
  auto again = SessionFile::open_named(t.app(), "identity-logout-pending.bin");
  EXPECT_EQ(again->read_bytes()->view(), "1");

  // The keyring's key stays this process's key when the keyring goes away.
  t.keyring().fail_with(framework::KeyringError{"g-io-error-quark", 0, "no bus", true});
  ::testing::internal::CaptureStderr();
  auto later = session_file::SessionFiles::open(t.app());
  ASSERT_TRUE(later);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(later->logout_pending.read_bytes()->view(), "1");
  // No key file may appear, because the key in memory made the fallback unnecessary.
  EXPECT_FALSE(fs_::exists(dir / "session.key"));
}

// Follows a session over two processes: the first has no keyring and seals under the key in
// session.key, the second has a keyring key and gets the file's key as its spare.
TEST(SessionFiles, WithoutAKeyringTheFirstOpeningSaysSoAndTheSpareKeyStillReads) {
  testing::TestApp t;
  const auto dir = *t.app().data_dir();
  t.keyring().fail_with(framework::KeyringError{"g-io-error-quark", 0, "no bus", true});
  ::testing::internal::CaptureStderr();
  auto files = session_file::SessionFiles::open(t.app());
  ASSERT_TRUE(files);
  const std::string line =
      "[device_key] keychain unavailable for session-store-key (keyring entry: no bus); using file-backed key\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  ASSERT_TRUE(files->session.write_bytes(std::as_bytes(std::span("s", 1))));

  // A next process that reaches the keyring seals under the keyring's key and still reads
  // what was sealed under the file's, its spare.
  auto file_key = device_key::read_file_key(dir / "session.key");
  ASSERT_TRUE(file_key);
  // The second key is the main one and the third the spare. The key of 32 "k" bytes stands for
  // what a keyring would return, so this handle does not touch the failing one.
  const SessionFile next(dir / "session.json", base::SecretBytes(bytes_of(32, 'k')), std::move(file_key));
  EXPECT_EQ(next.read_bytes()->view(), "s");
  // Writing seals under the main key, so a file moves over to the keyring's key the first time it
  // is written again.
  ASSERT_TRUE(next.write_bytes(std::as_bytes(std::span("t", 1))));
  // The older handle has just the file's key, so its failure proves that the new content was not
  // sealed under the spare.
  EXPECT_FALSE(files->session.read_bytes());
  EXPECT_EQ(next.read_bytes()->view(), "t");
}

}  // namespace
}  // namespace morva
