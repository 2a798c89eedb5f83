/*
 * Drives the bundle store through the files it keeps on disk: a test lays out version folders and
 * pointer files by hand, calls an operation and reads the files back. The path under test is
 * pending, then current on probation with the older version in previous, then either a confirmed
 * boot that ends the probation or a second strike that goes back to previous. Later tests cut that
 * path short with half-done file sets, blocked writes and racing threads, and expect the confirmed
 * version to survive. Version parsing, the state record, configuration, asset lookup and inline
 * script extraction are checked on their own.
 */
#include "web_bundle/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/html_scripts.h"
#include "crypto/sha256.h"

namespace morva::web_bundle {
namespace {

namespace stdfs = std::filesystem;

// A store in a fresh folder, with helpers to lay out its files by hand.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() / ("morva-store-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    stdfs::create_directories(root());
  }
  void TearDown() override { stdfs::remove_all(base_); }

  stdfs::path root() const { return base_ / "web-bundles"; }
  // The 2027 versions used below are newer than this default, so they can count as installed.
  Store store(std::string baked = "2026.12.11-8") const { return Store(root(), baked, kMaxTotal, kMaxFile); }

  void write(const stdfs::path& rel, std::string_view text) const {
    stdfs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << text;
  }
  // The index page is what makes a version folder complete; current() ignores one without it.
  void bundle(std::string_view v) const { write(stdfs::path(v) / "index.html", "<p>" + std::string(v)); }
  std::optional<std::string> file(std::string_view name) const {
    auto text = fs::read_file(root() / name);
    return text ? std::optional(*text) : std::nullopt;
  }
  bool exists(std::string_view name) const { return stdfs::exists(root() / name); }

  stdfs::path base_;
};

TEST(Version, ParsesTheFourFieldForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Four fields of one to six digits. Leading zeros pass; signs, blanks, a final newline and
  // missing or extra fields do not.
  for (auto [text, valid] : std::initializer_list<Case>{
           {"1.2.3-4", true}, {"01.02.03-04", true}, {"2026.12.11-08", true}, {"123456.1.1-1", true},
           {"999999.999999.999999-999999", true}, {"1234567.1.1-1", false}, {"1.2.3-1234567", false},
           {"1.2.3.4-5", false}, {"1.2-3", false}, {"1.2.3", false}, {"1.2.3-", false}, {"1.2.3-4-5", false},
           {"+1.2.3-4", false}, {"1.2.3-+4", false}, {"1..3-4", false}, {"a.b.c-d", false}, {"", false},
           {" 1.2.3-4", false}, {"1.2.3-4 ", false}, {"1.2.3-4\n", false}}) {
    EXPECT_EQ(parse_version(text).has_value(), valid) << '"' << text << '"';
  }
  // Compared as numbers: 01 equals 1, and build 10 is newer than 9 although "10" sorts before "9"
  // as text. Equal versions are not newer, and a text that does not parse is older than one that
  // does.
  EXPECT_EQ(parse_version("2026.01.05-3"), parse_version("2026.1.5-3"));
  EXPECT_TRUE(newer("2026.12.11-10", "2026.12.11-9"));
  EXPECT_FALSE(newer("2026.12.11-9", "2026.12.11-10"));
  EXPECT_FALSE(newer("2026.1.5-3", "2026.01.05-3"));
  EXPECT_TRUE(newer("0.0.0-1", "not a version"));
  EXPECT_FALSE(newer("not a version", "0.0.0-0"));
}

TEST_F(StoreTest, PointersAndStrikesReadLeniently) {
  const Store s = store();
  write("current", "2026.12.20-1\n");
  EXPECT_EQ(s.pointer("current"), "2026.12.20-1");
  write("current", "2026.12.20");
  EXPECT_EQ(s.pointer("current"), std::nullopt);
  EXPECT_EQ(s.pointer("pending"), std::nullopt);

  // An unusable count reads as 0 rather than failing. 4294967295 is the largest that fits;
  // 4294967296, one more, becomes 0 and is not clamped.
  for (auto [text, n] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"2\n", 2}, {" +3 ", 3}, {"-1", 0}, {"x", 0}, {"4294967296", 0}, {"4294967295", 4294967295u}, {"", 0}}) {
    write("strikes", text);
    EXPECT_EQ(s.strikes(), n) << '"' << text << '"';
  }
  stdfs::remove(root() / "strikes");
  EXPECT_EQ(s.strikes(), 0u);
}

