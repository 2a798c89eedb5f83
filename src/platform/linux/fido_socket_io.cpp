#include "platform/linux/fido_socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace morva::fido_socket_io {

Guard::Guard(std::optional<std::chrono::milliseconds> silence)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), silence_(silence) {}

Guard::~Guard() {
  if (wake_ >= 0) ::close(wake_);
}

void Guard::stop() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool Guard::stopped() const {
  pollfd pfd{wake_, POLLIN, 0};
  return wake_ >= 0 && ::poll(&pfd, 1, 0) > 0;
}

namespace {

constexpr size_t kReport = 64;

thread_local std::shared_ptr<Guard> t_guard;

struct Handle {
  Transport transport = Transport::Socket;
  int fd = -1;
  std::shared_ptr<Guard> guard;
  unsigned char pending[kReport] = {};
  size_t have = 0;  // socket: bytes of a report started before a time-out
};

int connect_socket(const char* path) {
  sockaddr_un addr{};
  if (std::strlen(path) >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The least the system allows: a key that stops taking reports soon blocks the writer, as a
  // wedged USB key does, instead of a whole request queueing unread.
  const int least = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <Transport T>
void* open_device(const char* path) {
  if (path == nullptr) return nullptr;
  const int fd = T == Transport::Socket ? connect_socket(path) : ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* handle = new Handle;
  handle->transport = T;
  handle->fd = fd;
  handle->guard = t_guard;
  return handle;
}

void close_device(void* opaque) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr) return;
  ::close(handle->fd);
  delete handle;
}

// Set while cancel() writes: the one write a stopped guard lets through.
thread_local bool t_cancelling = false;

// Waits until the device is ready for `events`: 1, or 0 when `wait_ms` (negative: no limit)
// passed, or -1 when the guard stopped (unless `past_stop`) or the wait failed.
int wait_for(const Handle& handle, short events, int wait_ms, bool past_stop = false) {
  const int wake = handle.guard && !past_stop ? handle.guard->wake_fd() : -1;
  pollfd pfds[2] = {{handle.fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(pfds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (pfds[1].revents & POLLIN)) return -1;
    return ready == 0 ? 0 : 1;
  }
}

int wait_readable(const Handle& handle, int wait_ms) { return wait_for(handle, POLLIN, wait_ms); }

int read_report(void* opaque, unsigned char* buf, size_t len, int ms) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr || buf == nullptr) return -1;
  using clock = std::chrono::steady_clock;
  // libfido2's own limit, within the guard's: a key silent for longer is taken for gone.
  std::optional<std::chrono::milliseconds> limit;
  if (ms >= 0) limit = std::chrono::milliseconds(ms);
  if (auto silence = handle->guard ? handle->guard->silence() : std::nullopt)
    limit = std::min(limit.value_or(*silence), *silence);
  const auto deadline = clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto wait_ms = [&] {
    if (!limit) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
  };
  if (handle->transport == Transport::Hidraw) {
    for (;;) {
      if (wait_readable(*handle, wait_ms()) <= 0) return -1;
      ssize_t n = ::read(handle->fd, buf, len);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n <= 0 ? -1 : static_cast<int>(n);
    }
  }
  while (handle->have < kReport) {
    if (wait_readable(*handle, wait_ms()) <= 0) return -1;  // a partial report stays for the next read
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

// libfido2 hands a report id first (0 for CTAPHID): hidraw takes it, the socket does not carry it.
int write_report(void* opaque, const unsigned char* buf, size_t len) {
  auto* handle = static_cast<Handle*>(opaque);
  if (handle == nullptr || buf == nullptr || len < 2 || len - 1 > kReport) return -1;
  if (handle->guard && handle->guard->stopped() && !t_cancelling) return -1;
  if (handle->transport == Transport::Hidraw) {
    ssize_t n;
    do {
      n = ::write(handle->fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len) ? static_cast<int>(len) : -1;
  }
  unsigned char report[kReport] = {};
  std::memcpy(report, buf + 1, len - 1);
  // A cancel is not stopped by the guard, but waits no longer than its silence.
  const auto silence = handle->guard ? handle->guard->silence() : std::nullopt;
  const int wait_ms = t_cancelling && silence ? static_cast<int>(silence->count()) : -1;
  size_t sent = 0;
  while (sent < kReport) {
    ssize_t n = ::send(handle->fd, report + sent, kReport - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(*handle, POLLOUT, wait_ms, t_cancelling) <= 0) return -1;
      continue;
    }
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

const fido_dev_io_t kSocket{open_device<Transport::Socket>, close_device, read_report, write_report};
const fido_dev_io_t kHidraw{open_device<Transport::Hidraw>, close_device, read_report, write_report};

}  // namespace

GuardScope::GuardScope(std::shared_ptr<Guard> guard) : previous_(std::exchange(t_guard, std::move(guard))) {}

GuardScope::~GuardScope() { t_guard = std::move(previous_); }

Transport listed_transport(std::string_view path) {
  return path.starts_with("nfc:") || path.starts_with("pcsc:") ? Transport::Library : Transport::Hidraw;
}

const fido_dev_io_t& functions(Transport transport) { return transport == Transport::Socket ? kSocket : kHidraw; }

int install(fido_dev_t* dev, Transport transport) {
  if (transport != Transport::Library) return fido_dev_set_io_functions(dev, &functions(transport));
  const auto silence = t_guard ? t_guard->silence() : std::nullopt;
  const auto ms = silence ? std::min<std::chrono::milliseconds::rep>(silence->count(), INT_MAX) : -1;
  return fido_dev_set_timeout(dev, static_cast<int>(ms));
}

int cancel(fido_dev_t* dev) {
  t_cancelling = true;
  const int rc = fido_dev_cancel(dev);
  t_cancelling = false;
  return rc;
}

}  // namespace morva::fido_socket_io
