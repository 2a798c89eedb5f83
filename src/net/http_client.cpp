#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/ascii.h"
#include "net/cookie_jar.h"
#include "net/url.h"

namespace morva::http_client {

namespace asio = task::asio;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<std::vector<Cert>, Failure> read_certificates(const std::filesystem::path& file) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Failure{Kind::tls, "extra CA file " + file.string() + ": " + std::string(why)});
  };
  errno = 0;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) {
    // The system's reason: out of file descriptors is not a missing or unreadable file.
    const int error = errno;
    ERR_clear_error();
    return fail(error ? "cannot be read: " + std::system_category().message(error) : "cannot be read");
  }
  std::vector<Cert> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  BIO_free(bio);
  // The loop ends on "no start line" at the end of the file; anything else is a broken file.
  unsigned long last = ERR_peek_last_error();
  bool clean_end = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (certs.empty()) return fail("holds no PEM certificate");
  if (!clean_end && last != 0) return fail("holds a damaged PEM block");
  return certs;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// A runtime's transfers run on this many lanes, each a curl multi of its own on a strand of its
// own, so that several threads drive curl at once, as the eight threads of the old transfer pool
// did: a small request costs curl, TLS and the kernel about the same whichever way it runs, and
// on one multi a burst of them took turns (about four times as long). Each lane uses its own
// share of the client, so a connection is only ever driven by one lane, as curl asks.
constexpr std::size_t lanes = 8;

struct Client::State {
  Options options;
  // With an extra CA: the system roots and the extra certificates, read once for the client
  // rather than by curl for every new connection.
  TrustStore trust;
  Slist connect_to;

  // A lane's connections, DNS answers and TLS sessions, and its handles between requests.
  struct Share {
    CURLSH* handle = nullptr;
    // One lock per kind of shared data, as curl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Handles between requests, to spare setting one up for each (the connections are the share's).
    std::mutex idle_lock;
    std::vector<Easy> idle;
    static constexpr std::size_t max_idle = 8;
    // The sockets of the share's connections that are open now, with their origins. curl opens
    // and closes those through the client's own functions, so a lane learns of each closing
    // before it happens; a socket not in here (the name resolver's, say) may close with no word
    // to the lane.
    std::mutex sockets_lock;
    std::unordered_map<curl_socket_t, std::string> sockets;
    std::unordered_map<std::string, std::size_t> open;  // connections by origin

    bool is_connection(curl_socket_t socket) {
      std::lock_guard lock(sockets_lock);
      return sockets.contains(socket);
    }
    std::size_t open_to(const std::string& origin) {
      std::lock_guard lock(sockets_lock);
      auto at = open.find(origin);
      return at == open.end() ? 0 : at->second;
    }
    void opened(curl_socket_t socket, const std::string& origin) {
      std::lock_guard lock(sockets_lock);
      sockets[socket] = origin;
      ++open[origin];
    }
    void closed(curl_socket_t socket) {
      std::lock_guard lock(sockets_lock);
      auto at = sockets.find(socket);
      if (at == sockets.end()) return;
      if (auto count = open.find(at->second); count != open.end() && --count->second == 0) open.erase(count);
      sockets.erase(at);
    }

    ~Share() {
      idle.clear();  // before the share they use
      if (handle) curl_share_cleanup(handle);
    }
  };
  std::array<Share, lanes> shares;