TEST_F(StoreTest, PointerFilesHoldTheBareVersionAndArePrivate) {
  const Store s = store();
  stdfs::remove_all(root());
  ASSERT_TRUE(s.set_pointer("pending", "2027.1.1-1"));
  EXPECT_EQ(file("pending"), "2027.1.1-1");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(exists("pending.tmp"));
  ASSERT_TRUE(s.set_pointer("pending", std::nullopt));
  EXPECT_FALSE(exists("pending"));
  EXPECT_TRUE(s.set_pointer("pending", std::nullopt)) << "a missing file counts as deleted";
}

TEST(State, WritesCompactInItsKeyOrder) {
  State s{"2026-01-31T12:34:56.789+00:00", std::nullopt, false, "2027.1.1-1"};
  EXPECT_EQ(s.to_json(),
            R"({"last_check":"2026-01-31T12:34:56.789+00:00","last_error":null,"shell_update_needed":false,)"
            R"("failed_version":"2027.1.1-1"})");
  EXPECT_EQ(State::from_json(s.to_json()), s);
  EXPECT_EQ(State::from_json(R"(["a",null,true,"v"])"), (State{"a", std::nullopt, true, "v"}));
}

TEST(State, ReadsLeniently) {
  const State fallback;
  // shell_update_needed is the one key that must be there; the others default to empty, and
  // unknown keys are skipped.
  EXPECT_EQ(State::from_json(R"({"shell_update_needed":true})"), (State{{}, {}, true, {}}));
  EXPECT_EQ(State::from_json(R"({"shell_update_needed":false,"last_error":"e","extra":[1]})"),
            (State{{}, "e", false, {}}));
  // One fault discards the whole record: {"last_check":"x"} loses its last_check because the
  // required key is missing. Wrong types, a repeated key, text after the object and an array
  // shorter than four do the same.
  for (const char* text : {R"({"last_check":"x"})", "", "not json", R"({"shell_update_needed":true} x)",
                           R"({"shell_update_needed":1})", R"({"shell_update_needed":true,"last_check":3})",
                           R"({"shell_update_needed":true,"shell_update_needed":true})", R"(["a",null,true])",
                           R"([1,null,true,null])", "[]", "true"}) {
    EXPECT_EQ(State::from_json(text), fallback) << text;
  }
}

TEST_F(StoreTest, StateFileWriteLeavesNoTemporary) {
  ASSERT_TRUE(write_atomic(root() / "state.json", State{}.to_json()));
  EXPECT_TRUE(exists("state.json"));
  // The extension is replaced, not added to: "state.json" goes through "state.tmp".
  // AnUnwrittenCheckIsStillReported blocks that very name.
  EXPECT_FALSE(exists("state.tmp"));
  EXPECT_EQ(store().state(), State{});
}

TEST_F(StoreTest, CurrentNeedsItsIndexAndInstalledMustBeNewerThanBaked) {
  const Store s = store();
  write("current", "2027.1.1-1");
  EXPECT_EQ(s.current(), std::nullopt) << "no folder";
  bundle("2027.1.1-1");
  EXPECT_EQ(s.current(), "2027.1.1-1");
  EXPECT_EQ(s.active_dir(), root() / "2027.1.1-1");
  EXPECT_EQ(s.status().installed, "2027.1.1-1");

  // Equal to the baked version: current() still names it, but it is not newer, so it is neither
  // active nor reported as installed.
  write("current", "2026.12.11-8");
  bundle("2026.12.11-8");
  EXPECT_EQ(s.current(), "2026.12.11-8");
  EXPECT_EQ(s.active_dir(), std::nullopt);
  EXPECT_EQ(s.status().installed, std::nullopt);
  EXPECT_EQ(s.status().to_json().dump(),
            R"({"installed":null,"pending":null,"last_check":null,"last_error":null,"shell_update_needed":false})");
}

