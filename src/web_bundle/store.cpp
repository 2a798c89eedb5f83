#include "web_bundle/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/json_read.h"
#include "base/log.h"

namespace morva::web_bundle {

// Found by `strings` in the executable; never read by the program.
extern const char BAKED_MARK[] = "morva-baked-web-version=2026.12.11-8;";

namespace {

using ascii::trim;

std::optional<std::uint32_t> field(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::string errno_text() { return std::strerror(errno); }

// Small store files only: anything larger is not one of ours.
std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, dash);
  Version v{};
  for (int i = 0; i < 3; ++i) {
    const auto dot = date.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto f = field(date.substr(0, dot));
    if (!f) return std::nullopt;
    v[i] = *f;
    if (!last) date.remove_prefix(dot + 1);
  }
  auto build = field(text.substr(dash + 1));
  if (!build) return std::nullopt;
  v[3] = *build;
  return v;
}

bool newer(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va) return false;
  return !vb || *va > *vb;
}

Result<> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return fs::write_atomic(path, bytes, 0600, &tmp);
}

// --- state.json ------------------------------------------------------------------------------

std::string State::to_json() const {
  auto text = [](const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); };
  OrderedJson j = OrderedJson::object();
  j["last_check"] = text(last_check);
  j["last_error"] = text(last_error);
  j["shell_update_needed"] = shell_update_needed;
  j["failed_version"] = text(failed_version);
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

State State::from_json(std::string_view text) {
  auto doc = json_read::parse(text, {.max_depth = 8, .refuse_duplicate_keys = true});
  if (!doc) return {};
  State out;
  // A text key holds a string or null.
  auto read_text = [](const Json& v, std::optional<std::string>& slot) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    slot = v.get<std::string>();
    return true;
  };
  if (doc->is_array()) {
    if (doc->size() != 4 || !(*doc)[2].is_boolean()) return {};
    if (!read_text((*doc)[0], out.last_check) || !read_text((*doc)[1], out.last_error) ||
        !read_text((*doc)[3], out.failed_version))
      return {};
    out.shell_update_needed = (*doc)[2].get<bool>();
    return out;
  }
  if (!doc->is_object()) return {};
  auto needed = doc->find("shell_update_needed");
  if (needed == doc->end() || !needed->is_boolean()) return {};
  out.shell_update_needed = needed->get<bool>();
  for (auto [key, slot] : {std::pair{"last_check", &out.last_check}, std::pair{"last_error", &out.last_error},
                           std::pair{"failed_version", &out.failed_version}}) {
    if (auto it = doc->find(key); it != doc->end() && !read_text(*it, *slot)) return {};
  }
  return out;
}

OrderedJson Status::to_json() const {
  auto text = [](const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); };
  OrderedJson j = OrderedJson::object();
  j["installed"] = text(installed);
  j["pending"] = text(pending);
  j["last_check"] = text(last_check);
  j["last_error"] = text(last_error);
  j["shell_update_needed"] = shell_update_needed;
  return j;
}

Config Config::from_json_with(const OrderedJson* value, bool use_env, std::string_view builtin_base) {
  Config config{std::string(builtin_base), "stable"};
  const char* env = use_env ? std::getenv("MORVA_UPDATE_BASE") : nullptr;
  if (env && *env) {
    config.base = env;
  } else if (value && value->is_object()) {
    if (auto it = value->find("base"); it != value->end() && it->is_string()) config.base = it->get<std::string>();
  }
  if (value && value->is_object())
    if (auto it = value->find("channel"); it != value->end() && it->is_string()) config.channel = it->get<std::string>();
  return config;
}

// --- store -----------------------------------------------------------------------------------

Store::Store(std::filesystem::path root, std::string baked, std::uint64_t max_total, std::uint64_t max_file)
    : root_(std::move(root)), baked_(std::move(baked)), max_total_(max_total), max_file_(max_file) {}

std::optional<std::string> Store::pointer(std::string_view name) const {
  auto text = read_small(root_ / name);
  if (!text) return std::nullopt;
  const auto version = trim(*text);
  if (!parse_version(version)) return std::nullopt;
  return std::string(version);  // a version is ASCII, so it is also valid UTF-8
}

Result<> Store::set_pointer(std::string_view name,
                                                    const std::optional<std::string>& version) const {
  if (!version) {
    if (::unlink((root_ / name).c_str()) != 0) {
      if (errno == ENOENT) return {};
      return fail(errno_text());
    }
    // A change that spans several files relies on this removal being durable before the next.
    return fs::sync_folder(root_);
  }
  create_private_dirs(root_);
  return write_atomic(root_ / name, *version);
}

