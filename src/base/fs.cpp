/*
 * Writes, reads and removes files through raw descriptors, with crashes, links and concurrent
 * changes in mind. The write_atomic forms end in write_through, which fills a temporary file,
 * syncs it, renames it over the target and syncs the folder. Meanwhile a Writing object keeps the
 * temporary's name in a registry shared by the whole process, which remove_leftovers consults
 * before it deletes. Failure texts are mostly built from errno, so they are made before cleanup
 * calls can change it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

namespace morva::fs {

namespace {
// Owns one descriptor; -1 means none. Declaring the move operations rules out copies, so two
// objects never close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The swap hands the old descriptor to `o`, which closes it when it is destroyed. After `dir =
    // std::move(below)`, the parent folder is closed as `below` goes out of scope.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads errno at the time of the call, so it belongs right after the failed call. Code that finds
// a problem by itself sets errno first, as remove_tree does with EINVAL.
std::string sys_error(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}
}  // namespace

namespace {

// The temporary files this process is writing now, which no sweep may remove.
struct InFlight {
  std::mutex mu;
  // A multiset, because two writers may be given the same temporary name: each holds one entry,
  // and the name stays protected until the last one finishes.
  std::multiset<std::string> paths;
};
InFlight& in_flight() {
  static InFlight registry;
  return registry;
}

class Writing {
 public:
  // The match with a sweep is textual: remove_leftovers looks up dir / name, so "data" and
  // "x.tmp-7" give "data/x.tmp-7", the spelling registered here.
  explicit Writing(const std::filesystem::path& tmp) : tmp_(tmp.string()) {
    std::lock_guard lock(in_flight().mu);
    in_flight().paths.insert(tmp_);
  }
  ~Writing() {
    std::lock_guard lock(in_flight().mu);
    // Erasing by iterator takes out one entry. Erasing by value would drop every equal entry,
    // including that of another writer still at work.
    in_flight().paths.erase(in_flight().paths.find(tmp_));
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  std::string tmp_;
};

// Writes through `tmp`, opened with `create_flags` besides O_WRONLY | O_CREAT.
std::expected<void, WriteFailure> write_through(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                mode_t mode, const std::filesystem::path& tmp, int create_flags) {
  // Keeps the number before the text is built, since building it may change errno.
  auto failure = [](std::string_view what, const std::filesystem::path& p) {
    const int error = errno;
    return WriteFailure{sys_error(what, p), error};
  };
  // Lives until write_through returns, so the name is registered from before the file exists until
  // after it is renamed or unlinked.
  const Writing writing(tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create_flags, mode);
  // Nothing is unlinked here: with O_EXCL the name may be taken by a file that is not ours.
  if (fd < 0) return std::unexpected(failure("cannot create", tmp));
  auto fail = [&](std::string_view what) {
    // Captured before close and unlink, either of which may overwrite errno.
    WriteFailure f = failure(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(f));
  };
  // The mode asked for, not what the umask leaves of it; before a byte is written.
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    // write may take less than it was offered: of 10,000 bytes it may accept 4,096, and the next
    // round offers the remaining 5,904.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a power loss could leave the final name pointing at
  // content that never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot sync");
  // Linux releases the descriptor even when close reports an error, so this path does not use
  // `fail`: a second close could hit a descriptor another thread has just been given.
  if (::close(fd) != 0) {
    WriteFailure f = failure("cannot close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(f));
  }
  // The rename replaces the target in one step, so a reader opens either the old content or the
  // new. If it fails, the target is as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    WriteFailure f = failure("cannot rename onto", path);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(f));
  }
  // Make the rename itself durable. The new content is in place either way, but an answer of
  // success must mean it survives a power loss.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (auto synced = sync_folder(folder); !synced) return std::unexpected(WriteFailure{synced.error().text, errno});
  return {};
}

}  // namespace

Result<> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(sys_error("cannot open the folder", folder));
  return sync_fd(dir.get(), folder);
}

Result<> sync_fd(int fd, const std::filesystem::path& name) {
  // Folders on file systems that cannot sync them (EINVAL) are taken as they are.
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(sys_error("cannot sync", name));
  return {};
}

Result<> write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode,
                                              const std::filesystem::path* temp) {
  std::filesystem::path tmp;
  if (temp) {
    tmp = *temp;
  } else {
    // Runs only for generated names; a caller that passes `temp` gets no sweep.
    remove_temporaries_of(path);
    std::random_device rd;
    tmp = path;
    tmp += ".tmp-" + std::to_string(rd());
  }
  // A name fixed by the caller may still hold what a killed writer left, so it is truncated and
  // reused, though a link there is an error. A generated name must be new.
  auto written = write_through(path, bytes, mode, tmp, temp ? O_TRUNC | O_NOFOLLOW : O_EXCL);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

std::expected<void, WriteFailure> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode, const ExclusiveTemp& temp) {
  return write_through(path, bytes, mode, temp.path, O_EXCL);
}

Result<> write_atomic(const std::filesystem::path& path, std::string_view text,
                                              mode_t mode, const std::filesystem::path* temp) {
  return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode, temp);
}

// For the target "a.json", "a.json.tmp-42" matches, while "a.json.tmp-" and "a.json.tmp-4x" do
// not. An empty target matches nothing, or else ".tmp-5" would count as its temporary.
bool is_temp_for(std::string_view name, std::string_view target) {
  constexpr std::string_view kMark = ".tmp-";
  if (target.empty() || !name.starts_with(target) || !name.substr(target.size()).starts_with(kMark)) return false;
  const std::string_view digits = name.substr(target.size() + kMark.size());
  return !digits.empty() && digits.size() <= 20 &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

void remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours) {
  Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  DIR* listing = ::fdopendir(::dup(folder.get()));
  if (!listing) return;
  // Names are gathered first and removed after the listing is closed, so the folder does not
  // change under readdir because of us, and `ours` runs without the lock held.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing))
    if (ours(entry->d_name)) found.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const auto& name : found) {
    // Checked and removed under the lock: a writer registers its name before creating the file.
    std::lock_guard lock(in_flight().mu);
    if (in_flight().paths.contains((dir / name).string())) continue;
    struct stat st {};
    // A link or folder whose name happens to match is left alone; only regular files are deleted.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(folder.get(), name.c_str(), 0);
  }
}

void remove_temporaries_of(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  remove_leftovers(target.parent_path(), [&](std::string_view entry) { return is_temp_for(entry, name); });
}

std::expected<std::vector<std::uint8_t>, ReadFailure> read_regular(const std::filesystem::path& path,
                                                                   std::uintmax_t limit) {
  // ENOENT gets a kind of its own, so a caller can tell an absent file from a failed read.
  auto failed = [&](std::string_view what) {
    const int error = errno;
    return std::unexpected(ReadFailure{error == ENOENT ? ReadFailure::Kind::Missing : ReadFailure::Kind::Io,
                                       sys_error(what, path), error});
  };
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    // O_NOFOLLOW reports a link at the end of the path as ELOOP. The file is refused for what it
    // is, so `error` stays 0.
    if (errno == ELOOP)
      return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, "not a regular file: " + path.string()});
    return failed("cannot open");
  }
  struct stat st {};
  // Type and size come from the open descriptor, so they describe the very file that is read, even
  // if the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed("cannot inspect");
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return failed("cannot read");
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, "not a regular file: " + path.string()});
  auto too_large = [&] {
    return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge,
                                       "larger than " + std::to_string(limit) + " bytes: " + path.string()});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
  // One byte past the limit shows a file that grew while it was read.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    // With a limit of 10 and a 10-byte file the buffer holds 11: ten bytes arrive, the next read
    // returns 0, and the file passes. An eleventh byte fills the buffer and the file is refused.
    if (done == out.size()) {
      if (out.size() > limit) return too_large();
      // A file that reports size 0 but has content starts with a 1-byte buffer, which grows to
      // 4,098 bytes, or to limit + 1 if that is less.
      out.resize(std::min<std::uintmax_t>(limit + 1, out.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > limit) return too_large();
  out.resize(done);
  return out;
}

namespace {

// Empties the folder open as `top` (named `top_name` for messages). Only two folders are open
// at any time: a deeper one is entered by name and left again through "..", which must be the
// folder it was entered from (else something moved it meanwhile and we stop).
Result<> empty_folder(Fd top, const std::filesystem::path& top_name) {
  struct Level {
    std::string name;  // of the folder below, as its parent lists it
    dev_t dev;         // of the parent
    ino_t ino;
  };
  // One entry for each folder entered below the top, so an empty trail means `dir` is the top
  // itself. The device and inode pair identifies the parent to return to.
  std::vector<Level> trail;
  Fd dir = std::move(top);
  // For messages: the top, and the last folder entered.
  auto where = [&](std::string_view name) {
    std::filesystem::path p = top_name;
    // Inside a/b/c below "t", a file f is reported as "t/.../c/f", which keeps the message short
    // at great depth.
    if (trail.size() > 1) p /= "...";
    if (!trail.empty()) p /= trail.back().name;
    return p / name;
  };
  for (;;) {
    // Remove what can go; enter the first folder found.
    const int listing = ::dup(dir.get());
    // fdopendir takes over the descriptor it is given and closedir closes it; working on a
    // duplicate keeps `dir` open for the calls that follow. If fdopendir fails, the duplicate is
    // still ours to close.
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      std::string error = sys_error("cannot list", where(""));
      if (listing >= 0) ::close(listing);
      return fail(std::move(error));
    }
    ::rewinddir(d);  // the copy shares its offset with `dir`
    std::optional<std::string> subfolder;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Tried without asking for the type first: files and links go at once, while a folder is
      // refused with EISDIR, or EPERM as POSIX has it.
      if (::unlinkat(dir.get(), e->d_name, 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        std::string error = sys_error("cannot remove", where(name));
        ::closedir(d);
        return fail(std::move(error));
      }
      // A file that may not be deleted can also answer EPERM. It is taken for a folder here, and
      // the O_DIRECTORY open below then fails, so the removal still stops with an error.
      subfolder = std::string(name);
      break;
    }
    ::closedir(d);

    if (subfolder) {
      struct stat here {};
      if (::fstat(dir.get(), &here) != 0) return fail(sys_error("cannot inspect", where("")));
      // If the folder was swapped for a link since it was listed, O_NOFOLLOW makes this fail
      // instead of leading the removal elsewhere.
      Fd below(::openat(dir.get(), subfolder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return fail(sys_error("cannot open", where(*subfolder)));
      trail.push_back({std::move(*subfolder), here.st_dev, here.st_ino});
      dir = std::move(below);
      continue;
    }
    // The top is left standing, empty: remove_tree holds its parent open and removes it.
    if (trail.empty()) return {};
    // This folder is empty: go back up and remove it.
    Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) return fail(sys_error("cannot open the folder above", where("")));
    // Had the folder been moved, ".." would open its new parent, and the loop would go on deleting
    // there.
    if (st.st_dev != trail.back().dev || st.st_ino != trail.back().ino) {
      errno = ESTALE;
      return fail(sys_error("moved while being removed:", where("")));
    }
    dir = std::move(up);
    // Taken out before pop_back destroys the entry. Once the folder is removed, the loop lists the
    // parent again from the start and finds what is left.
    const std::string name = std::move(trail.back().name);
    trail.pop_back();
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0)
      return fail(sys_error("cannot remove", where(name)));
  }
}

}  // namespace

Result<> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string name = path.filename().string();
  // A path ending in a slash, such as "a/b/", has an empty file name and is refused too.
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return fail(sys_error("cannot remove", path));
  }
  Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return {};
    return fail(sys_error("cannot open", folder));
  }
  // A file or link is finished with this one call; EISDIR or EPERM sends a folder on to be
  // emptied.
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(sys_error("cannot remove", path));
  Fd top(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) {
    if (errno == ENOENT) return {};
    return fail(sys_error("cannot open", path));
  }
  if (auto emptied = empty_folder(std::move(top), path); !emptied) return emptied;
  // Goes through the same open parent as before; ENOENT means something else removed the folder
  // first, which is the result wanted.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(sys_error("cannot remove", path));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
  if (size > limit) return fail("file too large: " + path.string());
  // A stream need not set errno when it fails to open, so a value left from an earlier call would
  // give a false reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno ? sys_error("cannot open", path) : "cannot open " + path.string());
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken is an error here, not a short result.
  if (in.gcount() != static_cast<std::streamsize>(size)) return fail("cannot read " + path.string());
  return data;
}

namespace {

// Opens for reading without blocking on a FIFO; the caller checks the file type.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// One component at a time, following no link at all.
Fd open_each_component(int dir, std::string_view relative) {
  std::vector<std::string> parts;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    std::string part(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // "a//./b" is walked as "a", then "b".
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside, as in "a/../b".
    if (part == "..") return Fd();
    parts.push_back(std::move(part));
  }
  Fd current;
  int at = dir;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Folders on the way are opened with O_PATH, which needs no read permission on them; only the
    // last component is opened for reading.
    Fd next(::openat(at, parts[i].c_str(), (last ? kReadFlags : O_PATH | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW));
    if (!next) return Fd();
    current = std::move(next);
    // The next name is looked up from the folder just opened, not from a path, so renaming a
    // folder already passed cannot redirect the walk. `dir` is only borrowed and is not closed
    // here.
    at = current.get();
  }
  return current;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_beneath(const std::filesystem::path& dir,
                                                                   std::string_view relative,
                                                                   std::uintmax_t limit) {
  // A zero byte would end the name early for the system call, which would then open something
  // other than what was asked for.
  if (relative.empty() || relative.starts_with('/') || relative.find('\0') != std::string_view::npos)
    return fail("not a relative path");
  Fd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return fail(sys_error("cannot open", dir));

  const std::string name(relative);
  open_how how{};
  how.flags = kReadFlags;
  // The kernel checks each step, links included, and fails if one would leave `base`. Magic links,
  // as in /proc, are refused because they jump straight to their target.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  Fd fd(static_cast<int>(::syscall(SYS_openat2, base.get(), name.c_str(), &how, sizeof how)));
  // ENOSYS means the kernel lacks openat2, and a system call filter may answer EPERM. Other errors
  // stand as they are, so an attempt to leave `dir` is not tried again the other way.
  if (!fd && (errno == ENOSYS || errno == EPERM)) fd = open_each_component(base.get(), relative);
  if (!fd) return fail(sys_error("cannot open", dir / name));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("cannot inspect", dir / name));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + (dir / name).string());
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail("file too large: " + (dir / name).string());

  // Sized once from fstat: bytes added later are not read, so the result stays within `limit`.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("cannot read", dir / name));
    if (n == 0) break;  // it shrank while we read
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace morva::fs
