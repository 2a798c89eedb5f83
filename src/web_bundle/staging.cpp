// Unpacking a verified bundle archive into the store. The archive is hostile until proven
// otherwise: its entry names, its claimed sizes and its checksums are all checked against what
// is actually there, and nothing becomes visible before the whole archive has unpacked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "crypto/sha256.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {

namespace {

using Kind = UpdateError::Kind;

constexpr zip_int64_t kMaxEntries = 20000;
constexpr std::size_t kCopyBuffer = 32768;

UpdateError bad_zip(std::string detail) { return {Kind::BadZip, std::move(detail)}; }
UpdateError io_error(std::string detail) { return {Kind::Io, std::move(detail)}; }
UpdateError io_errno() { return io_error(std::strerror(errno)); }

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's name as components under the extraction folder: relative, no NUL or backslash,
// and ".." only where it stays inside. Nothing when the name is unsafe.
std::optional<std::vector<std::string>> enclosed(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Folders whose entries changed, synced before the bundle is published. Up to 32 are kept open
// and synced at the end; one put out to make room is synced then, and taken in again should it
// change later.
class FolderSync {
 public:
  ~FolderSync() {
    for (const auto& [key, fd] : open_) ::close(fd);
  }
  std::expected<void, UpdateError> changed(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return std::unexpected(io_errno());
    const std::pair key{st.st_dev, st.st_ino};
    if (std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == key; }) != open_.end())
      return {};
    if (open_.size() == kKept) {
      auto synced = sync(open_.front().second);
      open_.erase(open_.begin());
      if (!synced) return synced;
    }
    const int copy = ::dup(dir);
    if (copy < 0) return std::unexpected(io_errno());
    open_.emplace_back(key, copy);
    return {};
  }
  std::expected<void, UpdateError> sync_all() {
    while (!open_.empty()) {
      auto synced = sync(open_.front().second);
      open_.erase(open_.begin());
      if (!synced) return synced;
    }
    return {};
  }

 private:
  static constexpr std::size_t kKept = 32;
  static std::expected<void, UpdateError> sync(int fd) {
    auto synced = fs::sync_fd(fd, "a folder of the bundle");
    ::close(fd);
    if (!synced) return std::unexpected(io_error(synced.error().text));
    return {};
  }
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> open_;
};

// Opens (creating when missing) the folder `parts[0..count)` under `root`, one component at a
// time and never through a link.
int open_folder(int root, const std::vector<std::string>& parts, std::size_t count, FolderSync& sync) {
  int dir = ::dup(root);
  for (std::size_t i = 0; i < count && dir >= 0; ++i) {
    if (::mkdirat(dir, parts[i].c_str(), 0700) == 0) {
      if (!sync.changed(dir)) {
        ::close(dir);
        return -1;
      }
    } else if (errno != EEXIST) {
      ::close(dir);
      return -1;
    }
    const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  return dir;
}

// Unpacks every entry under the folder open as `root`.
std::expected<void, UpdateError> unpack(zip_t* archive, int root, std::uint64_t max_total, std::uint64_t max_file) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count > kMaxEntries) return std::unexpected(bad_zip("too many entries"));
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  FolderSync folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0)
      return std::unexpected(bad_zip(zip_strerror(archive)));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return std::unexpected(bad_zip(zip_text(ZIP_ER_ENCRNOTSUPP)));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return std::unexpected(bad_zip(zip_text(ZIP_ER_COMPNOTSUPP)));

    const std::string_view name = st.name ? st.name : "";
    auto parts = enclosed(name);
    const bool folder = name.ends_with('/');
    if (!parts || (!folder && parts->empty()))
      return std::unexpected(bad_zip("unsafe path `" + utf8::lossy(std::string(name)) + "`"));
    if (folder) {
      Fd dir(open_folder(root, *parts, parts->size(), folders));
      if (dir.fd < 0) return std::unexpected(io_errno());
      continue;
    }

    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0));
    if (!entry) return std::unexpected(bad_zip(zip_strerror(archive)));
    Fd parent(open_folder(root, *parts, parts->size() - 1, folders));
    if (parent.fd < 0) return std::unexpected(io_errno());
    // Links and special files in the archive come out as plain files, if at all.
    Fd out(::openat(parent.fd, parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::unexpected(io_errno());
    if (auto noted = folders.changed(parent.fd); !noted) return noted;

    const std::uint64_t limit = std::min(max_total - total, max_file);
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) {
        zip_error_t* error = zip_file_get_error(entry.get());
        if (zip_error_code_zip(error) == ZIP_ER_CRC) return std::unexpected(io_error("Invalid checksum"));
        return std::unexpected(io_error(zip_error_strerror(error)));
      }
      if (n == 0) break;
      // Counted from what actually inflates, whatever the header claims.
      if (written + static_cast<std::uint64_t>(n) > limit) return std::unexpected(bad_zip("unpacked size too large"));
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(io_errno());
        done += w;
      }
      written += static_cast<std::uint64_t>(n);
    }
    // Durable before the bundle is published under its name.
    if (auto synced = fs::sync_fd(out.fd, parts->back()); !synced) return std::unexpected(io_error(synced.error().text));
    total += written;
  }
  struct stat index {};
  if (::fstatat(root, "index.html", &index, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(index.st_mode))
    return std::unexpected(bad_zip("no index.html at the top level"));
  return folders.sync_all();
}

}  // namespace