TEST_F(StoreTest, NewestKnown) {
  EXPECT_EQ(store("0000.00.00-0").newest_known(), std::nullopt);
  EXPECT_EQ(store().newest_known(), "2026.12.11-8");
  write("current", "2026.1.5-3");
  bundle("2026.1.5-3");
  write("pending", "2026.01.05-3");
  // Both spellings mean the same version; on a tie the pending one is returned.
  EXPECT_EQ(store("0000.00.00-0").newest_known(), "2026.01.05-3");
}

TEST(Config, FromJsonWith) {
  const OrderedJson entry = {{"base", ""}, {"channel", "beta"}};
  ::setenv("MORVA_UPDATE_BASE", "https://env.example/updates", 1);
  // The second argument decides whether the environment is read: false keeps the entry's own base,
  // true lets the variable override it.
  auto c = Config::from_json_with(&entry, false, "https://built.in/updates");
  EXPECT_EQ(c.base, "");
  EXPECT_EQ(c.channel, "beta");
  EXPECT_EQ(Config::from_json_with(&entry, true, "https://built.in/updates").base, "https://env.example/updates");
  ::setenv("MORVA_UPDATE_BASE", "", 1);
  EXPECT_EQ(Config::from_json_with(&entry, true, "https://built.in/updates").base, "");
  ::unsetenv("MORVA_UPDATE_BASE");
  // Values of the wrong type are passed over for the defaults. The variable is unset by now; if it
  // were still set, it would hide the built-in base.
  const OrderedJson odd = {{"base", 3}, {"channel", nullptr}};
  c = Config::from_json_with(&odd, true, "https://built.in/updates");
  EXPECT_EQ(c.base, "https://built.in/updates");
  EXPECT_EQ(c.channel, "stable");
  EXPECT_EQ(Config::from_json_with(nullptr, false, "b").channel, "stable");
}

// --- lifecycle -----------------------------------------------------------------------------

TEST_F(StoreTest, StartupPromotesPendingAndCleansUp) {
  Store s = store();
  bundle("2027.1.1-1");  // u, confirmed
  bundle("2027.1.2-1");  // v, staged
  bundle("2027.1.0-1");  // older, unneeded
  write("2027.1.3-1.partial/x", "");
  write("staging/2027.1.3-1.zip", "");
  write("current", "2027.1.1-1");
  write("pending", "2027.1.2-1");

  // Startup returns the version it has just promoted. The old current was not on probation, so it
  // counts as confirmed and becomes previous. Clean-up then keeps those two and removes the older
  // folder, the partial one and the staging folder.
  EXPECT_EQ(s.startup(), "2027.1.2-1");
  EXPECT_EQ(file("current"), "2027.1.2-1");
  EXPECT_EQ(file("probation"), "2027.1.2-1");
  EXPECT_EQ(file("previous"), "2027.1.1-1");
  EXPECT_FALSE(exists("pending"));
  EXPECT_FALSE(exists("strikes"));
  EXPECT_TRUE(exists("2027.1.1-1"));
  EXPECT_FALSE(exists("2027.1.0-1"));
  EXPECT_FALSE(exists("2027.1.3-1.partial"));
  EXPECT_FALSE(exists("staging"));

  // Another version staged while this one is unconfirmed: the confirmed one stays the way back.
  bundle("2027.1.4-1");
  write("pending", "2027.1.4-1");
  // 2027.1.2-1 is still on probation, so it does not become previous and its folder is removed;
  // previous keeps 2027.1.1-1.
  EXPECT_EQ(s.startup(), "2027.1.4-1");
  EXPECT_EQ(file("current"), "2027.1.4-1");
  EXPECT_EQ(file("previous"), "2027.1.1-1");
  EXPECT_FALSE(exists("2027.1.2-1"));
}

