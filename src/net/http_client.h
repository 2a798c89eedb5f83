#pragma once
// The product's one HTTP client, on libcurl.
//
// Shape: `fetch` runs a request on curl's multi interface, driven from the runtime's
// io_context (asio watches curl's sockets and its timer), so any number of transfers wait
// without a thread each and a call's own time limit counts from the call. A runtime has eight
// multis ("lanes"), each on a strand of its own, so that its threads drive several transfers at
// once; a call goes to the lane with the fewest calls (the first of equals, so calls made one at
// a time keep to one lane and its kept connection). Each client keeps its connections, DNS
// answers and TLS sessions in share handles of its own, one per lane, so a connection made
// under one client's trust store never serves another client and only one lane drives it; a
// client is meant for one runtime at a time. `perform` runs the same request on the calling
// thread, with the first lane's connections.
//
// Under `fetch` a client's calls to one host beyond one in flight on a lane (eight over the
// lanes) queue for a kept connection (an HTTP/1.1 server would otherwise get a connection and a
// TLS handshake for each), as long as the host's transfers on that lane connect or end within
// 100 ms; when they do not and nothing has been answered since the last such stall (a server
// that answers nothing), the host may have as many transfers again in flight, each queued call
// on a connection of its own, and so on at each stall. When a transfer ends, its connection
// stays only while calls to the host are queued or the host keeps no other idle one on that
// lane (at most eight over the lanes, whatever order the answers came in); connections in use
// never count against that. A call's time limit counts from the call. The lanes are
// net/http_lane.h.
//
// The clients of a process hold at most `connections_within(the soft limit on open files)`
// connections at once, over every client and runtime: the rest of the descriptors are a reserve
// for the program's own needs (the keyring's bus connection, files, pipes, the web view's
// processes), which would otherwise fail, or abort inside a library, once the calls in flight
// had taken them all. A call beyond that waits in its host's queue, as one beyond a host's
// width does, until a connection is free or its own time limit passes (Kind::timeout).
//
// A request goes out once: curl never sends it again by itself (it would, when the kept
// connection it went on ends before any of the answer), since the server may have acted on
// what it read. Such a call fails as Kind::connection_reset, and sending again is the caller's
// decision.
//
// Rules every request follows: http and https only, redirects included; certificate and
// host-name checks always on; no proxy (the environment's proxy variables are ignored: the
// product only talks to its own hosts, and the web view follows the desktop's settings);
// no cookie engine of curl's (a client given a jar sends and keeps cookies through it); no
// header the caller did not give but Host and Content-Length. Header values and bodies never
// appear in an error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <expected>

#include <openssl/types.h>

#include "task/runtime.h"

namespace morva::cookie_jar {
class Jar;
}

namespace morva::http_client {

// A connection for host:port goes to ip:to_port instead, with no name lookup; the Host
// header, the TLS server name and the certificate check still use host (tests' loopback peers).
struct Route {
  std::string host;
  std::uint16_t port = 0;
  std::string ip;  // IPv4 dotted quad or IPv6 without brackets
  std::uint16_t to_port = 0;
};

struct Options {
  bool follow_redirects = false;
  long max_redirects = 5;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};  // zero: none
  // The longest a transfer may go without receiving or sending a byte; zero: no limit.
  std::chrono::milliseconds read_timeout{0};
  std::vector<Route> resolve;
  // PEM certificates trusted in addition to the system roots, never instead of them.
  std::optional<std::filesystem::path> extra_ca_file;
  // When set, each request carries the jar's Cookie header for its URL after the caller's
  // headers, and every answer's Set-Cookie headers go into the jar (redirects and error
  // answers too).
  std::shared_ptr<cookie_jar::Jar> cookies;
};

using Header = std::pair<std::string, std::string>;