std::expected<void, UpdateError> Store::stage(const Manifest& manifest, std::span<const std::uint8_t> zip) {
  if (!ascii::iequals(hex(sha256::digest(zip)), manifest.sha256))
    return std::unexpected(UpdateError{Kind::HashMismatch, {}});
  // The version names folders and files: it must be one.
  if (!parse_version(manifest.version)) return std::unexpected(UpdateError{Kind::BadManifest, "version"});
  const std::string& version = manifest.version;
  Staging in_progress(*this);

  const auto staging = root_ / "staging";
  const auto partial = root_ / (version + ".partial");
  auto staged = [&]() -> std::expected<void, UpdateError> {
    const auto staged_zip = staging / (version + ".zip");
    create_private_dirs(staging);
    if (auto written =
            write_atomic(staged_zip, std::string_view(reinterpret_cast<const char*>(zip.data()), zip.size()));
        !written)
      return std::unexpected(io_error(written.error().text));
    if (auto removed = fs::remove_tree(partial); !removed) return std::unexpected(io_error(removed.error().text));

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> archive(source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error)
                                                     : nullptr);
    if (!archive) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      if (source) zip_source_free(source);
      return std::unexpected(bad_zip(text));
    }
    zip_error_fini(&error);
    if (zip_get_num_entries(archive.get(), 0) > kMaxEntries) return std::unexpected(bad_zip("too many entries"));
    create_private_dirs(partial);
    {
      Fd root(::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (root.fd < 0) return std::unexpected(io_errno());
      if (auto unpacked = unpack(archive.get(), root.fd, max_total_, max_file_); !unpacked) return unpacked;
    }

    // Publishing is one change of the store: nothing else may rewrite pointers meanwhile.
    std::lock_guard lock(changes_);
    const auto published = root_ / version;
    if (auto removed = fs::remove_tree(published); !removed) return std::unexpected(io_error(removed.error().text));
    if (::rename(partial.c_str(), published.c_str()) != 0) return std::unexpected(io_errno());
    // The folder's new name is durable before a pointer names it.
    auto pointed = fs::sync_folder(root_);
    if (pointed) pointed = set_pointer("pending", version);
    if (!pointed) {
      remove_folder(published);  // no pointer names it
      return std::unexpected(io_error(pointed.error().text));
    }
    return {};
  }();
  // Success or not, neither the archive's copy nor a partial folder is needed any more.
  remove_folder(partial);
  remove_folder(staging);
  return staged;
}

}  // namespace morva::web_bundle
