#pragma once
// Files that must survive a crash, and small file helpers.

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

namespace morva::fs {

// Writes `bytes` to a temporary file beside `path` (created with `mode`), syncs it and renames
// it over `path`, then syncs the folder. The temporary file has a fresh name unless `temp` names
// one (a format may fix it; the caller keeps two writers apart then). The error is a display
// text naming what failed.
Result<> write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode = 0600,
                                              const std::filesystem::path* temp = nullptr);
Result<> write_atomic(const std::filesystem::path& path, std::string_view text,
                                              mode_t mode = 0600, const std::filesystem::path* temp = nullptr);

// A failed step of an atomic write: the display text and the errno of the call that failed.
struct WriteFailure {
  std::string text;
  int error = 0;
};
// A temporary name the caller drew. It is created exclusively (O_EXCL, `mode` at creation), so
// a name that is already taken fails (EEXIST) and nothing there is ever overwritten or removed.
struct ExclusiveTemp {
  std::filesystem::path path;
};
// As above, through the caller's temporary name.
std::expected<void, WriteFailure> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode, const ExclusiveTemp& temp);

// Whether `name` is a temporary file that write_atomic made for the file named `target`
// ("<target>.tmp-<digits>").
bool is_temp_for(std::string_view name, std::string_view target);
// Removes the files in `dir` whose names `ours` accepts: what killed writers left. Temporary
// files this process is writing right now are spared, so a writer may sweep while another
// writes. Only the product's own names may be accepted; failures are ignored.
void remove_leftovers(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& ours);
// The leftovers of write_atomic for `target`. write_atomic sweeps them itself before it writes;
// owners call this at start-up for files that may not be written again soon.
void remove_temporaries_of(const std::filesystem::path& target);

// A read of outside bytes refused or failed: the display text, and the errno when a call
// failed (0 when the file was refused for what it is).
struct ReadFailure {
  enum class Kind { Missing, NotRegular, TooLarge, Io };
  Kind kind;
  std::string text;
  int error = 0;
};
// The regular file at `path`, at most `limit` bytes of it: a link is not followed, a FIFO or a
// device is refused without blocking on it, and no more than `limit` + 1 bytes are ever read.
// A folder fails as the system says (EISDIR).
std::expected<std::vector<std::uint8_t>, ReadFailure> read_regular(const std::filesystem::path& path,
                                                                   std::uintmax_t limit);

// Makes the folder's entries (names created, renamed or removed in it) durable.
Result<> sync_folder(const std::filesystem::path& folder);
// fsync of an open file or folder; `name` is for the message.
Result<> sync_fd(int fd, const std::filesystem::path& name);

// Removes `path` and everything below it, working from open folders so depth does not matter
// and no link is ever followed (a link is removed, not what it names). A missing `path` counts
// as removed. Stops at the first failure and names it; what stays is cleaned up later.
Result<> remove_tree(const std::filesystem::path& path);

// Reads a whole file; nothing when it cannot be read or is larger than `limit` bytes.
Result<std::string> read_file(const std::filesystem::path& path,
                                                  std::uintmax_t limit = 64u << 20);

// Reads the regular file at `relative` under `dir` without ever leaving `dir`: ".." and
// absolute paths are refused, and a symbolic link may only lead to somewhere inside `dir`
// (where the kernel cannot check that, no link is followed at all). Files larger than `limit`
// are refused.
Result<std::vector<std::uint8_t>> read_beneath(const std::filesystem::path& dir,
                                                                   std::string_view relative,
                                                                   std::uintmax_t limit);

}  // namespace morva::fs
