#pragma once
// libfido2's device I/O done here, for hidraw nodes and for Unix stream sockets (tests: a
// software authenticator listens there and the whole libfido2 stack, CTAPHID framing, CBOR and
// PIN protocol, runs against it; each connection is one open of the device and each direction
// carries bare 64-byte HID reports, no report id). Done here rather than by libfido2 so that a
// ceremony can always end: a Guard stops every read and write of the devices opened under it,
// and bounds how long a read waits for a key that has gone quiet. NFC and PC/SC readers keep
// libfido2's own I/O (it replaces any other for their paths); for them the Guard's silence
// becomes libfido2's time-out.

#include <fido.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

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

// Library: libfido2's own I/O, which it puts in place of any other for NFC ("nfc:") and PC/SC
// ("pcsc:") readers.
enum class Transport { Socket, Hidraw, Library };

// The transport of a path from libfido2's device list.
Transport listed_transport(std::string_view path);

// The open/close/read/write functions of Socket and Hidraw. read honours libfido2's time-out in
// milliseconds (negative waits for ever) within the guard's silence, and answers -1 when it
// passes; a socket report cut by a time-out is completed by the next read. A socket write
// waits while the key takes no more reports, until the guard stops.
const fido_dev_io_t& functions(Transport transport = Transport::Socket);

// Sets up a device that is not open yet, so that fido_dev_open(dev, path) opens the node or
// connects to the socket at path. Library keeps libfido2's functions, which no guard stops:
// the silence of the guard in scope on this thread becomes libfido2's time-out, which bounds
// each whole call, since a reader's key does its work without waiting for a touch. Answers
// FIDO_OK or libfido2's error. A device made from a list entry (fido_dev_info_set,
// fido_dev_new_with_info) needs it too before fido_dev_open_with_info: libfido2 takes
// functions from an entry without a transport for hidraw ones and asks the handle for HID
// report lengths.
int install(fido_dev_t* dev, Transport transport = Transport::Socket);

// Tells the key to stop what it is doing (CTAPHID_CANCEL), also once its guard has stopped:
// the one write a stopped guard lets through, on a socket within the guard's silence. It
// blocks as long as the device's write does (a wedged USB key's until the kernel gives up), so
// it belongs on the thread that runs the device's calls, never on the main loop.
int cancel(fido_dev_t* dev);

}  // namespace morva::fido_socket_io
