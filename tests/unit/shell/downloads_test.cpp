/*
 * Tests the path of a download from its proposed name to a marked file in the downloads folder,
 * and the save_file and reveal_file commands beside it. A name is cleaned, then numbered if taken,
 * and the chosen path is put into SavedFiles, the set that reveal_file later checks. The end of a
 * download is reported as an event and, on success, marked with an extended attribute. Many tests
 * steer the folder through environment variables, which belong to the whole process, so the guards
 * that set them must be destroyed in reverse order.
 */
#include "shell/downloads.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "shell/commands.h"
#include "support/invoke.h"

namespace morva::downloads {
namespace {

namespace stdfs = std::filesystem;
using framework::DownloadEvent;
using framework::InvokeResponse;
using testing::invoke;
using testing::request;

// Sets (or with nothing, removes) an environment variable for the life of the guard.
class EnvVar {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. The name is held as a bare pointer and must outlive the guard, which string literals
  // do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty. Nested guards on one name
  // work because the inner one puts back the outer one's value.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
    // temporary.
    std::string pattern = (stdfs::temp_directory_path() / "morva-dl-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }
  // Creates a one-byte file, or overwrites one of that name, which is enough to make the name
  // count as taken.
  void touch(const std::string& name) const { std::ofstream(path_ / name).put('x'); }

 private:
  stdfs::path path_;
};

std::optional<std::string> quarantine_of(const stdfs::path& p) {
  char value[128];
  // getxattr returns a length and adds no terminator, so the string is built from n. A missing
  // file, a missing attribute and a value over 128 bytes come back alike as nothing.
  ssize_t n = ::getxattr(p.c_str(), kQuarantineAttribute, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

// Both slashes and backslashes separate folders and the last part is kept: "a\b:c?.txt" becomes
// "b:c?.txt", then "b_c_.txt" once the forbidden characters are replaced. Device names are
// compared without regard to case and up to the first full stop, so "aux.tar.gz" gets the
// underscore and "COM10.txt" does not.
TEST(Downloads, SanitizeFileName) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b:c?.txt", "b_c_.txt"},
      {"  .hidden  ", "hidden"},
      {"...", "file"},
      {"", "file"},
      {". foo", " foo"},  // the blank after the removed full stop stays
      {"name. . ", "name"},
      {"a\"*<>|b\x01\x7F\xC2\x85.txt", "a_____b___.txt"},
      {"\xE3\x80\x80report\xC2\xA0", "report"},  // Unicode blanks at either end
      {"dir/", "file"},
      {"con.txt", "_con.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"com1.", "_com1"},
      {"lpt0", "_lpt0"},
      {"Nul", "_Nul"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"con_x", "con_x"},
      {std::string(200, 'x'), std::string(180, 'x')},
      {std::string(179, 'x') + " .y", std::string(179, 'x') + " "},  // the cut comes after the trim
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  // Characters are counted, then the name is kept within 200 bytes so that a numbered or UUID
  // name still fits the 255 bytes Linux allows: never a partial character.
  std::string wide;
  // The 200 signs take 3 bytes each. The cut to 180 characters still leaves 540 bytes, so the byte
  // limit decides: 66 signs are 198 bytes and a 67th would make 201.
  for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(sanitize_file_name(wide), wide.substr(0, 66 * 3));
  std::string two_byte;
  for (int i = 0; i < 90; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(sanitize_file_name(two_byte), two_byte);  // 180 bytes: untouched
}

// Decoding goes over the text once: "%2541" gives "%41", not "A". In "%%41" the first sign has no
// two hex digits after it and stays, while the second starts a real escape. Bytes that are not
// UTF-8 after decoding become the replacement character.
TEST(Downloads, PercentDecodeLeavesWhatIsNotAnEscape) {
  const struct {
    std::string in, out;
  } cases[] = {{"a%20b", "a b"}, {"%", "%"},         {"%4", "%4"},         {"100%", "100%"},
               {"%zz", "%zz"},   {"%%41", "%A"},     {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"},
               {"%2541", "%41"}, {"a%2fb", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// The number goes before the last full stop, so "archive.tar.gz" becomes "archive.tar (1).gz", and
// "x." keeps its bare stop as the extension. "report.pdf" gets 2 because 1 is on disk as well.
TEST(Downloads, FreeNamesAreNumberedBeforeTheExtension) {
  TempDir dir;
  for (const char* taken : {"report.pdf", "report (1).pdf", "archive.tar.gz", "notes", "x.", "_con.txt"})
    dir.touch(taken);
  stdfs::create_directory(dir.path() / "folder");
  // The target does not exist, so a check that follows links would call this name free.
  stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  const struct {
    std::string safe, chosen;
  } cases[] = {
      {"fresh.txt", "fresh.txt"},
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"notes", "notes (1)"},
      {"x.", "x (1)."},
      {"_con.txt", "_con (1).txt"},
      {"folder", "folder (1)"},      // anything that exists is taken
      {"dangling", "dangling (1)"},  // a link pointing nowhere too: writing through it would land elsewhere
  };
  for (const auto& c : cases) EXPECT_EQ(free_destination(dir.path(), c.safe), dir.path() / c.chosen) << c.safe;
}

TEST(Downloads, AfterNineHundredNinetyNineTakenNamesAUuidIsUsed) {
  TempDir dir;
  for (const std::string name : {"x", "a.txt"}) {
    // These names hold at most one full stop, so the first one found is also the last.
    auto dot = name.find('.');
    std::string stem = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot);
    dir.touch(name);
    // The plain name and the numbers 1 to 999 are taken, which leaves no numbered name to choose.
    for (int n = 1; n <= 999; ++n) dir.touch(stem + " (" + std::to_string(n) + ")" + ext);
    auto chosen = free_destination(dir.path(), name).filename().string();
    // The form is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. The backslash put before ext escapes its full stop for the regex.
    const std::regex uuid_form(stem + R"( \([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\))" +
                               (ext.empty() ? "" : "\\" + ext));
    EXPECT_TRUE(std::regex_match(chosen, uuid_form)) << chosen;
    // Nothing was created under the chosen name, so a different answer can only come from a new
    // random value.
    EXPECT_NE(free_destination(dir.path(), name), dir.path() / chosen);  // drawn afresh each time
  }
}

// Walks down the sources in order of rank: the environment variable, then user-dirs.dirs, then
// "Downloads" under HOME, then nothing. A source that yields no absolute path is passed over and
// the next one is tried.
TEST(Downloads, TheDownloadsFolder) {
  TempDir home;
  testing::TestApp t;  // sets XDG_CONFIG_HOME to a folder of its own
  const stdfs::path config = std::getenv("XDG_CONFIG_HOME");
  EnvVar home_var("HOME", home.path().string());
  // Opening the stream truncates the file, so one text does not leak into the next check.
  auto user_dirs = [&](const std::string& text) { std::ofstream(config / "user-dirs.dirs") << text; };

  {
    EnvVar xdg("XDG_DOWNLOAD_DIR", "/srv/dl");
    EXPECT_EQ(download_dir(t.app()), stdfs::path("/srv/dl"));
  }
  // This guard stays until the end of the test, so the checks below fall through to the file and
  // HOME.
  EnvVar no_xdg("XDG_DOWNLOAD_DIR", "relative/dl");  // not absolute: ignored
  EXPECT_EQ(download_dir(t.app()), home.path() / "Downloads");

  user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/T\\\"el \\\\ch\"\n");
  EXPECT_EQ(download_dir(t.app()), stdfs::path(home.path().string() + "/T\"el \\ch"));
  // The later of two valid lines wins, and blanks before the name and around the equals sign are
  // accepted.
  user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/a\"\n  XDG_DOWNLOAD_DIR = \"/data/in\"\n");
  EXPECT_EQ(download_dir(t.app()), stdfs::path("/data/in"));
  // The first line is quoted but relative, the second has no quotes, so the answer falls back to
  // HOME.
  user_dirs("XDG_DOWNLOAD_DIR=\"in/home\"\nXDG_DOWNLOAD_DIR=$HOME/x\n");  // neither form is read
  EXPECT_EQ(download_dir(t.app()), home.path() / "Downloads");

  EnvVar no_home("HOME", std::nullopt);
  stdfs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(download_dir(t.app()), std::nullopt);
}

// An app whose downloads folder is a temporary one. The member order matters: the folder must
// exist before xdg reads its path, and the app before the reference to it is bound.
struct DownloadsDesktop {
  TempDir downloads;
  EnvVar xdg{"XDG_DOWNLOAD_DIR", downloads.path().string()};
  testing::TestApp t{run::make_builder()};
  framework::App& app = t.app();
  std::shared_ptr<SavedFiles> saved = std::make_shared<SavedFiles>();

  // The app and the test share one SavedFiles, so the test can see what the hook remembered.
  DownloadsDesktop() { app.manage(saved); }

  // The hook's choice for a download, or nothing when refused.
  std::optional<stdfs::path> requested(std::string url, std::optional<std::string> suggested) {
    DownloadEvent e;
    e.url = std::move(url);
    e.suggested_name = std::move(suggested);
    if (!on_download(app, e)) return std::nullopt;
    return e.destination;
  }
  // Sends the end of a download through the hook and returns the payload of the first download
  // event, or null if there was none. The output is drained on the way, so successive calls do not
  // see each other's events.
  Json finished(std::optional<stdfs::path> written, bool ok) {
    DownloadEvent e;
    e.kind = DownloadEvent::Kind::Finished;
    e.path = std::move(written);
    e.success = ok;
    EXPECT_TRUE(on_download(app, e));
    for (const auto& line : t.take_output())
      if (line.value("notice", "") == "event" && line["name"] == kDownloadEvent) return line["payload"];
    return nullptr;
  }
};

// A suggested name that is empty or cleans to nothing, such as "..", gives way to the last part of
// the URL path. That part is decoded before it is cleaned: "a%2Fb.pdf" becomes "a/b.pdf" and then
// "b.pdf". Without a usable part the name is "file".
TEST(Downloads, TheRequestedNameComesFromTheWebViewThenTheUrl) {
  DownloadsDesktop d;
  d.downloads.touch("report.pdf");
  const struct {
    std::string url;
    std::optional<std::string> suggested;
    std::string chosen;
  } cases[] = {
      {"https://drov.example/x", "report.pdf", "report (1).pdf"},
      {"https://drov.example/x", "../../etc/passwd", "passwd"},
      {"https://drov.example/files/", std::nullopt, "file"},
      {"https://drov.example/files/", "", "file"},
      {"https://drov.example/f/a%2Fb.pdf?dl=1", std::nullopt, "b.pdf"},
      {"https://drov.example/f/r%C3%A9sum%C3%A9.txt", "..", "r\xC3\xA9sum\xC3\xA9.txt"},
      {"data:text/plain,hello", std::nullopt, "file"},
      {"not a url", std::nullopt, "file"},
  };
  for (const auto& c : cases) {
    auto chosen = d.requested(c.url, c.suggested);
    ASSERT_TRUE(chosen) << c.url;
    EXPECT_EQ(*chosen, d.downloads.path() / c.chosen) << c.url;
    // The path is remembered when it is chosen, before the download has finished.
    EXPECT_TRUE(d.saved->contains(*chosen));
  }
  EXPECT_TRUE(d.t.take_output().empty());  // a request sends no event
}

TEST(Downloads, NoDownloadsFolderRefusesTheDownload) {
  DownloadsDesktop d;
  // These guards hide the folder that the desktop's own guard set. They are declared after d, so
  // they are undone first.
  EnvVar xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EXPECT_EQ(d.requested("https://drov.example/a.txt", "a.txt"), std::nullopt);
  EXPECT_TRUE(d.t.take_output().empty());
}

TEST(Downloads, TheEndOfADownloadIsReportedAndMarked) {
  DownloadsDesktop d;
  d.downloads.touch("ok.txt");
  d.downloads.touch("failed.txt");
  const auto ok = d.downloads.path() / "ok.txt", failed = d.downloads.path() / "failed.txt";

  // The mark carries the time in whole seconds, which may tick over during the call.
  const auto before = quarantine_value(d.app.clock().wall_now());
  EXPECT_EQ(d.finished(ok, true), (Json{{"ok", true}, {"name", "ok.txt"}, {"path", ok.string()}}));
  const auto after = quarantine_value(d.app.clock().wall_now());
  const auto mark = quarantine_of(ok);
  ASSERT_TRUE(mark.has_value());
  // The value was taken on both sides of the call, so a second that passes in between does not
  // fail the test.
  EXPECT_TRUE(*mark == before || *mark == after) << *mark;
  EXPECT_EQ(d.finished(failed, false), (Json{{"ok", false}, {"name", "failed.txt"}, {"path", failed.string()}}));
  // A failed download is reported with its path but gets no mark.
  EXPECT_EQ(quarantine_of(failed), std::nullopt);
  EXPECT_EQ(d.finished(std::nullopt, true), (Json{{"ok", true}, {"name", nullptr}, {"path", nullptr}}));
  // The byte 0xFF is not valid UTF-8. The name is then given as null, while the path is still sent
  // with a replacement character.
  EXPECT_EQ(d.finished(stdfs::path("/tmp/\xFF.bin"), false),
            (Json{{"ok", false}, {"name", nullptr}, {"path", "/tmp/\xEF\xBF\xBD.bin"}}));
}

// The time is written as whole seconds in hex: 1609459200 is 5fee6600. 999 milliseconds are cut to
// 0, and a time before 1970 is held at 0 instead of going negative.
TEST(Downloads, QuarantineValue) {
  using std::chrono::system_clock;
  EXPECT_EQ(quarantine_value(system_clock::time_point(std::chrono::seconds(1609459200))), "0081;5fee6600;Drov;");
  EXPECT_EQ(quarantine_value(system_clock::time_point(std::chrono::milliseconds(999))), "0081;0;Drov;");
  EXPECT_EQ(quarantine_value(system_clock::time_point(-std::chrono::seconds(5))), "0081;0;Drov;");
}

TEST(Downloads, AFailedMarkIsOnlyLogged) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // The file does not exist, so setting the attribute fails. The call has no result to check; the
  // line on stderr is the sole trace.
  mark_downloaded(dir.path() / "missing", std::chrono::system_clock::now());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[downloads] could not mark " + (dir.path() / "missing").string() +
                " as downloaded: No such file or directory\n");
}

// The check goes by remembered paths, not by what is on disk. Doubled slashes, "." and a trailing
// slash are evened out before comparing, while ".." and letter case are left as they are.
TEST(Downloads, RevealOnlyWhatThisProcessSaved) {
  DownloadsDesktop d;
  d.downloads.touch("old.txt");  // on disk, but from an earlier run
  d.saved->remember("/home/u/Downloads/a.txt");
  const struct {
    std::string path;
    bool revealed;
  } cases[] = {
      {"/home/u/Downloads/a.txt", true},
      {"/home/u//Downloads/./a.txt", true},
      {"/home/u/Downloads/a.txt/", true},
      {"/home/u/x/../Downloads/a.txt", false},  // ".." is the file system's to resolve, after links
      {"/home/u/Downloads/A.txt", false},
      {(d.downloads.path() / "old.txt").string(), false},
  };
  for (const auto& c : cases) {
    auto answer = invoke(d.t, request("reveal_file", {{"path", c.path}}));
    auto out = d.t.take_output();
    if (c.revealed) {
      EXPECT_EQ(answer.json, nullptr) << c.path;
      ASSERT_EQ(out.size(), 1u) << c.path;
      // The notice carries the path as the caller wrote it, not the evened-out form used for the
      // comparison.
      EXPECT_EQ(out[0], (Json{{"notice", "reveal"}, {"path", c.path}}));
    } else {
      EXPECT_EQ(answer.kind, InvokeResponse::Kind::Reject) << c.path;
      EXPECT_EQ(answer.json, "not a file Drov saved") << c.path;
      EXPECT_TRUE(out.empty()) << c.path;
    }
  }
  // Document windows may reveal too.
  EXPECT_EQ(invoke(d.t, request("reveal_file", {{"path", "/home/u/Downloads/a.txt"}}, "doc-docs-x")).json, nullptr);
}

TEST(Downloads, APoisonedSetHoldsNothing) {
  SavedFiles saved;
  saved.remember("/a");
  // An exception thrown while the set is held poisons it for good: "/a", stored before, is no
  // longer found, and "/b", remembered after, is not found either. Reveal requests are then
  // refused rather than answered from a set in doubt.
  EXPECT_THROW(saved.paths.with([](auto&) -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);
  saved.remember("/b");
  EXPECT_FALSE(saved.contains("/a"));
  EXPECT_FALSE(saved.contains("/b"));
}

// A save panel that answers at once with what the test put in `answer`.
struct FakePanel final : framework::Dialogs {
  std::optional<stdfs::path> answer;
  // Keeps the options of each call, so a test can check both what the panel was given and that it
  // was not opened at all.
  std::vector<framework::SaveDialogOptions> shown;
  void save_file(const framework::SaveDialogOptions& options,
                 std::function<void(std::optional<stdfs::path>)> done) override {
    shown.push_back(options);
    // The callback runs before save_file returns, so invoke gets its answer without a loop turning
    // a real panel.
    done(answer);
  }
};

// The command table without the standard plugins, so a test can bring its own.
framework::Builder commands_only() {
  framework::Builder b;
  b.commands(commands::all());
  return b;
}

// Like DownloadsDesktop, but with the fake panel behind the dialog plugin. The panel is declared
// before the app because the plugin holds a bare pointer to it and is managed by the app.
struct SaveDesktop {
  TempDir downloads;
  EnvVar xdg{"XDG_DOWNLOAD_DIR", downloads.path().string()};
  FakePanel panel;
  testing::TestApp t{commands_only()};
  std::shared_ptr<SavedFiles> saved = std::make_shared<SavedFiles>();

  SaveDesktop() {
    t.app().manage(std::make_shared<framework::DialogPlugin>(&panel));
    t.app().manage(saved);
  }
  // Sends save_file with the payload as its body. The header is added when a name is given, so an
  // absent header and an empty one can be told apart.
  InvokeResponse save(std::variant<Json, framework::Bytes> payload, std::optional<std::string> name = std::nullopt) {
    auto r = request("save_file");
    r.payload = std::move(payload);
    if (name) r.headers.add(kFileNameHeader, *name);
    return invoke(t, std::move(r));
  }
};

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Downloads, SaveFileSuggestsADecodedSafeName) {
  SaveDesktop d;
  const struct {
    std::optional<std::string> header;
    std::string suggested;
  } cases[] = {
      {"my%20notes.txt", "my notes.txt"},
      {"..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"caf\xC3\xA9.txt", "file"},  // a byte above 0x7E: the header counts as absent
      {"", "file"},
      {std::nullopt, "file"},
  };
  for (const auto& c : cases) {
    // The panel's answer is left empty here, which stands for a cancel: the command succeeds with
    // null and is not treated as a failure.
    EXPECT_EQ(d.save(framework::Bytes{1}, c.header).json, nullptr);  // the panel is cancelled
    ASSERT_FALSE(d.panel.shown.empty());
    EXPECT_EQ(d.panel.shown.back().suggested_name, c.suggested) << c.suggested;
    EXPECT_EQ(d.panel.shown.back().folder, d.downloads.path());
  }
}

TEST(Downloads, TheSavePanelBelongsToTheAskingWindowAndStartsInAMadeDownloadsFolder) {
  SaveDesktop d;
  // Two folder levels are missing, so the command has to create the parents as well before the
  // panel is shown.
  const auto fresh = d.downloads.path() / "new account" / "Downloads";
  EnvVar xdg{"XDG_DOWNLOAD_DIR", fresh.string()};
  for (const std::string window : {"main", "doc-docs-spc_a"}) {
    auto r = request("save_file", Json::object(), window);
    r.payload = framework::Bytes{1};
    EXPECT_EQ(invoke(d.t, std::move(r)).json, nullptr);
    ASSERT_FALSE(d.panel.shown.empty());
    const auto& shown = d.panel.shown.back();
    EXPECT_EQ(shown.title, "Save File");
    EXPECT_EQ(shown.parent, window);
    EXPECT_EQ(shown.folder, fresh);
    EXPECT_TRUE(stdfs::is_directory(fresh));
  }
}

TEST(Downloads, SaveFileWritesTheBytesMarksAndRemembersThem) {
  SaveDesktop d;
  const auto target = d.downloads.path() / "out.bin";
  // The old content is longer than the new bytes, so a write that did not truncate would leave a
  // tail behind.
  std::ofstream(target) << "a longer file that was here before";
  const framework::Bytes bytes{0x00, 0xFF, '\n', 'x'};
  d.panel.answer = target;

  auto answer = d.save(bytes, "x.bin");
  ASSERT_EQ(answer.kind, InvokeResponse::Kind::Json) << answer.json;
  EXPECT_EQ(answer.json, target.string());
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(read_all(target), std::string("\0\xFF\nx", 4));
  EXPECT_EQ(quarantine_of(target), quarantine_value(d.t.app().clock().wall_now()));
  EXPECT_TRUE(d.saved->contains(target));
}

TEST(Downloads, SaveFileFailures) {
  SaveDesktop d;
  // A JSON body is refused before the panel opens, so the user is not asked for a place to save
  // nothing.
  auto json = d.save(Json{{"bytes", "abc"}});
  EXPECT_EQ(json.json, "expected the file bytes as the request body");
  EXPECT_TRUE(d.panel.shown.empty());

  d.panel.answer = d.downloads.path() / "no-such-folder" / "x.txt";
  auto unwritable = d.save(framework::Bytes{1, 2});
  EXPECT_EQ(unwritable.kind, InvokeResponse::Kind::Reject);
  EXPECT_EQ(unwritable.json, "could not save the file: No such file or directory");
  // The path is not remembered when the write fails, so it cannot be revealed later.
  EXPECT_FALSE(d.saved->contains(*d.panel.answer));
}

TEST(Downloads, APanelStillOpenWhenTheLoopEndsAnswersTheQuitFailure) {
  TempDir downloads;
  EnvVar xdg{"XDG_DOWNLOAD_DIR", downloads.path().string()};
  testing::TestApp t{commands_only()};
  framework::App& app = t.app();
  // The platform's own dialogs are used here because the fake panel answers at once and could not
  // be left open.
  app.manage(std::make_shared<framework::DialogPlugin>(&t.platform().dialogs()));
  boost::asio::io_context own;  // the task's executor, run on this thread
  std::future<Result<std::optional<stdfs::path>>> chosen;
  t.platform().run(app, [&] {
    chosen = boost::asio::co_spawn(own, save_with_dialog(app, "a.txt"), boost::asio::use_future);
    own.poll();  // the panel opens next on the loop, then the loop ends
    // Posted after the task has been started, so the panel's opening is ahead of the quit in the
    // main loop's queue.
    app.run_on_main([&] { t.platform().quit(0); });
  });
  auto notices = t.take_output();
  EXPECT_TRUE(std::ranges::any_of(notices, [](const Json& n) { return n["notice"] == "save_panel"; }));
  // The coroutine resumes on this executor, which nothing else runs. The loop has ended by now, so
  // the answer has to be picked up here, within a time limit.
  own.run_for(testing::kWaitLimit);
  // A wait of zero seconds tests for readiness without blocking, so a lost answer fails the test
  // instead of hanging it in get.
  ASSERT_EQ(chosen.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(chosen.get(), fail(std::string(framework::kQuitText)));
}

}  // namespace
}  // namespace morva::downloads