  Easy acquire(std::size_t lane) {
    Share& share = shares[lane];
    {
      std::lock_guard lock(share.idle_lock);
      if (!share.idle.empty()) {
        Easy easy = std::move(share.idle.back());
        share.idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }

  // Forgets the request's options (they point into it) and keeps the connections.
  void release(std::size_t lane, Easy easy) {
    curl_easy_reset(easy.get());
    Share& share = shares[lane];
    std::lock_guard lock(share.idle_lock);
    if (share.idle.size() < Share::max_idle) share.idle.push_back(std::move(easy));
  }
};

namespace {

using Steady = std::chrono::steady_clock;

// The origin a request's connections are for ("https://host:port" as written, lower case).
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  auto start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto end = url.find_first_of("/?#", start);
  std::string origin(url.substr(0, end));
  for (char& c : origin) c = ascii::lower(c);
  return origin;
}

struct Job;

// Transfers of one client to one origin on one lane. A burst of requests to an HTTP/1.1 server
// would otherwise open a connection, with its own TLS handshake, for every request in flight;
// queued behind a few, they reuse the connections those leave. The queue waits only while the
// host makes progress: when none of its transfers has connected or ended for `stall`, and none
// has ended since the last such stall either, they are held by a server that answers nothing
// and nothing frees a connection soon, so the host may have as many transfers again in flight,
// each queued call going on a connection of its own. A host that answers, however slowly, frees
// its connections in turn: a stall after an answer only starts the next wait. Doubling rather
// than letting every queued call go at once keeps a burst to a slow host from opening a
// connection and a TLS handshake for each call. The width stays until the host's calls are all
// over.
struct Host {
  // Eight connections to a host over the lanes: the old transfer pool's concurrency.
  static constexpr std::size_t connections = std::max<std::size_t>(1, 8 / lanes);
  static constexpr std::chrono::milliseconds stall{100};
  std::size_t running = 0;
  std::size_t width = connections;  // transfers let in flight at once
  std::deque<std::unique_ptr<Job>> waiting;
  Steady::time_point progress;  // a transfer of the host connected or ended, or a stall passed
  bool answered = false;        // a transfer ended since the last stall
  bool multiplexed = false;     // HTTP/2 seen while busy: requests share one connection, no queue

  bool has_room() const { return multiplexed || running < width; }
  // A step for a stalled host with calls queued behind a full width.
  void widen_if_stalled(Steady::time_point now) {
    if (waiting.empty() || has_room() || now - progress < stall) return;
    progress = now;
    if (std::exchange(answered, false)) return;
    width = running + std::max<std::size_t>(running, 1);
  }
};

// What one transfer gathers while curl runs it.
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  const Options* options = nullptr;
  Response response;
  bool skipped = false;  // an error answer's body, not read
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  bool head_done = false;  // the final answer's status line and headers are in
  bool sent = false;         // a request went out and no answer has begun since
  bool opened = false;       // a connection was opened for the transfer since its last request
  bool sent_on_kept = false;  // that request went out on a connection kept from an earlier one
  bool resend_refused = false;
  // curl's connect step (TCP and TLS) is over for this transfer: a connection of its own or a
  // kept one. Only then may a time-out be the request's own rather than the connecting's.
  bool connected = false;
  // The next header line is a status line: at the start, and after an interim answer or a
  // redirect curl follows. Anywhere else a line "HTTP/..." is no new answer.
  bool expect_status = true;
  bool conflicting_length = false;
  Client::State::Share* share = nullptr;  // whose connections the transfer uses
  std::string origin;                     // origin_of the request's URL
  // Under `fetch`: its host on the lane, for the host's queue and the connections it keeps.
  Host* host = nullptr;
};

// Whether a Content-Length value agrees with those already received (a list such as "5, 5"
// counts as its items): differing lengths leave the body's end unknown.
bool lengths_agree(const std::vector<Header>& headers, std::string_view value) {
  std::optional<std::string_view> first;
  auto agree = [&](std::string_view list) {
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!first) first = item;
      if (item != *first) return false;
    }
    return true;
  };
  for (const auto& [n, v] : headers)
    if (ascii::iequals(n, "Content-Length") && !agree(v)) return false;
  return agree(value);
}

bool is_error_status(long status) { return status < 200 || status > 299; }

// The blank line after an answer's headers: keeps its cookies, and for the final answer
// refuses an announced length over the limit before any of the body comes. False stops the
// transfer.
bool on_head_end(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.head_done) return true;  // the end of a chunked body's trailers
  if (status < 200) {
    t.expect_status = true;  // an interim answer; the real one follows
    return true;
  }
  const auto& headers = t.response.headers;
  if (t.options->cookies) {
    const char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (auto at = effective ? url::parse(effective) : std::nullopt) t.options->cookies->store_answer(*at, headers);
  }
  bool redirected = t.options->follow_redirects && status >= 300 && status <= 399 && find_header(headers, "Location");
  if (redirected) {
    t.expect_status = true;
    return true;
  }
  t.head_done = true;
  // Once a burst is over its host keeps one idle connection a lane (the pool's width over the
  // lanes): with no call queued for the host and a connection of its own beside those in use,
  // this one closes when its answer is in.
  if (t.host && t.host->waiting.empty() && t.share->open_to(t.origin) > t.host->running)
    curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
  // A HEAD answer announces a body it does not carry, and an error answer's body may not be read.
  if (t.request->method == "HEAD" || (t.request->skip_error_body && is_error_status(status))) return true;
  if (declared_length(headers).value_or(0) > t.request->max_body) {
    t.too_large = true;
    return false;
  }
  if (t.request->on_head) t.request->on_head(status, headers);
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t.expect_status) {
    t.expect_status = false;
    t.response.headers.clear();  // a new answer: an interim one or a redirect came before
    t.head_done = false;
    t.sent = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") return on_head_end(t) ? line.size() : 0;
  if (line.starts_with("HTTP/")) return line.size();  // no header, and no new answer either
  if (line.starts_with(' ') || line.starts_with('\t')) {
    if (!t.response.headers.empty() && !trim(line).empty()) {
      t.response.headers.back().second += ' ';
      t.response.headers.back().second += trim(line);
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (ascii::iequals(name, "Content-Length") && !lengths_agree(t.response.headers, value)) {
      t.conflicting_length = true;
      return 0;  // curl stops with a write error
    }
    t.response.headers.emplace_back(std::string(name), std::string(value));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.request->skip_error_body) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (is_error_status(status)) {
      t.skipped = true;
      return 0;  // curl stops with a write error
    }
  }
  if (n > t.request->max_body - t.received) {
    t.too_large = true;
    return 0;  // curl stops with a write error
  }
  t.received += n;
  if (t.request->on_chunk) {
    if (!t.request->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n})) {
      t.stopped = true;
      return 0;
    }
  } else {
    if (t.response.body.empty()) {
      // One allocation for a body whose length is announced, not a doubling at each piece.
      curl_off_t announced = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && static_cast<std::uint64_t>(announced) <= t.request->max_body)
        t.response.body.reserve(static_cast<std::size_t>(announced));
    }
    t.response.body.append(data, n);
  }
  return n;
}