TEST_F(StoreTest, StartupDropsWhatIsNoNewerThanBakedOrIncomplete) {
  Store s = store();
  bundle("2026.12.11-8");
  // Equal to baked is not newer, so the pointer is dropped instead of promoted.
  write("pending", "2026.12.11-8");
  EXPECT_EQ(s.startup(), std::nullopt);
  EXPECT_FALSE(exists("pending"));
  EXPECT_FALSE(exists("2026.12.11-8")) << "cleaned up";

  write("pending", "2027.1.1-1");  // no folder
  EXPECT_EQ(s.startup(), std::nullopt);
  EXPECT_FALSE(exists("pending"));

  // The current bundle lost its index: its probation ends; nothing stale, so no clean-up.
  write("2027.2.1-1/app.js", "");
  // A witness: no pointer needs this folder, so it would be gone had clean-up run.
  write("2027.3.1-1/app.js", "");
  write("current", "2027.2.1-1");
  write("probation", "2027.2.1-1");
  write("strikes", "1");
  EXPECT_EQ(s.startup(), std::nullopt);
  EXPECT_FALSE(exists("probation"));
  EXPECT_FALSE(exists("strikes"));
  EXPECT_TRUE(exists("2027.3.1-1"));
}

TEST_F(StoreTest, StartupRollsBackAfterTwoUnconfirmedWindows) {
  Store s = store();
  bundle("2027.1.1-1");
  bundle("2027.1.2-1");
  write("previous", "2027.1.1-1");
  write("current", "2027.1.2-1");
  write("probation", "2027.1.2-1");
  // Two strikes mean that both allowed boot windows passed. Startup goes back to previous, deletes
  // the failed folder and returns nothing, because no version was promoted.
  write("strikes", "2");
  EXPECT_EQ(s.startup(), std::nullopt);
  EXPECT_EQ(file("current"), "2027.1.1-1");
  for (const char* gone : {"previous", "probation", "strikes", "2027.1.2-1"}) EXPECT_FALSE(exists(gone)) << gone;
  const State state = s.state();
  EXPECT_EQ(state.last_error, "rolled back 2027.1.2-1: the bundle ran its boot window unconfirmed twice");
  EXPECT_EQ(state.failed_version, "2027.1.2-1");
}

TEST_F(StoreTest, BootWindowsAndConfirmation) {
  Store s = store();
  EXPECT_EQ(s.window_elapsed(), std::nullopt);
  EXPECT_FALSE(exists("strikes"));

  bundle("2027.1.2-1");
  write("current", "2027.1.2-1");
  write("probation", "2027.1.2-1");
  // The first window leaves strike 1 and returns nothing; the second reaches two, rolls back and
  // returns the version given up.
  EXPECT_EQ(s.window_elapsed(), std::nullopt);
  EXPECT_EQ(file("strikes"), "1");
  EXPECT_EQ(s.window_elapsed(), "2027.1.2-1");
  EXPECT_FALSE(exists("current")) << "no previous: the embedded front end again";
  EXPECT_EQ(s.state().last_error, "rolled back 2027.1.2-1: the new bundle did not confirm it booted");

  // A strike count without probation: there is no boot to confirm, so the answer is false, but the
  // stale count is cleared. True comes just once, from the call that ends the probation.
  write("strikes", "1");
  EXPECT_FALSE(s.mark_booted());
  EXPECT_FALSE(exists("strikes"));
  write("probation", "2027.1.2-1");
  EXPECT_TRUE(s.mark_booted());
  EXPECT_FALSE(s.mark_booted());
}

TEST_F(StoreTest, RollbackWithoutAnyKnownVersion) {
  Store s = store();
  EXPECT_EQ(s.rollback("why"), std::nullopt);
  EXPECT_EQ(s.state().last_error, "rolled back ?: why");
  EXPECT_EQ(s.state().failed_version, std::nullopt);
}

TEST_F(StoreTest, CleanUpTouchesOnlyVersionAndPartialFolders) {
  Store s = store();
  // Both type and name count: a file is kept despite its version name, and the folder "notes"
  // because its name is no version. The one complete version folder here is in no pointer, so it
  // goes.
  write("2027.1.1-1", "a file named like a version");
  write("notes/x", "");
  write("2027.1.9-1/index.html", "");
  write("2027.2.1-1.partial/x", "");
  write("staging/x.zip", "");
  // Marks a staging as running for as long as it lives; gc() then leaves partial folders and
  // "staging" alone but still removes unneeded versions.
  Store::Staging busy(s);
  s.gc();
  EXPECT_TRUE(exists("2027.1.1-1"));
  EXPECT_TRUE(exists("notes"));
  EXPECT_FALSE(exists("2027.1.9-1"));
  EXPECT_TRUE(exists("2027.2.1-1.partial")) << "a staging in progress keeps its folders";
  EXPECT_TRUE(exists("staging"));
}