// Called with each piece of the body as it arrives; returning false stops the transfer. Under
// `fetch` it runs on a runtime thread while the other transfers of its lane wait: no blocking.
using ChunkHook = std::function<bool(std::span<const std::uint8_t>)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent when not empty or when the method is not GET/HEAD
  std::size_t max_body = 16 * 1024 * 1024;
  std::optional<std::chrono::milliseconds> total_timeout;  // replaces the client's
  // When set, the body goes to the hook and Response::body stays empty; max_body still holds.
  ChunkHook on_chunk;
  // Called once the final answer's status and headers are in, before the first piece of a body
  // that will be read (so a hook can size and head the buffer it fills). Like `on_chunk`, under
  // `fetch` it runs while the other transfers of its lane wait: no blocking.
  std::function<void(long status, std::span<const Header> headers)> on_head;
  // An answer outside 200-299 comes back with its status and headers and no body: the body is
  // neither read nor counted.
  bool skip_error_body = false;
  // When set, a failure after the final answer's head has arrived (the body cut short, over
  // max_body, a time-out while reading) comes back as that answer with `cut_short` set, not
  // as a Failure: a Failure then always means no answer came at all.
  bool keep_cut_answer = false;
};

// The most connections the clients of a process hold at once under a soft limit of `soft`
// open files: the reserve left to the rest of the program is a quarter of the limit, and at
// least 128 descriptors where that leaves the client half of it.
std::size_t connections_within(std::uint64_t soft);

enum class Kind {
  name_resolution,
  connect,
  connect_timeout,
  timeout,
  tls,
  connection_reset,  // dropped before the answer was whole
  too_large,
  refused_protocol,
  stopped,          // the chunk hook said stop, or the runtime is stopping
  invalid_request,  // refused before sending (bad header, bad option)
  descriptor_limit,  // no descriptor left for a connection or a lookup (EMFILE, ENFILE)
  other,
};

std::string_view kind_name(Kind kind);

// The text of a failure for want of a descriptor (EMFILE or ENFILE): which limit was reached.
std::string descriptor_limit_text(int error);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty for one it does not
// know.
std::string_view reason_phrase(long status);

struct Failure {
  Kind kind = Kind::other;
  std::string text;  // curl's own description, or ours for the kinds curl does not know
  int os_errno = 0;  // the errno of the socket call that failed (connect, send, receive); 0: none
  std::string describe() const { return std::string(kind_name(kind)) + ": " + text; }
  bool operator==(const Failure&) const = default;
};

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;
// The system's trusted roots plus the PEM certificates of `extra_ca_file` (every client that
// honours an extra CA builds its store here). Fails when the file cannot be read or holds no
// certificate.
std::expected<TrustStore, Failure> trust_store_with(const std::filesystem::path& extra_ca_file);

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;
  // Only with Request::keep_cut_answer: why the body stops short of what was sent.
  std::optional<Failure> cut_short;
};

using Outcome = std::expected<Response, Failure>;

// The first header of that name (any case), or null.
const std::string* find_header(std::span<const Header> headers, std::string_view name);
// The announced Content-Length (the largest number when it does not fit); nothing when there
// is none or it is not a number.
std::optional<std::uint64_t> declared_length(std::span<const Header> headers);

class Client {
 public:
  // Fails when the extra CA file cannot be read or holds no certificate.
  static std::expected<std::shared_ptr<const Client>, Failure> make(Options options);

  // Runs the request on the calling thread and blocks until it ends. Not while the same client
  // has fetches in flight: curl does not share a connection cache between concurrent threads.
  Outcome perform(const Request& request) const;

  const Options& options() const;

  struct State;
  explicit Client(std::unique_ptr<State> state);
  State* state() const;  // the module's own
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  std::unique_ptr<State> state_;
};

// The request on the runtime's io_context; the awaiting task resumes on its own executor. Once
// the runtime is stopped its transfers end at once, and new ones at the start, with
// Kind::stopped ("the application is leaving").
task::asio::awaitable<Outcome> fetch(task::Runtime& runtime, std::shared_ptr<const Client> client,
                                          Request request);

}  // namespace morva::http_client
