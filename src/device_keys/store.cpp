/*
 * Reads, replaces and removes named values as files in one directory. get, put and remove validate
 * the name before it becomes part of a path. put writes through a randomly named temporary file,
 * and is_temp recognises that name format again so that leftovers can be swept. A FileStore holds
 * only the directory path, so copies of it work on the same values.
 */
#include "device_keys/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "crypto/random.h"

namespace morva::device_keys {

namespace {

DkError invalid_name(std::string message) { return {"InvalidName", std::move(message), std::nullopt}; }

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Creates `dir` and its missing parents, each new one 0700 from the start.
DkResult<> make_dirs(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) {
    struct stat st{};
    // stat follows links, so a link to a directory is accepted as the directory.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(DkError::io(ENOTDIR));
  }
  // Only a missing parent is worth a retry. An empty parent path, or a root that is its own
  // parent, ends the recursion.
  if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return std::unexpected(DkError::io(errno));
  if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  // Another process may have created the directory since the first attempt, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(DkError::io(errno));
}

constexpr std::size_t kTempMarkSize = 11;  // 8 random bytes as unpadded base64url

bool base64url(char c) { return alnum(c) || c == '-' || c == '_'; }

// ".{name}.{r}.tmp" as put makes it; for one name, or for any valid name when `name` is empty.
bool is_temp(std::string_view entry, std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  // The shortest match is 18 characters: a dot, a one-letter name, a dot, 11 random characters and
  // ".tmp". This test also keeps the subtractions below from wrapping.
  if (!entry.starts_with('.') || !entry.ends_with(kEnd) || entry.size() < 1 + kTempMarkSize + 1 + kEnd.size() + 1)
    return false;
  // Positions are counted from the end because the name may itself contain dots. In an
  // 18-character entry the mark starts at 3, the dot is at 2 and the name is the one character at
  // 1.
  const std::string_view mark = entry.substr(entry.size() - kEnd.size() - kTempMarkSize, kTempMarkSize);
  const std::string_view value = entry.substr(1, entry.size() - kEnd.size() - kTempMarkSize - 2);
  if (entry[entry.size() - kEnd.size() - kTempMarkSize - 1] != '.' || !std::ranges::all_of(mark, base64url))
    return false;
  return name.empty() ? validate_name(value).has_value() : value == name;
}

}  // namespace

DkResult<> validate_name(std::string_view name) {
  // The empty case must be refused before front() is called.
  if (name.empty() || name.size() > 64) return std::unexpected(invalid_name("a store name is 1 to 64 characters"));
  if (!alnum(name.front())) return std::unexpected(invalid_name("a store name starts with a letter or digit"));
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-')
      return std::unexpected(invalid_name("a store name uses only A-Z a-z 0-9 . _ -"));
  return {};
}

DkResult<std::optional<std::vector<std::uint8_t>>> FileStore::get(std::string_view name) const {
  // Refusing "/" matters here: joining an absolute path to dir_ would replace dir_ altogether.
  MORVA_TRY(validate_name(name));
  // Whatever sits under the name, only a regular file of at most the limit is a value: a FIFO
  // would block the read and a link to a device would never end.
  auto bytes = fs::read_regular(dir_ / name, kValueLimit);
  // An empty value comes back as an empty vector, distinct from the nullopt of a missing one.
  if (bytes) return std::optional(std::move(*bytes));
  switch (bytes.error().kind) {
    case fs::ReadFailure::Kind::Missing:
      return std::nullopt;
    case fs::ReadFailure::Kind::NotRegular:
      return std::unexpected(DkError{"UnknownError", "the stored value is not a regular file", std::nullopt});
    case fs::ReadFailure::Kind::TooLarge:
      return std::unexpected(DkError{"UnknownError", "the stored value is larger than 4194304 bytes", std::nullopt});
    case fs::ReadFailure::Kind::Io:
      break;
  }
  // Only Io gets this far; the other kinds have returned their own answers.
  return std::unexpected(DkError::io(bytes.error().error));
}

DkResult<> FileStore::put(std::string_view name, std::span<const std::uint8_t> value) const {
  MORVA_TRY(validate_name(name));
  if (value.size() > kValueLimit) return std::unexpected(DkError{"InvalidInput", "value is too large", std::nullopt});
  MORVA_TRY(make_dirs(dir_));
  // Has to run before this put creates its own temporary file, which would match the same test.
  fs::remove_leftovers(dir_, [name](std::string_view entry) { return is_temp(entry, name); });
  std::array<std::byte, 8> r;
  if (auto drawn = random::fill(r); !drawn) return std::unexpected(DkError::io(drawn.error()));
  // The format must stay in step with is_temp and kTempMarkSize, or leftovers would no longer be
  // recognised.
  const std::string tmp = "." + std::string(name) + "." +
                          base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size())) +
                          ".tmp";
  auto written = fs::write_atomic(dir_ / name, value, 0600, fs::ExclusiveTemp{dir_ / tmp});
  if (!written) return std::unexpected(DkError::io(written.error().error));
  return {};
}

DkResult<> FileStore::remove(std::string_view name) const {
  MORVA_TRY(validate_name(name));
  // ENOENT also covers a directory that was never created.
  if (::unlink((dir_ / name).c_str()) != 0 && errno != ENOENT) return std::unexpected(DkError::io(errno));
  return {};
}

void FileStore::remove_leftovers() const {
  // The empty name makes is_temp accept temporaries of any valid name; other dot files are left
  // alone.
  fs::remove_leftovers(dir_, [](std::string_view entry) { return is_temp(entry, {}); });
}

// Creates nothing on disk: the directory is made by the first put.
DkResult<FileStore> store_for(const framework::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::unexpected(DkError::io(dir.error()));
  return FileStore(*dir / "device-keys");
}

}  // namespace morva::device_keys