// Called before each request goes out: a second one with no answer in between is curl sending
// the same request again. Under send_once that is allowed only when the first went out on a
// kept connection that ended before any of the answer came: the server closed it as the
// request was on its way (a keep-alive limit or idle time-out), so it never took the request.
// A time-out or a partial answer ends the transfer, and curl never sends again after those.
int on_request(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  if (t.host) t.host->progress = Steady::now();
  t.expect_status = true;
  const bool kept = !std::exchange(t.opened, false);
  if (t.sent && t.request->send_once && !t.sent_on_kept) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t.sent = true;
  t.sent_on_kept = kept;
  return CURL_PREREQFUNC_OK;
}

Kind classify(CURLcode code, bool connected, std::chrono::milliseconds connect_timeout,
              std::chrono::milliseconds total_timeout) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::name_resolution;
    case CURLE_COULDNT_CONNECT:
      return Kind::connect;
    case CURLE_OPERATION_TIMEDOUT: {
      // Not the connect time: curl reports 0 for a kept connection. While connecting curl waits
      // for the nearer of the two limits: a total time-out shorter than the connect one is the
      // request's own time-out, not a connect time-out.
      bool total_first = total_timeout.count() > 0 && total_timeout < connect_timeout;
      return !connected && !total_first ? Kind::connect_timeout : Kind::timeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Kind::connection_reset;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::too_large;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::refused_protocol;
    case CURLE_URL_MALFORMAT:
      return Kind::invalid_request;
    default:
      return Kind::other;
  }
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

std::expected<TrustStore, Failure> trust_store_with(const std::filesystem::path& extra_ca_file) {
  auto certs = read_certificates(extra_ca_file);
  if (!certs) return std::unexpected(certs.error());
  errno = 0;
  TrustStore trust(X509_STORE_new());
  if (!trust || X509_STORE_set_default_paths(trust.get()) != 1) {
    const int error = errno;
    ERR_clear_error();
    return std::unexpected(Failure{Kind::tls, error ? "cannot read the system's trusted roots: " +
                                                          std::system_category().message(error)
                                                    : "cannot read the system's trusted roots"});
  }
  for (const auto& cert : *certs) {
    if (X509_STORE_add_cert(trust.get(), cert.get()) != 1) {
      // A certificate the system already trusts is no error.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return std::unexpected(
            Failure{Kind::tls, "extra CA file " + extra_ca_file.string() + ": a certificate cannot be trusted"});
    }
  }
  return trust;
}

namespace {

// One request made ready for curl: the handle with its options, and what they point into.
struct Call {
  Easy handle;
  Slist headers;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error{};
  std::chrono::milliseconds total_timeout{0};
  std::size_t lane = 0;  // whose share the handle uses
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::State::Share*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::State::Share*>(user)->locks[data].unlock();
}

void forget_socket(curl_socket_t socket);

// The data is the transfer's (curl opens a connection for the transfer that asked for it); the
// closing data is the share's, as the connection may outlive the transfer.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) {
    auto& t = *static_cast<Transfer*>(user);
    t.opened = true;
    t.share->opened(socket, t.origin);
  }
  return socket;
}

int close_socket(void* user, curl_socket_t socket) {
  static_cast<Client::State::Share*>(user)->closed(socket);
  forget_socket(socket);  // while the number is still this socket's
  return ::close(socket);
}

// Gives the connection the client's trust store (system roots and the extra CA).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  const auto& state = *static_cast<const Client::State*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), state.trust.get());
  return CURLE_OK;
}

}  // namespace

const std::string* find_header(std::span<const Header> headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii::iequals(n, name)) return &v;
  return nullptr;
}

