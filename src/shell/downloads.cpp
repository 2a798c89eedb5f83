/*
 * Decides where downloads land, writes bytes from the page to a file the user picks, and shows
 * such files in the file manager. A download passes through on_download twice: at the start it
 * gets a cleaned, unused name in the downloads folder, and at the end it is marked and reported to
 * the page. save_file takes the other route, through the save panel and a blocking task. Both
 * routes record their path in the shared SavedFiles state, and reveal_file refuses a path that is
 * not recorded there.
 */
#include "shell/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "base/xdg_dirs.h"
#include "framework/args.h"
#include "net/url.h"
#include "shell/commands.h"
#include "shell/menu.h"

namespace morva::downloads {

namespace args = framework::args;
namespace asio = boost::asio;
using framework::App;
using std::filesystem::path;

// --- saved files ------------------------------------------------------------------------------

path comparable(const path& p) {
  // Rebuilt from its parts, "/home//a/./b/" becomes "/home/a/b", while "/home/a/../b" keeps its
  // "..".
  path out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out /= part;
  return out;
}

void SavedFiles::remember(const path& p) {
  paths.with([&](auto& set) { set.insert(comparable(p)); });
}

bool SavedFiles::contains(const path& p) {
  return paths.with([&](auto& set) { return set.contains(comparable(p)); }).value_or(false);
}

namespace {

std::string system_error_text(int error) { return std::system_category().message(error); }

// The path as the system takes it; nothing when it holds a zero byte the system would cut at.
const char* c_path(const path& p) {
  return p.native().find('\0') == std::string::npos ? p.c_str() : nullptr;
}

// The last component of `p`, nothing when it has none.
std::optional<std::string> final_component(const path& p) {
  // A path with a trailing separator, such as "a/b/", has an empty filename() and so counts as
  // having no last component.
  auto name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

std::string display(const path& p) { return utf8::lossy(p.string()); }

bool is_device_name(std::string_view base) {
  std::string upper(base);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The comparison is exact after upper-casing: "com1" matches, but "com10" has five characters
  // and does not.
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

// "/" and "\" are not listed because sanitize_file_name has already cut the name after the last of
// them.
bool is_replaced(char32_t c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return utf8::is_control(c);
  }
}

// The name the download asks for: the web view's proposal, else the URL's last path segment.
std::string raw_name(const framework::DownloadEvent& event) {
  path proposed = !event.destination.empty() ? event.destination
                  : event.suggested_name     ? path(*event.suggested_name)
                                             : path();
  // A proposal that is not valid UTF-8 is passed over in favour of the URL.
  if (auto name = final_component(proposed); name && utf8::valid(*name)) return *name;
  auto u = url::parse(event.url);
  // An opaque path, as in a "data:" URL, has no segments to take a name from. The empty result
  // later becomes kFallbackName in sanitize_file_name.
  if (!u || u->opaque_path) return {};
  // "/a/my%20file.pdf" gives "my file.pdf". Without a slash, rfind returns npos, and npos + 1
  // wraps to 0, so the whole path is used. Decoding comes after the cut, so an escaped slash can
  // reappear here; sanitize_file_name cuts at it again.
  return percent_decode(std::string_view(u->path).substr(u->path.rfind('/') + 1));
}

// All three keys are present in each payload, null where there is nothing to report. A name that
// is not valid UTF-8 stays null, while path is still given as lossy text.
OrderedJson finished_payload(const std::optional<path>& written, bool ok) {
  OrderedJson payload{{"ok", ok}, {"name", nullptr}, {"path", nullptr}};
  if (!written) return payload;
  payload["path"] = display(*written);
  if (auto name = final_component(*written); name && utf8::valid(*name)) payload["name"] = *name;
  return payload;
}

// Creates the file or replaces the content of an existing one. One write may take fewer bytes than
// asked, so the loop goes on from done until everything is written; empty input leaves an empty
// file.
Result<> write_file(const path& target, const framework::Bytes& bytes) {
  const char* name = c_path(target);
  if (!name) return fail(system_error_text(EINVAL));
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail(system_error_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

// The panel lives on the main thread; the awaiting task resumes on its own executor once it
// closes, without holding a worker while the user decides. A plain function, not a coroutine:
// g++ 12 mishandles lambda temporaries inside co_await expressions.
asio::awaitable<Result<std::optional<path>>> show_save_panel(App& app, framework::Dialogs* dialogs,
                                                                       framework::SaveDialogOptions options) {
  using Chosen = std::optional<path>;
  return app.on_main_reply<Chosen>(
      [dialogs, options = std::move(options)](const framework::MainReply<Chosen>& reply) {
        // The callback holds its own copy of reply, so it does not depend on the reference
        // parameter while the user decides.
        dialogs->save_file(options, [reply](Chosen chosen) { reply(std::move(chosen)); });
      });
}

}  // namespace

// --- names ------------------------------------------------------------------------------------

std::string sanitize_file_name(std::string_view name) {
  // Both separators count on every system: "a/b\c.txt" becomes "c.txt".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);

  std::u32string chars;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = utf8::next(name, i);
    // The replacement is one character for one, and next moves i past the sequence it read.
    chars.push_back(is_replaced(c) ? U'_' : c);
  }

  // The steps run in order on a shrinking range: outer white space, leading dots, then trailing
  // dots and spaces mixed. "  ..report. . " ends up as "report". A name made of dots alone leaves
  // first equal to last and takes the fallback below.
  std::size_t first = 0, last = chars.size();
  while (first < last && utf8::is_white_space(chars[first])) ++first;
  while (last > first && utf8::is_white_space(chars[last - 1])) --last;
  while (first < last && chars[first] == U'.') ++first;
  while (last > first && (chars[last - 1] == U'.' || chars[last - 1] == U' ')) --last;
  last = std::min(last, first + kMaxNameChars);

  // Also cut by bytes: Linux takes at most 255 bytes a name, and a taken name may still grow
  // by " (999)" or a UUID.
  std::string out;
  // Characters are added whole, so the byte limit never splits a UTF-8 sequence. Plain ASCII
  // reaches the 180-character limit first; three-byte characters stop at 66, which is 198 bytes,
  // because one more would make 201.
  for (std::size_t i = first; i < last; ++i) {
    std::string one;
    utf8::append(one, chars[i]);
    if (out.size() + one.size() > kMaxNameBytes) break;
    out += one;
  }
  if (out.empty()) return kFallbackName;
  // The test looks at the part before the first dot, since an extension does not free a device
  // name: "nul.tar.gz" becomes "_nul.tar.gz".
  if (is_device_name(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
  return out;
}

std::optional<path> download_dir(App&) { return xdg::download_dir(); }

std::optional<path> made_download_dir(App& app) {
  auto dir = download_dir(app);
  // A fresh account may not have the folder yet; without it every download would fail and the
  // save panel would start somewhere else.
  std::error_code ignored;
  // The folder is returned even when it could not be made.
  if (dir) std::filesystem::create_directories(*dir, ignored);
  return dir;
}

path free_destination(const path& dir, std::string_view safe_name) {
  // lstat, so that a link pointing nowhere is not taken as free and written through.
  auto is_free = [](const path& p) {
    struct stat st;
    const char* name = c_path(p);
    return !name || ::lstat(name, &st) != 0;
  };
  path candidate = dir / safe_name;
  if (is_free(candidate)) return candidate;

  std::string_view stem = safe_name, ext;
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A dot in first
  // place starts no extension, so such a name is all stem.
  if (auto dot = safe_name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = safe_name.substr(0, dot);
    ext = safe_name.substr(dot);
  }
  auto numbered = [&](std::string_view n) {
    std::string name;
    // The 3 covers the space and the two parentheses.
    name.reserve(stem.size() + n.size() + ext.size() + 3);
    name.append(stem).append(" (").append(n).append(")").append(ext);
    return dir / name;
  };
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    candidate = numbered(std::to_string(n));
    if (is_free(candidate)) return candidate;
  }
  return numbered(uuid::v4());
}

// --- the quarantine mark ------------------------------------------------------------------------

std::string quarantine_value(std::chrono::system_clock::time_point now) {
  // A clock set before the epoch counts as 0, so no minus sign gets into the hex field. 255
  // seconds gives "0081;ff;" and then the brand.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  char hex[32];
  // to_chars writes no terminating zero, so the end pointer it returns bounds the text. A 64-bit
  // count needs at most 16 hex digits.
  auto end = std::to_chars(hex, hex + sizeof hex, seconds < 0 ? 0 : seconds, 16).ptr;
  return "0081;" + std::string(hex, end) + ";" + menu::kBrand + ";";
}

void mark_downloaded(const path& p, std::chrono::system_clock::time_point now) {
  const std::string value = quarantine_value(now);
  const char* name = c_path(p);
  // This stays the reported error when the path holds a zero byte and setxattr is not called. With
  // flags 0, setxattr creates the attribute or replaces it.
  int error = EINVAL;
  if (name && ::setxattr(name, kQuarantineAttribute, value.data(), value.size(), 0) == 0) return;
  if (name) error = errno;
  base::diag("[downloads]", "could not mark " + display(p) + " as downloaded: " + system_error_text(error));
}

// --- downloads ----------------------------------------------------------------------------------

bool on_download(App& app, framework::DownloadEvent& event) {
  if (event.kind == framework::DownloadEvent::Kind::Finished) {
    // The mark is set before the event goes out, so the page hears of the file after the attempt
    // to mark it. A failed download is reported but not marked.
    if (event.path && event.success) mark_downloaded(*event.path, app.clock().wall_now());
    app.emit(kDownloadEvent, finished_payload(event.path, event.success));
    return true;
  }
  auto dir = made_download_dir(app);
  if (!dir) return false;
  path destination = free_destination(*dir, sanitize_file_name(raw_name(event)));
  // Recorded before the move below empties destination. This happens at the start of the download,
  // so reveal_file accepts the path from then on.
  if (auto saved = app.state<SavedFiles>()) (*saved)->remember(destination);
  event.destination = std::move(destination);
  return true;
}

// --- saving -------------------------------------------------------------------------------------

asio::awaitable<Result<std::optional<path>>> save_with_dialog(App& app, std::string name,
                                                              std::optional<std::string> window) {
  MORVA_CO_TRY(const auto plugin, app.state<framework::DialogPlugin>());
  framework::Dialogs* dialogs = plugin->dialogs;
  if (!dialogs) co_return fail("save panels are not available");
  // The name is only a suggestion; the user may pick any other name or folder in the panel.
  framework::SaveDialogOptions options{std::move(name), made_download_dir(app), std::string(kSavePanelTitle),
                                       std::move(window)};

  co_return co_await show_save_panel(app, dialogs, std::move(options));
}

asio::awaitable<Result<std::optional<std::string>>> save_file(App& app,
                                                                         framework::InvokeRequest call) {
  // The pointer leads into call, which this coroutine owns, so it stays valid across the wait for
  // the panel until the bytes are moved into the job.
  auto* body = std::get_if<framework::Bytes>(&call.payload);
  if (!body) co_return fail("expected the file bytes as the request body");
  std::string name = kFallbackName;
  if (auto header = framework::args::raw_header(call, kFileNameHeader))
    name = sanitize_file_name(percent_decode(*header));

  std::optional<std::string> window;
  // An empty label means no window, which leaves the panel without a parent.
  if (!call.window.empty()) window = call.window;
  MORVA_CO_TRY(auto chosen, co_await save_with_dialog(app, std::move(name), std::move(window)));
  if (!chosen) co_return std::nullopt;
  path target = std::move(*chosen);

  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto job = [&app, target, bytes = std::move(*body)] {
    // Runs on a blocking thread so that disk work does not hold up the executor. The mark comes
    // second because the attribute needs an existing file.
    auto done = write_file(target, bytes);
    if (done) mark_downloaded(target, app.clock().wall_now());
    return done;
  };
  Result<> written;
  try {
    written = co_await app.runtime().spawn_blocking(std::move(job));
  } catch (...) {
    // An exception from the task becomes an ordinary failure, so the caller has one kind of error
    // to handle.
    written = fail("background task failed");
  }
  if (!written) co_return fail("could not save the file: " + written.error().text);
  // Reached only after a complete write, so a failed or cancelled save adds nothing to the set.
  if (auto saved = app.state<SavedFiles>()) (*saved)->remember(target);
  co_return display(target);
}

Result<> reveal_file(App& app, const path& p) {
  auto saved = app.state<SavedFiles>();
  // The path comes from the page, so it must match a recorded one. A missing SavedFiles state
  // refuses everything.
  if (!saved || !(*saved)->contains(p)) return fail(std::string("not a file ") + menu::kBrand + " saved");
  const auto plugin = MORVA_TRY(app.state<framework::OpenerPlugin>());
  if (!plugin->opener) return fail("the file manager is not available");
  return plugin->opener->reveal_item(p);
}

// --- commands -----------------------------------------------------------------------------------

asio::awaitable<void> save_file_command(App& app, framework::InvokeRequest call,
                                        framework::Responder responder) {
  auto saved = co_await save_file(app, std::move(call));
  if (!saved) co_return responder.reject(saved.error());
  // A cancelled panel resolves with null; rejection is kept for real failures.
  responder.resolve(*saved ? Json(**saved) : Json(nullptr));
}

void reveal_file_command(App& app, const framework::InvokeRequest& call, const framework::Responder& responder) {
  auto p = args::required<std::string>(call, "path");
  if (!p) return responder.reject(p.error());
  commands::reply(responder, reveal_file(app, *p));
}

}  // namespace morva::downloads
