#include "platform/linux/fido_socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace morva::fido_socket_io {
namespace {

constexpr size_t kReport = 64;

struct Handle {
  int fd = -1;
  unsigned char pending[kReport] = {};
  size_t have = 0;  // bytes of a report started before a time-out
};

void* open_socket(const char* path) {
  sockaddr_un addr{};
  if (path == nullptr || std::strlen(path) >= sizeof(addr.sun_path)) return nullptr;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    return nullptr;
  }
  auto* handle = new Handle;
  handle->fd = fd;
  return handle;
}

void close_socket(void* opaque) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr) return;
  ::close(handle->fd);
  delete handle;
}

int read_report(void* opaque, unsigned char* buf, size_t len, int ms) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr || buf == nullptr) return -1;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (handle->have < kReport) {
    int wait = -1;
    if (ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    pollfd pfd{handle->fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return -1;  // timed out; a partial report stays for the next read
    ssize_t n = ::recv(handle->fd, handle->pending + handle->have, kReport - handle->have, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;  // the device went away
    handle->have += static_cast<size_t>(n);
  }
  size_t n = std::min(len, kReport);
  std::memcpy(buf, handle->pending, n);
  handle->have = 0;
  return static_cast<int>(n);
}

// libfido2 hands a report id first (0 for CTAPHID), which the socket does not carry.
int write_report(void* opaque, const unsigned char* buf, size_t len) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr || buf == nullptr || len < 2 || len - 1 > kReport) return -1;
  unsigned char report[kReport] = {};
  std::memcpy(report, buf + 1, len - 1);
  size_t sent = 0;
  while (sent < kReport) {
    ssize_t n = ::send(handle->fd, report + sent, kReport - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

const fido_dev_io_t kFunctions{open_socket, close_socket, read_report, write_report};

}  // namespace

const fido_dev_io_t& functions() { return kFunctions; }

int install(fido_dev_t* dev) { return fido_dev_set_io_functions(dev, &kFunctions); }

}  // namespace morva::fido_socket_io
