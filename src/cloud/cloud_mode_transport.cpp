// cloud_mode: sending a request for the page (classes of failure, the one retry) and reading
// its answer.

#include <algorithm>
#include <cerrno>

#include "cloud/cloud_mode.h"
#include "framework/app.h"

namespace morva::cloud_mode {

namespace {

constexpr std::chrono::milliseconds kRetryDelay{300};

bool retried_class(std::string_view cls) { return cls == "dns" || cls == "connection_reset" || cls == "connect_timeout"; }

std::unexpected<RequestError> failed(std::string text) {
  return std::unexpected(RequestError{RequestError::Kind::Failed, std::move(text)});
}

}  // namespace

bool may_retry(std::string_view method, std::string_view path, bool idempotent) {
  if (method == "POST" && path == "/pq/0rtt") return true;
  if (method == "GET" && path == "/pq/advert") return true;
  return idempotent;
}

std::string_view transport_class(const http_client::Failure& failure) {
  using http_client::Kind;
  const Kind kind = failure.kind;
  const int os = failure.os_errno;
  const bool connecting = kind == Kind::connect || kind == Kind::connect_timeout || os == ECONNREFUSED;
  const bool timed_out = kind == Kind::connect_timeout || kind == Kind::timeout || os == ETIMEDOUT;
  const bool reset = os == ECONNRESET || os == ECONNABORTED || os == EPIPE;
  if (connecting && timed_out) return "connect_timeout";
  if (kind == Kind::name_resolution) return "dns";
  if (kind == Kind::tls) return "tls";
  if (reset) return "connection_reset";
  // Closed early without a reset (no answer, or one cut short); a receive that timed out is a time-out.
  if (kind == Kind::connection_reset && !timed_out) return "connection_reset";
  if (timed_out) return "timeout";
  if (connecting) return "connect_failed";
  return "other";
}

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
framework::asio::awaitable<std::expected<http_client::Response, std::string>> send_retrying(framework::App& app,
                                                                                             Outgoing out) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    const auto start = app.clock().now();
    http_client::Request request;
    request.method = out.method == "GET" ? "GET" : "POST";
    request.url = out.url.href();
    if (out.first_header) request.headers.push_back(*out.first_header);
    request.headers.insert(request.headers.end(), out.headers.begin(), out.headers.end());
    request.total_timeout = out.timeout;
    // Copied only while a later attempt may still need it.
    const bool may_repeat = out.retryable && attempt == 0;
    if (!out.body.empty()) request.body = may_repeat ? out.body : std::move(out.body);
    request.max_body = out.reply_limit;
    request.keep_cut_answer = true;  // a failure after the head belongs to read_reply, never retried
    request.send_once = true;        // retries are this loop's alone

    auto outcome = co_await http_client::fetch(app.runtime(), out.client, std::move(request));
    if (outcome) co_return std::move(*outcome);

    const std::string_view cls = transport_class(outcome.error());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - start);
    framework::WarningEvent event{"morva_app::cloud_mode", "transport failure"};
    event.fields["host"] = out.host;
    event.fields["class"] = cls;
    event.fields["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    event.fields["attempt"] = attempt;
    app.warn(std::move(event));

    if (may_repeat && retried_class(cls)) {
      co_await app.clock().sleep(kRetryDelay);
      continue;
    }
    co_return std::unexpected("net:" + std::string(cls) + " " + outcome.error().text);
  }
}
#pragma GCC diagnostic pop

std::expected<BytesReply, RequestError> read_reply(http_client::Response answer, std::size_t limit) {
  constexpr std::string_view too_large = "the answer is too large";
  BytesReply reply;
  reply.status = static_cast<std::uint16_t>(answer.status);
  if (const std::string* type = http_client::find_header(answer.headers, "Content-Type"); type && visible_text(*type))
    reply.content_type = *type;
  if (http_client::declared_length(answer.headers).value_or(0) > limit) return failed(std::string(too_large));
  if (answer.cut_short) {
    if (answer.cut_short->kind == http_client::Kind::too_large) return failed(std::string(too_large));
    return failed(std::move(answer.cut_short->text));
  }
  if (answer.body.size() > limit) return failed(std::string(too_large));
  reply.body = std::move(answer.body);
  return reply;
}

}  // namespace morva::cloud_mode