std::optional<std::uint64_t> declared_length(std::span<const Header> headers) {
  const std::string* text = find_header(headers, "Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return n;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::name_resolution: return "name resolution";
    case Kind::connect: return "connect";
    case Kind::connect_timeout: return "connect time-out";
    case Kind::timeout: return "time-out";
    case Kind::tls: return "TLS";
    case Kind::connection_reset: return "connection reset";
    case Kind::too_large: return "too large";
    case Kind::refused_protocol: return "refused protocol";
    case Kind::stopped: return "stopped";
    case Kind::invalid_request: return "invalid request";
    case Kind::other: return "other";
  }
  return "other";
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

const Options& Client::options() const { return state_->options; }

std::expected<std::shared_ptr<const Client>, Failure> Client::make(Options options) {
  global_init();
  auto state = std::make_unique<State>();
  if (options.extra_ca_file) {
    auto trust = trust_store_with(*options.extra_ca_file);
    if (!trust) return std::unexpected(trust.error());
    state->trust = std::move(*trust);
  }
  for (const auto& route : options.resolve) {
    bool v6 = route.ip.find(':') != std::string::npos;
    std::string line = route.host + ":" + std::to_string(route.port) + ":" + (v6 ? "[" + route.ip + "]" : route.ip) +
                       ":" + std::to_string(route.to_port);
    if (!append(state->connect_to, line)) return std::unexpected(Failure{Kind::other, "out of memory"});
  }
  for (auto& share : state->shares) {
    share.handle = curl_share_init();
    if (!share.handle) return std::unexpected(Failure{Kind::other, "cannot make a curl share handle"});
    curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share);
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The client's connections stay its own, whichever runtime's multi runs the transfer.
    curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  state->options = std::move(options);
  return std::make_shared<const Client>(std::move(state));
}

namespace {

// Why a request is refused before anything is sent, if it is.
std::optional<Failure> refusal(const Request& request) {
  auto invalid = [](std::string text) { return Failure{Kind::invalid_request, std::move(text)}; };
  if (!is_token(request.method)) return invalid("the method is not an HTTP token");
  for (const auto& [name, value] : request.headers) {
    // The name may be shown; the value never is (it may be a cookie or a token).
    if (!is_token(name)) return invalid("a header name is not an HTTP token");
    if (!is_header_value(value)) return invalid("the value of header " + name + " holds a line break or NUL");
  }
  return std::nullopt;
}

constexpr std::size_t large_body = 256 * 1024;
constexpr long large_upload_buffer = 2 * 1024 * 1024;  // curl's largest

std::expected<std::unique_ptr<Call>, Failure> prepare(Client::State& state, const Request& request,
                                                      std::size_t lane) {
  auto invalid = [](std::string text) { return std::unexpected(Failure{Kind::invalid_request, std::move(text)}); };
  if (auto refused = refusal(request)) return std::unexpected(std::move(*refused));

  const auto& o = state.options;
  auto call = std::make_unique<Call>();
  Slist& headers = call->headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) return invalid("out of memory");
  }
  if (o.cookies) {
    auto target = url::parse(request.url);
    auto cookie = target ? o.cookies->header_for(*target) : std::nullopt;
    if (cookie && is_header_value(*cookie) && !append(headers, "Cookie: " + *cookie)) return invalid("out of memory");
  }
  // No 100-continue round trip, and none of curl's defaults (form type, "Accept: */*") that the
  // caller did not ask for.
  if (!append(headers, "Expect:")) return invalid("out of memory");
  for (const char* name : {"Content-Type", "Accept"}) {
    if (find_header(request.headers, name)) continue;
    if (!append(headers, std::string(name) + ":")) return invalid("out of memory");
  }

  call->lane = lane;
  call->handle = state.acquire(lane);
  if (!call->handle) return std::unexpected(Failure{Kind::other, "cannot make a curl handle"});
  CURL* easy = call->handle.get();
  Transfer& transfer = call->transfer;
  transfer.request = &request;
  transfer.easy = easy;
  transfer.options = &o;
  transfer.share = &state.shares[lane];
  transfer.origin = origin_of(request.url);

  curl_easy_setopt(easy, CURLOPT_SHARE, state.shares[lane].handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call->error.data());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  call->total_timeout = request.total_timeout.value_or(o.total_timeout);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(call->total_timeout.count()));
  if (o.read_timeout.count() > 0) {
    // Less than a byte a second for that long: the peer has gone quiet.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(o.read_timeout).count())));
  }
  if (state.connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state.connect_to.get());
  if (state.trust) {
    // curl loads no roots of its own: the client's store replaces them on every connection.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &state.shares[lane]);
  // Until a host's first connection says whether it speaks HTTP/2, the calls beside it wait to
  // share it rather than each opening one. Over TLS only: that answer comes with the handshake;
  // over plain HTTP curl would learn it from the first answer, and a slow one would hold the rest.
  if (request.url.size() > 6 && ascii::iequals(std::string_view(request.url).substr(0, 6), "https:"))
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);

  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // curl sends at most one upload buffer each time the socket can take more, and each of those
    // is a trip through the io_context: 64 KiB made a 16 MiB body a third slower than curl's own.
    if (request.body.size() > large_body) curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, large_upload_buffer);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return call;
}

// What a call that curl has ended with `code` comes to.
Outcome finish(Client::State& state, Call& call, CURLcode code) {
  Transfer& transfer = call.transfer;
  const Request& request = *transfer.request;
  CURL* easy = call.handle.get();
  if (transfer.skipped) code = CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  if (code == CURLE_OK) {
    state.release(call.lane, std::move(call.handle));
    return std::move(transfer.response);
  }

  // A reset keeps the last transfer's errno, which would then show in a later failure that
  // has none of its own: a handle that failed is not used again.
  Failure failure;
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    failure = {Kind::too_large, "the body is larger than " + std::to_string(request.max_body) + " bytes"};
  } else if (transfer.stopped) {
    failure = {Kind::stopped, "the transfer was stopped by its reader"};
  } else if (transfer.conflicting_length) {
    failure = {Kind::other, "the answer announces two different lengths"};
  } else if (transfer.resend_refused) {
    failure = {Kind::connection_reset, "the connection closed with no answer"};
  } else {
    std::string text = call.error[0] ? std::string(call.error.data()) : std::string(curl_easy_strerror(code));
    failure = {classify(code, transfer.connected, state.options.connect_timeout, call.total_timeout), std::move(text)};
    // Only a failing socket call says why: for other codes the errno is an earlier call's
    // (a connect that failed over to the next address, say).
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      failure.os_errno = static_cast<int>(os_errno);
    }
  }
  if (transfer.head_done && request.keep_cut_answer) {
    transfer.response.cut_short = std::move(failure);
    return std::move(transfer.response);
  }
  return std::unexpected(std::move(failure));
}