// --- serving -------------------------------------------------------------------------------

TEST_F(StoreTest, AssetsComeOnlyFromInsideTheActiveBundle) {
  const Store s = store();
  EXPECT_EQ(s.read_asset("/"), std::nullopt) << "no active bundle";
  const std::string v = "2027.1.1-1";
  write(v + "/index.html", "INDEX");
  write(v + "/channel/index.html", "CHANNEL");
  write(v + "/assets/app.js", "JS");
  write(v + "/a b.png", "PNG");
  write(v + "/docs.html", "DOCS");
  write("secret.txt", "SECRET");
  write("current", v);
  // The first link leads out of the bundle and is refused; the second stays inside and is
  // followed.
  stdfs::create_symlink(root() / "secret.txt", root() / v / "link.txt");
  stdfs::create_symlink("assets/app.js", root() / v / "inside.js");
  ::mkfifo((root() / v / "fifo").c_str(), 0600);

  auto served = [&](std::string_view path) {
    auto a = s.read_asset(path);
    return a ? a->name + "=" + std::string(a->bytes.begin(), a->bytes.end()) : std::string("none");
  };
  struct Case {
    const char* path;
    const char* expected;
  };
  // What cannot be served falls back to the index page, not to an error. Once decoded,
  // "/assets/..%2F..%2Fsecret.txt" is assets/../../secret.txt, which would be the file outside the
  // bundle. "/docs" finds its .html file and a folder its index. The fifo must be refused by its
  // type, because a plain open for reading would wait for a writer.
  for (auto [path, expected] : std::initializer_list<Case>{
           {"/", "index.html=INDEX"},
           {"", "index.html=INDEX"},
           {"/channel/", "channel/index.html=CHANNEL"},
           {"/docs", "docs.html=DOCS"},
           {"/assets/app.js?v=1", "assets/app.js=JS"},
           {"/assets/app.js#x", "assets/app.js=JS"},
           {"/a%20b.png", "a b.png=PNG"},
           {"/inside.js", "inside.js=JS"},
           {"/missing", "index.html=INDEX"},
           {"/../secret.txt", "index.html=INDEX"},
           {"/%2e%2e/secret.txt", "index.html=INDEX"},
           {"/assets/..%2F..%2Fsecret.txt", "index.html=INDEX"},
           {"/%2Fetc%2Fpasswd", "index.html=INDEX"},
           {"/./index.html", "index.html=INDEX"},
           {"/index.html%00.png", "index.html=INDEX"},
           {"/link.txt", "index.html=INDEX"},
           {"/fifo", "index.html=INDEX"},
       }) {
    EXPECT_EQ(served(path), expected) << path;
  }
}

