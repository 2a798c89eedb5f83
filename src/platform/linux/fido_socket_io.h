#pragma once
// libfido2 devices reached over a Unix stream socket in place of a hidraw node, for tests: a
// software authenticator listens there and the whole libfido2 stack (CTAPHID framing, CBOR,
// PIN protocol) runs against it. Each connection is one open of the device; each direction
// carries bare 64-byte HID reports (no report id).

#include <fido.h>

namespace morva::fido_socket_io {

// The open/close/read/write functions. read honours libfido2's time-out in milliseconds
// (negative waits for ever) and answers -1 when it passes; a report cut by a time-out is
// completed by the next read.
const fido_dev_io_t& functions();

// Installs the functions on a device that is not open yet, so that fido_dev_open(dev, path)
// connects to the socket at path. Answers FIDO_OK or libfido2's error. A device made from a
// list entry (fido_dev_info_set, fido_dev_new_with_info) needs it too before
// fido_dev_open_with_info: libfido2 takes functions from an entry without a transport for
// hidraw ones and asks the handle for HID report lengths.
int install(fido_dev_t* dev);

}  // namespace morva::fido_socket_io