Failure leaving() { return {Kind::stopped, "the application is leaving"}; }

// A request on its way through a runtime's transfers.
struct Job {
  std::shared_ptr<const Client> client;
  Request request;
  std::unique_ptr<Call> call;  // made when curl gets it: a queued call holds no curl handle
  std::move_only_function<void(Outcome)> done;  // resumes the awaiting task
  Steady::time_point called;
  Host* host = nullptr;
  bool in_flight = false;  // counted in host->running

  // A queued call whose own limit has passed goes no further.
  std::optional<Steady::time_point> limit() const {
    auto total = request.total_timeout.value_or(client->options().total_timeout);
    if (total.count() <= 0) return std::nullopt;
    return called + total;
  }
};

class Lane;

// The lane whose curl calls this thread is making, if any: curl closes a connection's socket
// from inside those calls, and the lane must drop its watch of the socket first.
thread_local Lane* acting_lane = nullptr;

struct Acting {
  explicit Acting(Lane* lane) : outer(std::exchange(acting_lane, lane)) {}
  ~Acting() { acting_lane = outer; }
  Acting(const Acting&) = delete;
  Acting& operator=(const Acting&) = delete;
  Lane* outer;
};

// One of a runtime's lanes: curl's multi interface on the runtime's io_context. asio watches the
// sockets and the timer curl asks for, and a transfer holds no thread while it waits. Everything
// a lane does runs on its strand, one handler at a time: a thread with work for a lane that is
// busy leaves it queued on the strand and serves another lane or task, where a lock would park
// it behind that lane's curl call.
class Lane {
 public:
  Lane(asio::io_context& io, std::size_t index)
      : io_(io), strand_(asio::make_strand(io)), index_(index), timer_(io), multi_(curl_multi_init()),
        queue_timer_(io) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default keeps four idle connections per transfer still in the multi, so the
    // connections of a burst close as its last transfers end, and the next burst connects again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kept_connections);
  }
  ~Lane() { close(); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Calls handed to the lane and not yet ended: running, queued, or about to be either.
  std::atomic<std::size_t> load{0};

  // From any thread: in place when the caller is a runtime thread and the lane is free.
  void start(std::unique_ptr<Job> job) {
    if (io_.stopped()) {  // the runtime is stopping: nothing would run the call
      std::vector<Ended> ended;
      ended.push_back({std::move(job), std::nullopt});
      complete(ended);
      return;
    }
    asio::dispatch(strand_, [this, job = std::move(job)]() mutable { start_here(std::move(job)); });
  }

  // The runtime is stopping: every transfer ends at once with Kind::stopped, and so does every
  // call after. Once its threads have stopped (as at the runtime's shutdown) nothing else runs
  // on the lane, and they end here; before, on the lane's strand.
  void stop_all() {
    if (io_.stopped())
      stop_here();
    else
      asio::post(strand_, [this] { stop_here(); });
  }

  // curl is about to close the socket: no watch may outlive it, or a later socket of the same
  // number would find it.
  void forget(curl_socket_t socket) {
    drop(watches_, socket);
    drop(parked_, socket);
  }

  // The io_context is going: its threads have stopped, its tasks never resume, and their
  // transfers end with it.
  void close() {
    std::unordered_map<CURL*, std::unique_ptr<Job>> abandoned;
    std::vector<std::unique_ptr<Job>> waiting;
    {
      Acting acting(this);
      if (!multi_) return;
      for (auto& [easy, job] : jobs_) curl_multi_remove_handle(multi_, easy);
      abandoned.swap(jobs_);
      for (auto& [key, host] : hosts_)
        for (auto& job : host.waiting) waiting.push_back(std::move(job));
      hosts_.clear();
      queue_timer_.cancel();
      while (!watches_.empty()) unwatch(watches_.begin()->first);
      release_parked();
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      timer_.cancel();
    }
  }

 private:
  void start_here(std::unique_ptr<Job> job) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (stopped_ || !multi_) {
        ended.push_back({std::move(job), std::nullopt});
      } else {
        const auto now = Steady::now();
        auto [at, added] = hosts_.try_emplace({job->client->state(), origin_of(job->request.url)});
        Host& host = at->second;
        if (added) host.progress = now;
        job->host = &host;
        job->called = now;
        host.waiting.push_back(std::move(job));
        admit(host, now, ended);
        auto more = collect();
        std::move(more.begin(), more.end(), std::back_inserter(ended));
      }
    }
    complete(ended);
  }

  void stop_here() {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      stopped_ = true;
      for (auto& [easy, job] : jobs_) {
        if (multi_) curl_multi_remove_handle(multi_, easy);
        ended.push_back({std::move(job), std::nullopt});
      }
      jobs_.clear();
      release_parked();
      for (auto& [key, host] : hosts_)
        for (auto& job : host.waiting) ended.push_back({std::move(job), std::nullopt});
      hosts_.clear();
      queue_timer_.cancel();
    }
    complete(ended);
  }

  static constexpr long kept_connections = 64;

  struct Watch {
    Watch(asio::io_context& io, std::uint64_t generation) : descriptor(io), generation(generation) {}
    asio::posix::stream_descriptor descriptor;  // watches curl's socket; never closes it
    std::uint64_t generation;  // a later socket of the same number is another watch
    int wanted = 0;
    bool reading = false, writing = false;
  };
  struct Ended {
    std::unique_ptr<Job> job;
    std::optional<CURLcode> code;  // nothing: stopped, or `failure`
    std::optional<Failure> failure = std::nullopt;
  };
  using HostKey = std::pair<const Client::State*, std::string>;

  // Hands the job to curl, its time limit counted from the call.
  void launch(std::unique_ptr<Job> job, Steady::time_point now, std::vector<Ended>& ended) {
    auto prepared = prepare(*job->client->state(), job->request, index_);
    if (!prepared) {
      ended.push_back({std::move(job), std::nullopt, std::move(prepared.error())});
      return;
    }
    job->call = std::move(*prepared);
    Call& call = *job->call;
    if (call.total_timeout.count() > 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - job->called);
      if (waited >= call.total_timeout) {
        Failure late{Kind::timeout, "timed out after " + std::to_string(waited.count()) +
                                        " milliseconds waiting for a connection"};
        ended.push_back({std::move(job), std::nullopt, std::move(late)});
        return;
      }
      call.total_timeout -= waited;
      curl_easy_setopt(call.handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout.count()));
    }
    CURL* easy = call.handle.get();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      ended.push_back({std::move(job), CURLE_OUT_OF_MEMORY});
      return;
    }
    ++job->host->running;
    job->in_flight = true;
    call.transfer.host = job->host;
    jobs_.emplace(easy, std::move(job));
    launched_ = true;
  }

  // Starts the host's queued calls that have a connection free (or a stalled host's next step),
  // and ends those past their limit.
  void admit(Host& host, Steady::time_point now, std::vector<Ended>& ended) {
    for (auto at = host.waiting.begin(); at != host.waiting.end();) {
      if (auto limit = (*at)->limit(); limit && *limit <= now) {
        auto job = std::move(*at);
        at = host.waiting.erase(at);
        launch(std::move(job), now, ended);
      } else {
        ++at;
      }
    }
    host.widen_if_stalled(now);
    while (!host.waiting.empty() && host.has_room()) {
      auto job = std::move(host.waiting.front());
      host.waiting.pop_front();
      launch(std::move(job), now, ended);
    }
  }

  // The queue timer wakes when a host with queued calls would count as stalled, or a queued
  // call's own limit passes.
  void arm_queue() {
    std::optional<Steady::time_point> first;
    auto earliest = [&](Steady::time_point at) { first = std::min(first.value_or(at), at); };
    for (const auto& [key, host] : hosts_) {
      if (host.waiting.empty()) continue;
      earliest(host.progress + Host::stall);
      for (const auto& job : host.waiting)
        if (auto limit = job->limit()) earliest(*limit);
    }
    if (!first || first == queue_due_) return;
    queue_due_ = first;
    const std::uint64_t generation = ++queue_generation_;
    queue_timer_.expires_at(*first);
    queue_timer_.async_wait(asio::bind_executor(strand_, [this, generation](const boost::system::error_code& error) {
      if (!error) queue_due(generation);
    }));
  }

  void queue_due(std::uint64_t generation) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (generation != queue_generation_ || !multi_) return;
      queue_due_.reset();
      const auto now = Steady::now();
      for (auto& [key, host] : hosts_) admit(host, now, ended);
      auto more = collect();
      std::move(more.begin(), more.end(), std::back_inserter(ended));
    }
    complete(ended);
  }

  // A transfer out of curl gives its place to the next queued call of its host.
  void left(Job& job, std::vector<Ended>& ended) {
    if (!job.in_flight) return;
    job.in_flight = false;
    Host& host = *job.host;
    --host.running;
    const auto now = Steady::now();
    host.progress = now;
    host.answered = true;
    long version = 0;
    curl_easy_getinfo(job.call->handle.get(), CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) host.multiplexed = true;
    if (!host.waiting.empty()) admit(host, now, ended);
  }

  void forget_idle_hosts() {
    std::erase_if(hosts_, [](const auto& entry) {
      const Host& host = entry.second;
      return host.running == 0 && host.waiting.empty();
    });
  }

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
    auto& self = *static_cast<Lane*>(user);
    if (what == CURL_POLL_REMOVE) {
      self.stop_watching(easy, socket);
      return 0;
    }
    auto& watch = self.watches_[socket];
    if (!watch) {
      if (auto parked = self.parked_.find(socket); parked != self.parked_.end()) {
        watch = std::move(parked->second);
        self.parked_.erase(parked);
      }
    }
    if (!watch) {
      watch = std::make_unique<Watch>(self.io_, ++self.generations_);
      boost::system::error_code error;
      watch->descriptor.assign(socket, error);
      if (error) {
        // Only this transfer fails: -1 would leave the whole multi unusable.
        self.watches_.erase(socket);
        self.unwatchable_.emplace_back(easy, error);
        return 0;
      }
    }
    watch->wanted = what;
    self.arm(socket, *watch);
    return 0;
  }

  // Only noted here: the timer is set once curl's call returns (`settle`), so a burst of changes
  // sets it once, and a deadline curl moves later keeps the earlier wake-up.
  static int on_timer(CURLM*, long ms, void* user) {
    auto& self = *static_cast<Lane*>(user);
    if (ms < 0)
      self.curl_due_.reset();
    else
      self.curl_due_ = Steady::now() + std::chrono::milliseconds(ms);
    return 0;
  }

  // Sets the timer for curl's deadline unless it already wakes no later. Waking early costs a
  // check; re-setting costs a timer change and a cancelled wait for every one curl makes.
  void settle_timer() {
    if (!curl_due_ || (timer_due_ && *timer_due_ <= *curl_due_)) return;
    timer_due_ = curl_due_;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(*curl_due_);
    timer_.async_wait(asio::bind_executor(strand_, [this, generation](const boost::system::error_code& error) {
      if (!error) timed_out(generation);
    }));
  }

  // curl no longer needs the socket. A kept connection's socket is often named again by the
  // next transfer in the same call (a queued call taking the connection a transfer left), so
  // its watch stays registered until the call ends rather than leaving the epoll set and
  // joining it again. Only a connection's socket: its closing always comes through
  // `close_socket`, which drops the watch first.
  void stop_watching(CURL* easy, curl_socket_t socket) {
    auto at = watches_.find(socket);
    if (at == watches_.end()) return;
    auto job = jobs_.find(easy);
    if (job == jobs_.end() || !job->second->client->state()->shares[index_].is_connection(socket)) {
      unwatch(socket);
      return;
    }
    at->second->wanted = 0;
    parked_[socket] = std::move(at->second);
    watches_.erase(at);
  }

  void release_parked() {
    for (auto& [socket, watch] : parked_) watch->descriptor.release();
    parked_.clear();
  }

  using Watches = std::unordered_map<curl_socket_t, std::unique_ptr<Watch>>;

  static void drop(Watches& from, curl_socket_t socket) {
    auto at = from.find(socket);
    if (at == from.end()) return;
    at->second->descriptor.release();  // curl closes the socket itself
    from.erase(at);
  }

  void unwatch(curl_socket_t socket) { drop(watches_, socket); }

  void arm(curl_socket_t socket, Watch& watch) {
    using Wait = asio::posix::stream_descriptor::wait_type;
    auto wait = [&](Wait type, bool& pending, int flag) {
      if (pending) return;
      pending = true;
      watch.descriptor.async_wait(
          type, asio::bind_executor(strand_, [this, socket, generation = watch.generation,
                                              flag](const boost::system::error_code& error) {
            ready(socket, generation, flag, error);
          }));
    };
    if (watch.wanted & CURL_POLL_IN) wait(Wait::wait_read, watch.reading, CURL_CSELECT_IN);
    if (watch.wanted & CURL_POLL_OUT) wait(Wait::wait_write, watch.writing, CURL_CSELECT_OUT);
  }

  void ready(curl_socket_t socket, std::uint64_t generation, int flag, const boost::system::error_code& error) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      auto current = [&]() -> Watch* {
        auto at = watches_.find(socket);
        return at != watches_.end() && at->second->generation == generation ? at->second.get() : nullptr;
      };
      Watch* watch = current();
      if (!watch) {
        if (auto at = parked_.find(socket); at != parked_.end() && at->second->generation == generation)
          (flag == CURL_CSELECT_IN ? at->second->reading : at->second->writing) = false;
        return;
      }
      if (!multi_) return;
      (flag == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
      if (error == asio::error::operation_aborted) return;
      act(socket, error ? CURL_CSELECT_ERR : flag);
      if ((watch = current())) arm(socket, *watch);
      ended = collect();
    }
    complete(ended);
  }

  void timed_out(std::uint64_t generation) {
    std::vector<Ended> ended;
    {
      Acting acting(this);
      if (generation != timer_generation_ || !multi_) return;
      timer_due_.reset();
      // Woken for a deadline curl has since moved later, or dropped.
      if (curl_due_ && *curl_due_ <= Steady::now()) run_timeout();
      ended = collect();
    }
    complete(ended);
  }

  void act(curl_socket_t socket, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, flags, &running);
  }

  // curl names its next deadline afresh after a run for time (none named: none left).
  void run_timeout() {
    curl_due_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The transfers curl has ended, out of the multi, and the calls queued behind them started.
  std::vector<Ended> collect() {
    std::vector<Ended> ended;
    // curl starts a transfer just handed to it, and carries on after one ends, from a timer of
    // 0 ms: run those now, without the hop through the io_context (a few times at most, so a
    // curl that keeps asking does not hold this thread).
    for (int round = 0;; ++round) {
      gather(ended);
      const bool due = std::exchange(launched_, false) || (curl_due_ && *curl_due_ <= Steady::now());
      if (!due || round == 8) break;
      run_timeout();
    }
    release_parked();
    settle_timer();
    forget_idle_hosts();
    arm_queue();
    return ended;
  }

  void gather(std::vector<Ended>& ended) {
    const std::size_t first = ended.size();
    for (auto [easy, error] : std::exchange(unwatchable_, {})) {
      auto at = jobs_.find(easy);
      if (at == jobs_.end()) continue;
      curl_multi_remove_handle(multi_, easy);
      // Before the request went out the call may safely be made again; after, it may not.
      const bool sent = at->second->call->transfer.sent;
      Failure failure{sent ? Kind::other : Kind::connect, "cannot watch the connection: " + error.message(),
                      error.value()};
      ended.push_back({std::move(at->second), std::nullopt, std::move(failure)});
      jobs_.erase(at);
    }
    int left_in_multi = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left_in_multi)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto at = jobs_.find(easy);
      if (at == jobs_.end()) continue;
      ended.push_back({std::move(at->second), code});
      jobs_.erase(at);
    }
    // Calls started here may end at once (a limit already past); those hold no place.
    for (std::size_t i = first; i < ended.size(); ++i) left(*ended[i].job, ended);
  }

  // After curl's call: reading the outcome takes the client's own locks, and the task resumes on
  // its own executor. The load drops first, so a call made once this one is answered sees it.
  void complete(std::vector<Ended>& ended) {
    load -= ended.size();
    for (auto& [job, code, failure] : ended) {
      Outcome outcome = failure ? std::unexpected(std::move(*failure))
                        : code  ? finish(*job->client->state(), *job->call, *code)
                                : std::unexpected(leaving());
      auto done = std::move(job->done);
      job.reset();
      done(std::move(outcome));
    }
  }

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  const std::size_t index_;  // which of the client's shares the lane's handles use
  asio::steady_timer timer_;
  CURLM* multi_;
  std::uint64_t timer_generation_ = 0;
  std::optional<Steady::time_point> curl_due_;   // when curl wants to be called; nothing: never
  std::optional<Steady::time_point> timer_due_;  // when timer_ wakes; nothing: not set
  std::uint64_t generations_ = 0;
  Watches watches_;
  // Sockets curl stopped watching during the current call, kept registered until it ends in
  // case the next transfer names them again.
  Watches parked_;
  std::unordered_map<CURL*, std::unique_ptr<Job>> jobs_;
  std::map<HostKey, Host> hosts_;
  asio::steady_timer queue_timer_;
  std::optional<Steady::time_point> queue_due_;
  std::uint64_t queue_generation_ = 0;
  // Transfers whose socket asio could not watch, ended after curl's call returns.
  std::vector<std::pair<CURL*, boost::system::error_code>> unwatchable_;
  bool launched_ = false;  // a transfer was handed to curl and not yet started
  bool stopped_ = false;
};

