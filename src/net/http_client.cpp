#include "net/http_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/ascii.h"
#include "net/cookie_jar.h"
#include "net/http_call.h"
#include "net/http_lane.h"
#include "net/url.h"

namespace morva::http_client {

namespace asio = task::asio;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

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

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  auto start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto end = url.find_first_of("/?#", start);
  std::string origin(url.substr(0, end));
  for (char& c : origin) c = ascii::lower(c);
  return origin;
}

namespace {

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

// EMFILE or ENFILE when the process can make no descriptor now, else 0. curl's name lookup needs
// a pair of them to start, and when it cannot have them says only that its thread did not start.
int no_descriptor_now() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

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
    t.wire.sent = false;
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

// Whether the request may go out (again): never a second time with no answer in between. curl
// sends a request again by itself when the kept connection it went on ends before any of the
// answer (up to five times, on the next kept connection); the server may have acted on what it
// read, so the transfer ends there as connection_reset, and whether to send again is the
// caller's (send_retrying's one retry). A redirect curl follows is a new request after an answer.
bool may_send(Transfer& t) {
  if (t.wire.sent) t.wire.sent_again = true;
  return !t.wire.sent_again;
}

// Called before each request goes out, on a connection made or kept.
int on_request(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  http_lane::connected(t);
  t.expect_status = true;
  if (!may_send(t)) return CURL_PREREQFUNC_ABORT;
  t.wire.sent = true;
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

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::State::Share*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::State::Share*>(user)->locks[data].unlock();
}

// The data is the transfer's (curl opens a connection for the transfer that asked for it); the
// closing data is the share's, as the connection may outlive the transfer. No connection is
// opened to send a request again.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (!may_send(t)) return CURL_SOCKET_BAD;
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) {
    t.socket_errno = errno;  // curl only says it could not connect
    return socket;
  }
  t.share->opened(socket, t.origin);
  http_lane::socket_opened(t);
  return socket;
}

int close_socket(void* user, curl_socket_t socket) {
  static_cast<Client::State::Share*>(user)->closed(socket);
  http_lane::forget_socket(socket);  // while the number is still this socket's
  const int closed = ::close(socket);
  http_lane::socket_closed();  // once it is free for another
  return closed;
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

std::size_t connections_within(std::uint64_t soft) {
  const std::uint64_t reserve = std::max(soft / 4, std::min<std::uint64_t>(128, soft / 2));
  return static_cast<std::size_t>(std::min<std::uint64_t>(soft - reserve, std::numeric_limits<std::size_t>::max()));
}

std::string descriptor_limit_text(int error) {
  return std::string(error == ENFILE ? "the system's" : "the process's") +
         " limit on open file descriptors was reached (" + std::system_category().message(error) + ")";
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
    case Kind::descriptor_limit: return "descriptor limit";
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
  } else if (transfer.wire.sent_again) {
    failure = {Kind::connection_reset, "the connection closed with no answer"};
  } else if (transfer.socket_errno == EMFILE || transfer.socket_errno == ENFILE) {
    // Not the server's doing, whatever curl says.
    failure = {Kind::descriptor_limit, descriptor_limit_text(transfer.socket_errno), transfer.socket_errno};
  } else if (const int exhausted = code == CURLE_COULDNT_RESOLVE_HOST ? no_descriptor_now() : 0) {
    // Nor the name server's: curl's lookup could not even start.
    failure = {Kind::descriptor_limit, descriptor_limit_text(exhausted), exhausted};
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

namespace {

curl_socket_t no_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

Easy sweeper(Client::State& state, std::size_t lane) {
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_SHARE, state.shares[lane].handle);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A literal address, so no name is looked up; a fresh connection, so none of the idle ones is
  // taken. curl looks them over before it opens one, and the opening is refused.
  curl_easy_setopt(e, CURLOPT_URL, "http://127.0.0.1/");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, no_socket);
  return easy;
}

Failure leaving() { return {Kind::stopped, "the application is leaving"}; }

Outcome Client::perform(const Request& request) const {
  auto call = prepare(*state_, request, 0);
  if (!call) return std::unexpected(call.error());
  CURLcode code = curl_easy_perform((*call)->handle.get());
  return finish(*state_, **call, code);
}

Client::State* Client::state() const { return state_.get(); }

asio::awaitable<Outcome> fetch(task::Runtime& runtime, std::shared_ptr<const Client> client, Request request) {
  if (runtime.stop_token().stop_requested()) co_return std::unexpected(leaving());
  if (auto refused = refusal(request)) co_return std::unexpected(std::move(*refused));
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto initiation = [&runtime, client = std::move(client), request = std::move(request)](auto handler) mutable {
    http_lane::start(runtime, std::move(client), std::move(request), [handler = std::move(handler)](Outcome outcome) mutable {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        handler(std::move(outcome));
      });
    });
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