void Store::clear(std::string_view name) const { (void)set_pointer(name, std::nullopt); }

bool Store::has_index(const std::string& version) const { return is_regular(root_ / version / "index.html"); }

std::optional<std::string> Store::current() const {
  auto v = pointer("current");
  if (!v || !has_index(*v)) return std::nullopt;
  return v;
}

bool Store::newer_than_baked(std::string_view version) const { return newer(version, baked_); }

std::optional<std::filesystem::path> Store::active_dir() const {
  auto v = current();
  if (!v || !newer_than_baked(*v)) return std::nullopt;
  return root_ / *v;
}

std::optional<std::string> Store::newest_known() const {
  std::optional<std::string> best;
  std::optional<Version> best_version;
  auto consider = [&](std::optional<std::string> candidate) {
    if (!candidate) return;
    auto v = parse_version(*candidate);
    if (!v) return;
    // Later candidates win ties.
    if (!best_version || *v >= *best_version) {
      best = std::move(candidate);
      best_version = v;
    }
  };
  if (auto baked = parse_version(baked_); baked && *baked != Version{}) consider(baked_);
  consider(current());
  consider(pointer("pending"));
  return best;
}

std::uint32_t Store::strikes() const {
  auto text = read_small(root_ / "strikes");
  if (!text) return 0;
  auto digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return n;
}

State Store::state() const {
  {
    std::lock_guard lock(unsaved_mutex_);
    if (unsaved_) return *unsaved_;
  }
  auto text = read_small(root_ / "state.json");
  return text ? State::from_json(*text) : State{};
}

void Store::save_state(const State& s) {
  create_private_dirs(root_);
  auto written = write_atomic(root_ / "state.json", s.to_json());
  std::lock_guard lock(unsaved_mutex_);
  // What could not be written is still what the page reads while this process runs.
  if (written) {
    unsaved_.reset();
  } else {
    unsaved_ = s;
  }
}

Status Store::status() const {
  State s = state();
  Status out;
  if (auto v = current(); v && newer_than_baked(*v)) out.installed = std::move(v);
  out.pending = pointer("pending");
  out.last_check = std::move(s.last_check);
  out.last_error = std::move(s.last_error);
  out.shell_update_needed = s.shell_update_needed;
  return out;
}

// --- lifecycle -------------------------------------------------------------------------------

// What a killed process may leave in the root: the temporary files of the store's own writes.
constexpr std::array kTemporaries = {"current.tmp", "previous.tmp", "pending.tmp", "probation.tmp", "strikes.tmp",
                                     "state.tmp"};

void Store::remove_leftovers() {
  for (const char* name : kTemporaries) ::unlink((root_ / name).c_str());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (name.ends_with(".partial") && it->is_directory(type_ec) && !it->is_symlink(type_ec)) remove_folder(it->path());
  }
  remove_folder(root_ / "staging");
}

void Store::remove_folder(const std::filesystem::path& path) const {
  if (auto removed = fs::remove_tree(path); !removed) base::diag("[web-bundle]", removed.error().text);
}

std::optional<std::string> Store::startup() {
  std::lock_guard lock(changes_);
  // Nothing is staging yet: a partial folder or "staging" is what a killed process left.
  remove_leftovers();
  bool changed = false;
  for (const char* name : {"pending", "current", "previous", "probation"}) {
    if (auto v = pointer(name); v && !newer_than_baked(*v)) {
      clear(name);
      changed = true;
    }
  }
  if (!current()) {
    clear("probation");
    clear("strikes");
  }
  if (changed) gc_locked();
  if (pointer("probation") && strikes() > 1) (void)rollback_locked("the bundle ran its boot window unconfirmed twice");

  auto pending = pointer("pending");
  if (!pending) return pointer("probation");
  if (!has_index(*pending)) {
    clear("pending");
    return pointer("probation");
  }
  return promote(*pending);
}