TEST(Scripts, PlainRulesHashWhatTheServerSays) {
  using html_scripts::Rules;
  auto scripts = [](std::string_view html) {
    std::vector<std::string> out;
    for (auto s : html_scripts::inline_scripts(html, Rules::Plain)) out.emplace_back(s);
    return out;
  };
  EXPECT_EQ(scripts(R"(<script src="a.js"></script><script></script><script type="module">init()</script>)"),
            std::vector<std::string>{"init()"});
  // Tag names match in any case, and the src inside "data-src" is enough to skip the script.
  EXPECT_EQ(scripts(R"(<SCRIPT>Up()</SCRIPT><script data-src="x">skipped()</script>)"),
            std::vector<std::string>{"Up()"});
  EXPECT_EQ(scripts("<script>a()</script><script>a()</script>"), (std::vector<std::string>{"a()", "a()"}));
  // A cut-off opening tag does not spoil what was found before it; a script without its closing
  // tag is left out.
  EXPECT_EQ(scripts("<script>a()</script><script"), std::vector<std::string>{"a()"});
  EXPECT_EQ(scripts("<script>a()"), std::vector<std::string>{});
  EXPECT_EQ(sha256::script_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace morva::web_bundle

namespace morva::web_bundle {
namespace {

// The end of a boot window and the page's confirmation race; a confirmed boot must never be
// rolled back, whichever comes first.
TEST_F(StoreTest, AConfirmedBootIsNeverRolledBack) {
  Store s = store();
  for (int round = 0; round < 20; ++round) {
    // Laid out anew each round, because a rollback in the round before deletes the folder.
    bundle("2027.1.2-1");
    write("current", "2027.1.2-1");
    write("probation", "2027.1.2-1");
    write("strikes", "1");
    bool confirmed = false;
    std::optional<std::string> rolled_back;
    std::thread page([&] { confirmed = s.mark_booted(); });
    std::thread window([&] { rolled_back = s.window_elapsed(); });
    page.join();
    window.join();
    // Exactly one side wins. If mark_booted() is first, the probation is gone and the window finds
    // nothing to count; if the window is first, the rollback ends the probation and mark_booted()
    // returns false. The joins make both results readable here.
    EXPECT_NE(confirmed, rolled_back.has_value()) << "round " << round;
    if (confirmed) {
      EXPECT_EQ(s.current(), "2027.1.2-1");
    }
  }
}

}  // namespace
}  // namespace morva::web_bundle

namespace morva::web_bundle {
namespace {

// A write that fails where the store writes: its temporary file's name is taken by a folder.
void block(const stdfs::path& root, std::string_view name) {
  // Opening a folder for writing fails, so the real file keeps its old content.
  stdfs::create_directories(root / (std::string(name) + ".tmp"));
}
void unblock(const stdfs::path& root, std::string_view name) { stdfs::remove(root / (std::string(name) + ".tmp")); }

constexpr const char* V0 = "2027.1.0-1";
constexpr const char* V1 = "2027.1.1-1";
constexpr const char* V2 = "2027.1.2-1";

// Promotions and rollbacks stopped at any step (a kill, a full disk) keep a way back to the
// last confirmed version: a second start with two strikes must land on it, with its files.
TEST_F(StoreTest, AnInterruptedChangeKeepsTheWayBackToTheConfirmedVersion) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* confirmed;  // what the rollback must come back to
    // False where the probation is over already: V2 then need not be deleted.
    bool rolled_back = true;
  };
  // Probation tells which version was on trial. In the first case V1 is current and V2 on trial,
  // so V1 was confirmed and is the way back, not the older V0 still in previous. In the third, V1
  // was itself on trial when V2 became current, so V0 is. In the last, probation is cleared and V1
  // simply stays.
  for (const auto& [what, files, confirmed, rolled_back] : std::vector<Case>{
           {"promotion over a confirmed version stopped after probation",
            {{"previous", V0}, {"current", V1}, {"probation", V2}, {"pending", V2}}, V1},
           {"the same, without a previous version", {{"current", V1}, {"probation", V2}, {"pending", V2}}, V1},
           {"promotion over an unconfirmed version stopped after current",
            {{"previous", V0}, {"current", V2}, {"probation", V1}, {"pending", V2}}, V0},
           {"rollback stopped after previous was cleared", {{"current", V1}, {"probation", V2}, {"strikes", "2"}},
            V1},
           {"rollback stopped after probation was cleared", {{"current", V1}, {"previous", V1}, {"strikes", "2"}},
            V1, false},
       }) {
    SCOPED_TRACE(what);
    stdfs::remove_all(root());
    for (const char* v : {V0, V1, V2}) bundle(v);
    for (const auto& [name, text] : files) write(name, text);
    Store s = store();
    (void)s.startup();
    ASSERT_TRUE(s.current());
    // If a version is still on trial after the first start, two lapsed windows are simulated and
    // the next start has to roll back. Otherwise the first start has settled it already.
    if (s.pointer("probation")) {
      write("strikes", "2");
      EXPECT_EQ(s.startup(), std::nullopt);
    }
    EXPECT_EQ(s.current(), confirmed);
    EXPECT_FALSE(exists("probation"));
    if (rolled_back) {
      EXPECT_FALSE(exists(V2)) << "the version that never confirmed is gone";
    }
  }
}

TEST_F(StoreTest, APromotionStopsAtTheFirstFailedWrite) {
  // Three writes of a promotion are blocked in turn. Whichever one fails, pending stays in place,
  // so the next start tries again and then moves previous from V0 to V1.
  for (const char* failing : {"previous", "probation", "current"}) {
    SCOPED_TRACE(failing);
    stdfs::remove_all(root());
    for (const char* v : {V0, V1, V2}) bundle(v);
    write("previous", V0);  // from before V1 was confirmed
    write("current", V1);
    write("pending", V2);
    block(root(), failing);
    Store s = store();
    EXPECT_EQ(s.startup(), std::nullopt);
    EXPECT_EQ(s.current(), V1) << "still served";
    EXPECT_EQ(file("pending"), V2);
    for (const char* v : {V1, V2}) EXPECT_TRUE(exists(v)) << v;

    unblock(root(), failing);
    EXPECT_EQ(s.startup(), V2);
    EXPECT_EQ(file("previous"), V1);
    EXPECT_TRUE(exists(V1));
  }
}

TEST_F(StoreTest, ARollbackThatCannotWriteCurrentChangesNothing) {
  for (const char* v : {V1, V2}) bundle(v);
  write("previous", V1);
  write("current", V2);
  write("probation", V2);
  write("strikes", "1");
  // The window's end makes this the second strike and starts a rollback, whose write of current
  // fails. The pointers stay as they were, but the count is kept, so the next start finds two
  // strikes and finishes the rollback.
  block(root(), "current");
  Store s = store();
  EXPECT_EQ(s.window_elapsed(), std::nullopt) << "not reported as rolled back";
  EXPECT_EQ(file("current"), V2);
  EXPECT_EQ(file("previous"), V1);
  EXPECT_EQ(file("probation"), V2);
  for (const char* v : {V1, V2}) EXPECT_TRUE(exists(v)) << v;

  unblock(root(), "current");
  EXPECT_EQ(s.startup(), std::nullopt) << "two strikes: rolled back at start";
  EXPECT_EQ(s.current(), V1);
  EXPECT_FALSE(exists(V2));
}

// The page reads what the last check found even when "state.json" could not be written.
TEST_F(StoreTest, AnUnwrittenCheckIsStillReported) {
  Store s = store();
  block(root(), "state");
  const auto now = std::chrono::system_clock::now();
  // The result stays in this Store object when the write fails, so the same `s` has to answer
  // below.
  s.record_check(std::unexpected(UpdateError{UpdateError::Kind::Io, "No space left on device"}), now);
  EXPECT_EQ(s.status().last_error, "io: No space left on device");
  EXPECT_TRUE(s.status().last_check);
  EXPECT_FALSE(exists("state.json"));

  unblock(root(), "state");
  s.record_check(CheckOutcome{UpToDate{}}, now);
  EXPECT_EQ(s.status().last_error, std::nullopt);
  // A new Store has nothing but the disk to read, so equality shows that the record was written.
  EXPECT_EQ(Store(root(), "2026.12.11-8", kMaxTotal, kMaxFile).state(), s.state()) << "written";
}

// What a killed process left: temporary files, partial folders and an idle staging folder.
TEST_F(StoreTest, StartupRemovesLeftovers) {
  bundle(V1);
  write("current", V1);
  for (const char* name : {"current.tmp", "state.tmp", "strikes.tmp", "staging/2027.1.2-1.tmp",
                           "2027.1.2-1.partial/a/b", "notes.tmp", "2027.1.0-1/index.html"})
    write(name, "x");
  Store s = store();
  EXPECT_EQ(s.startup(), std::nullopt);
  for (const char* gone : {"current.tmp", "state.tmp", "strikes.tmp", "staging", "2027.1.2-1.partial"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists("notes.tmp")) << "not one of the store's own";
  EXPECT_TRUE(exists("2027.1.0-1")) << "nothing stale, so no clean-up of versions";
  EXPECT_EQ(s.current(), V1);
}

}  // namespace
}  // namespace morva::web_bundle
