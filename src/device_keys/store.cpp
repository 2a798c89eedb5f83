#include "device_keys/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "crypto/random.h"

namespace morva::device_keys {

namespace {

DkError invalid_name(std::string message) { return {"InvalidName", std::move(message), std::nullopt}; }

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Creates `dir` and its missing parents, each new one 0700 from the start.
DkResult<> make_dirs(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(DkError::io(ENOTDIR));
  }
  if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return std::unexpected(DkError::io(errno));
  if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(DkError::io(errno));
}

// The whole file; nothing when it does not exist.
DkResult<std::optional<std::vector<std::uint8_t>>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(DkError::io(errno));
  }
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(DkError::io(error));
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

DkResult<> validate_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::unexpected(invalid_name("a store name is 1 to 64 characters"));
  if (!alnum(name.front())) return std::unexpected(invalid_name("a store name starts with a letter or digit"));
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-')
      return std::unexpected(invalid_name("a store name uses only A-Z a-z 0-9 . _ -"));
  return {};
}

DkResult<std::optional<std::vector<std::uint8_t>>> FileStore::get(std::string_view name) const {
  MORVA_TRY(validate_name(name));
  return read_whole(dir_ / name);
}

DkResult<> FileStore::put(std::string_view name, std::span<const std::uint8_t> value) const {
  MORVA_TRY(validate_name(name));
  if (value.size() > kValueLimit) return std::unexpected(DkError{"InvalidInput", "value is too large", std::nullopt});
  MORVA_TRY(make_dirs(dir_));
  std::array<std::byte, 8> r;
  if (auto drawn = random::fill(r); !drawn) return std::unexpected(DkError::io(drawn.error()));
  const std::string tmp = "." + std::string(name) + "." +
                          base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size())) +
                          ".tmp";
  auto written = fs::write_atomic(dir_ / name, value, 0600, fs::ExclusiveTemp{dir_ / tmp});
  if (!written) return std::unexpected(DkError::io(written.error().error));
  return {};
}

DkResult<> FileStore::remove(std::string_view name) const {
  MORVA_TRY(validate_name(name));
  if (::unlink((dir_ / name).c_str()) != 0 && errno != ENOENT) return std::unexpected(DkError::io(errno));
  return {};
}

DkResult<FileStore> store_for(const framework::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::unexpected(DkError::io(dir.error()));
  return FileStore(*dir / "device-keys");
}

}  // namespace morva::device_keys