// Each step is durable before the next, and the first that fails ends the promotion with the
// earlier files in place ("pending" stays, so the next start carries on). At every instant
// "previous", or "current" while nothing is on probation, names the last confirmed version.
std::optional<std::string> Store::promote(const std::string& pending) {
  const auto current_pointer = pointer("current");
  const auto probation = pointer("probation");
  // Current is unconfirmed when it is on probation, or when it is this very version and a
  // promotion stopped after writing "current": either way "previous" is the way back.
  const bool unconfirmed = probation && (*probation == current_pointer || pending == current_pointer);
  auto fail = [&](std::string_view step, const std::string& error) -> std::optional<std::string> {
    base::diag("[web-bundle]", "promoting " + pending + " stopped at " + std::string(step) + ": " + error);
    return std::nullopt;
  };
  if (unconfirmed) {
    // The last confirmed version is already "previous"; the unconfirmed one is just replaced.
    // "current" goes first so that a stop in between is recognised as this case again.
    if (auto r = set_pointer("strikes", std::nullopt); !r) return fail("strikes", r.error().text);
    if (auto r = set_pointer("current", pending); !r) return fail("current", r.error().text);
    if (auto r = set_pointer("probation", pending); !r) return fail("probation", r.error().text);
  } else {
    // Current is confirmed (an earlier promotion that stopped before "current" left it so):
    // it becomes the way back before anything names the new version.
    if (auto r = set_pointer("previous", current()); !r) return fail("previous", r.error().text);
    if (auto r = set_pointer("strikes", std::nullopt); !r) return fail("strikes", r.error().text);
    if (auto r = set_pointer("probation", pending); !r) return fail("probation", r.error().text);
    if (auto r = set_pointer("current", pending); !r) return fail("current", r.error().text);
  }
  clear("pending");
  gc_locked();
  return pending;
}

std::optional<std::string> Store::window_elapsed() {
  std::lock_guard lock(changes_);
  if (!pointer("probation")) return std::nullopt;
  const std::uint32_t n = strikes() + 1;
  create_private_dirs(root_);
  (void)write_atomic(root_ / "strikes", std::to_string(n));
  if (n >= 2) return rollback_locked("the new bundle did not confirm it booted");
  return std::nullopt;
}

std::optional<std::string> Store::rollback(std::string_view reason) {
  std::lock_guard lock(changes_);
  return rollback_locked(reason);
}

// The way back is written first; the pointers that led to it are cleared only after it is
// durable, the probation before "previous" (so a stop in between repeats the same rollback),
// and the bad version's folder goes last. The first failure ends the rollback there.
std::optional<std::string> Store::rollback_locked(std::string_view reason) {
  const auto probation = pointer("probation");
  const auto current_pointer = current();
  auto bad = probation ? probation : pointer("current");
  // A "current" that is complete and is neither the version on probation nor one being promoted
  // is already the way back: an earlier rollback or promotion stopped after switching it.
  std::optional<std::string> back;
  if (probation && current_pointer && *current_pointer != *probation && current_pointer != pointer("pending")) {
    back = current_pointer;
  } else {
    back = pointer("previous");
    if (back && !has_index(*back)) back.reset();  // gone: the embedded front end
  }
  if (auto r = set_pointer("current", back); !r) {
    base::diag("[web-bundle]", "rolling back " + bad.value_or("?") + " failed: " + r.error().text);
    return std::nullopt;
  }

  State s = state();
  s.last_error = "rolled back " + bad.value_or("?") + ": " + std::string(reason);
  s.failed_version = bad;
  save_state(s);

  for (const char* name : {"probation", "strikes", "previous"}) {
    if (auto r = set_pointer(name, std::nullopt); !r) {
      base::diag("[web-bundle]", "rolling back " + bad.value_or("?") + ": cannot clear " + name + ": " + r.error().text);
      return bad;
    }
  }
  if (bad && !named_by_pointer(*bad)) remove_folder(root_ / *bad);
  gc_locked();
  return bad;
}

bool Store::named_by_pointer(const std::string& version) const {
  for (const char* name : {"current", "previous", "pending", "probation"})
    if (pointer(name) == version) return true;
  return false;
}

void Store::gc() {
  std::lock_guard lock(changes_);
  gc_locked();
}

void Store::gc_locked() {
  std::vector<std::string> kept;
  // "probation" names the same folder as "current" unless a change stopped half-way; its folder
  // stays either way.
  for (auto v : {current(), pointer("previous"), pointer("pending"), pointer("probation")})
    if (v) kept.push_back(std::move(*v));
  // A staging in progress owns its partial folder and the staging folder.
  const bool staging = staging_ > 0;

  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool partial = name.ends_with(".partial");
    if (!partial && !parse_version(name)) continue;
    if (partial && staging) continue;
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    remove_folder(it->path());
  }
  if (!staging) remove_folder(root_ / "staging");
}

bool Store::mark_booted() {
  std::lock_guard lock(changes_);
  clear("strikes");
  if (!pointer("probation")) return false;
  return set_pointer("probation", std::nullopt).has_value();
}

}  // namespace morva::web_bundle