void forget_socket(curl_socket_t socket) {
  if (acting_lane) acting_lane->forget(socket);
}

// A runtime's transfers: its lanes, and the runtime's stop, which ends every transfer at once
// with Kind::stopped.
class Transfers : public asio::execution_context::service {
 public:
  using key_type = Transfers;
  static inline asio::execution_context::id id;

  explicit Transfers(asio::io_context& io) : service(io) {
    for (std::size_t i = 0; i < lanes; ++i) lanes_[i] = std::make_unique<Lane>(io, i);
  }
  ~Transfers() override { close(); }

  void start(std::unique_ptr<Job> job, std::stop_token stop) {
    // Not under a lane's lock: a stop already asked for runs stop_all here and now.
    std::call_once(bound_, [&] { on_stop_.emplace(std::move(stop), StopAll{this}); });
    pick().start(std::move(job));
  }

  // The io_context is going: its tasks never resume, and their transfers end with it.
  void shutdown() override { close(); }

 private:
  struct StopAll {
    Transfers* self;
    void operator()() const {
      for (auto& lane : self->lanes_) lane->stop_all();
    }
  };

  // The lane with the fewest calls, the first of equals: one call at a time keeps to the first
  // lane and its kept connection, and a burst spreads over all of them.
  Lane& pick() {
    Lane* best = lanes_[0].get();
    std::size_t least = best->load.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < lanes && least > 0; ++i) {
      const std::size_t load = lanes_[i]->load.load(std::memory_order_relaxed);
      if (load < least) best = lanes_[i].get(), least = load;
    }
    ++best->load;
    return *best;
  }

  void close() {
    on_stop_.reset();
    for (auto& lane : lanes_) lane->close();
  }

  std::array<std::unique_ptr<Lane>, lanes> lanes_;
  std::once_flag bound_;
  std::optional<std::stop_callback<StopAll>> on_stop_;
};

}  // namespace

Outcome Client::perform(const Request& request) const {
  auto call = prepare(*state_, request, 0);
  if (!call) return std::unexpected(call.error());
  CURLcode code = curl_easy_perform((*call)->handle.get());
  return finish(*state_, **call, code);
}

Client::State* Client::state() const { return state_.get(); }

asio::awaitable<Outcome> fetch(task::Runtime& runtime, std::shared_ptr<const Client> client, Request request) {
  if (runtime.stop_token().stop_requested()) co_return std::unexpected(leaving());
  auto job = std::make_unique<Job>();
  job->client = std::move(client);
  job->request = std::move(request);
  if (auto refused = refusal(job->request)) co_return std::unexpected(std::move(*refused));
  auto& transfers = asio::use_service<Transfers>(runtime.io());
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto initiation = [&transfers, job = std::move(job), stop = runtime.stop_token()](auto handler) mutable {
    job->done = [handler = std::move(handler)](Outcome outcome) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        handler(std::move(outcome));
      });
    };
    transfers.start(std::move(job), std::move(stop));
  };
  auto outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(std::move(initiation), asio::use_awaitable);
  co_return outcome;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace morva::http_client
