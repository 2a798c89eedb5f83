#pragma once
// libfido2's device I/O done here, for hidraw nodes and for Unix stream sockets (tests: a
// software authenticator listens there and the whole libfido2 stack, CTAPHID framing, CBOR and
// PIN protocol, runs against it; each connection is one open of the device and each direction
// carries bare 64-byte HID reports, no report id). Done here rather than by libfido2 so that a
// ceremony can always end: a Guard stops every read and write of the devices opened under it,
// and bounds how long a read waits for a key that has gone quiet.

#include <fido.h>

#include <chrono>
#include <memory>
#include <optional>

namespace morva::fido_socket_io {

// One ceremony's hold on its devices' I/O. stop() may be called from any thread; it is final.
class Guard {
 public:
  // `silence`: the longest a read waits for a report, whatever libfido2 asked; none: as asked.
  explicit Guard(std::optional<std::chrono::milliseconds> silence = std::nullopt);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void stop();
  bool stopped() const;
  std::optional<std::chrono::milliseconds> silence() const { return silence_; }
  int wake_fd() const { return wake_; }  // readable once stopped

 private:
  int wake_ = -1;
  std::optional<std::chrono::milliseconds> silence_;
};

// While it lives, devices opened on this thread obey `guard`; without one they wait as long as
// libfido2 asks and nothing stops them.
class GuardScope {
 public:
  explicit GuardScope(std::shared_ptr<Guard> guard);
  ~GuardScope();
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  std::shared_ptr<Guard> previous_;
};

enum class Transport { Socket, Hidraw };

// The open/close/read/write functions. read honours libfido2's time-out in milliseconds
// (negative waits for ever) within the guard's silence, and answers -1 when it passes; a
// socket report cut by a time-out is completed by the next read.
const fido_dev_io_t& functions(Transport transport = Transport::Socket);

// Installs the functions on a device that is not open yet, so that fido_dev_open(dev, path)
// opens the node or connects to the socket at path. Answers FIDO_OK or libfido2's error. A
// device made from a list entry (fido_dev_info_set, fido_dev_new_with_info) needs it too before
// fido_dev_open_with_info: libfido2 takes functions from an entry without a transport for
// hidraw ones and asks the handle for HID report lengths.
int install(fido_dev_t* dev, Transport transport = Transport::Socket);

}  // namespace morva::fido_socket_io
