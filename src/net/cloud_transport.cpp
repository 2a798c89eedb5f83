// cloud_transport: sending a request for the page (classes of failure, the one retry) and
// reading its answer.

#include <algorithm>
#include <cerrno>
#include <span>

#include "net/cloud_transport.h"

namespace morva::cloud_transport {

namespace {

constexpr std::chrono::milliseconds kRetryDelay{300};

bool retried_class(std::string_view cls) { return cls == "dns" || cls == "connection_reset" || cls == "connect_timeout"; }

std::unexpected<RequestError> failed(std::string text) {
  return std::unexpected(RequestError{RequestError::Kind::Failed, std::move(text)});
}

std::optional<std::string> reply_content_type(std::span<const http_client::Header> headers) {
  if (const std::string* type = http_client::find_header(headers, "Content-Type"); type && visible_text(*type))
    return *type;
  return std::nullopt;
}

// Where the meta text's length says the body starts.
std::size_t body_offset(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 4) return frame.size();
  const std::size_t n = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) | (std::size_t{frame[2]} << 8) |
                        std::size_t{frame[3]};
  return std::min(frame.size(), 4 + n);
}

}  // namespace

bool visible_text(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string frame_head(const std::optional<std::string>& content_type, std::uint16_t status) {
  // The content type is visible text (see BytesReply), so the dump cannot meet invalid UTF-8.
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["content_type"] = content_type ? nlohmann::ordered_json(*content_type) : nlohmann::ordered_json(nullptr);
  meta["status"] = status;
  const std::string text = meta.dump();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string head;
  head.reserve(4 + text.size());
  for (int shift : {24, 16, 8, 0}) head.push_back(static_cast<char>(n >> shift));
  return head + text;
}

void BytesReply::start(std::optional<std::string> type, std::uint16_t code, std::size_t expected_body) {
  content_type = std::move(type);
  status = code;
  const std::string head = frame_head(content_type, status);
  frame.clear();
  frame.reserve(head.size() + expected_body);
  frame.insert(frame.end(), head.begin(), head.end());
}

BytesReply BytesReply::of(std::string_view body, std::optional<std::string> content_type, std::uint16_t status) {
  BytesReply reply;
  reply.start(std::move(content_type), status, body.size());
  reply.frame.insert(reply.frame.end(), body.begin(), body.end());
  return reply;
}

std::span<const std::uint8_t> BytesReply::body() const { return std::span(frame).subspan(body_offset(frame)); }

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
task::asio::awaitable<Result<http_client::Response>> send_retrying(
    task::Runtime& runtime, task::Clock& clock, std::function<void(const FailedAttempt&)> failed, Outgoing out) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    const auto start = clock.now();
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
    if (out.into) {
      // The body goes straight into the page's frame, sized from the declared length (which the
      // client has already held against the limit).
      request.on_head = [into = out.into](long status, std::span<const http_client::Header> headers) {
        const std::size_t expected = static_cast<std::size_t>(http_client::declared_length(headers).value_or(0));
        into->start(reply_content_type(headers), static_cast<std::uint16_t>(status), expected);
      };
      request.on_chunk = [into = out.into](std::span<const std::uint8_t> piece) {
        into->frame.insert(into->frame.end(), piece.begin(), piece.end());
        return true;
      };
    }
    request.keep_cut_answer = true;  // a failure after the head belongs to read_reply, never retried

    auto outcome = co_await http_client::fetch(runtime, out.client, std::move(request));
    if (outcome) co_return std::move(*outcome);

    const std::string_view cls = transport_class(outcome.error());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    if (failed)
      failed({.host = out.host, .cls = cls,
              .elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)), .attempt = attempt});

    if (may_repeat && retried_class(cls)) {
      co_await clock.sleep(kRetryDelay);
      continue;
    }
    co_return fail("net:" + std::string(cls) + " " + outcome.error().text);
  }
}
#pragma GCC diagnostic pop

std::expected<BytesReply, RequestError> read_reply(http_client::Response answer, std::size_t limit,
                                                   std::shared_ptr<BytesReply> into) {
  constexpr std::string_view too_large = "the answer is too large";
  if (http_client::declared_length(answer.headers).value_or(0) > limit) return failed(std::string(too_large));
  if (answer.cut_short) {
    if (answer.cut_short->kind == http_client::Kind::too_large) return failed(std::string(too_large));
    return failed(std::move(answer.cut_short->text));
  }
  const auto status = static_cast<std::uint16_t>(answer.status);
  // Filled as the answer arrived; when no frame was asked for, the answer's own body is framed.
  BytesReply reply = into && !into->frame.empty() ? std::move(*into)
                                                   : BytesReply::of(answer.body, reply_content_type(answer.headers), status);
  if (reply.body().size() > limit) return failed(std::string(too_large));
  return reply;
}

}  // namespace morva::cloud_transport
