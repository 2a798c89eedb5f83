/*
 * Sends requests to the identity service with a cookie jar of its own and keeps those cookies in a
 * session file between runs. `IdentityState` holds the current `IdentityClient`, which pairs one
 * HTTP client with one jar. For a request, `restored_client` gives the client with the saved
 * cookies in it, `cookie_header` is read, `forward_with` sends, and `reseal` compares the header
 * again and updates the file. Forgetting swaps in a client with an empty jar, and `session_file`
 * keeps a sign-out's swap and a reseal from overlapping.
 */
#include "identity/identity_http.h"

#include <utility>

#include "base/utf8.h"
#include "config/http_settings.h"
#include "identity/session_file.h"

namespace morva::identity_http {

std::string product_origin(const release_settings::ReleaseSettings& settings) {
  return "https://" + settings.web_domain;
}

std::string work_origin(const release_settings::ReleaseSettings& settings) {
  return "https://" + settings.work_web_domain;
}

Result<std::shared_ptr<const http_client::Client>> build_client(
    std::shared_ptr<cookie_jar::Jar> jar, http_client::Options options) {
  // These fields are set over whatever the caller passed; the other options, such as test routes,
  // go through unchanged.
  options.follow_redirects = false;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kTotalTimeout;
  options.read_timeout = std::chrono::milliseconds::zero();
  options.cookies = std::move(jar);
  auto client = http_client::Client::make(std::move(options));
  if (!client) return fail("identity client: " + client.error().text);
  return std::move(*client);
}

Result<std::shared_ptr<const IdentityClient>> IdentityClient::create(
    std::string_view origin_text, const task::Clock& clock, http_client::Options options) {
  auto u = url::parse(origin_text);
  if (!u) return fail("identity url: not an absolute URL");
  const bool loopback_http =
      u->scheme == "http" && u->host && (*u->host == "localhost" || *u->host == "127.0.0.1" || *u->host == "[::1]");
  // A port is allowed, such as 8443, while a path like `/x`, a query, a fragment or a user name is
  // refused.
  if ((u->scheme != "https" && !loopback_http) || !u->host || u->host->empty() || u->path != "/" || u->query ||
      u->fragment || !u->username.empty() || !u->password.empty())
    return fail("identity url must be an https origin (got " + std::string(origin_text) + ")");
  // The HTTP client and the `IdentityClient` share this jar, so cookies set by a reply show up in
  // `cookie_header`.
  auto jar = std::make_shared<cookie_jar::Jar>(clock);
  std::string origin = u->origin();
  auto client = MORVA_TRY(build_client(jar, std::move(options)));
  return std::make_shared<const IdentityClient>(std::move(*u), std::move(origin), std::move(client), std::move(jar));
}

std::optional<std::string> IdentityClient::cookie_header() const {
  auto value = jar_->header_for(url_);
  if (!value || !cloud_transport::visible_text(*value)) return std::nullopt;
  return value;
}

void IdentityClient::restore_cookies(std::string_view text) const { cookie_jar::add_pairs(*jar_, url_, text); }

// g++ 12 pairs asio's frame allocator with the wrong delete in this frame and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
task::asio::awaitable<Result<cloud_transport::BytesReply>> IdentityClient::forward_with(
    framework::App& app, std::string method, std::string path, std::vector<http_client::Header> headers,
    std::optional<std::chrono::milliseconds> timeout, std::string body, bool idempotent) const {
  auto target = url::parse(path, &url_);
  if (!target) co_return fail("Request refused: target is not a valid path");
  cloud_transport::Outgoing out;
  out.client = client_;
  // `may_retry` reads `method`, so it has to come before the move on the next line; the host is
  // likewise taken before the target is moved.
  out.retryable = cloud_transport::may_retry(method, path, idempotent);
  out.method = std::move(method);
  out.host = target->host.value_or("");
  out.url = std::move(*target);
  out.first_header = http_client::Header{"Origin", origin_};
  out.headers = std::move(headers);
  out.timeout = timeout;
  out.body = std::move(body);
  // One reply with two owners: `out` takes it into the send, and `into` is kept for `read_reply`
  // after `out` has been moved away.
  auto into = out.into = std::make_shared<cloud_transport::BytesReply>();
  auto answer = co_await cloud_transport::send_retrying(app, std::move(out));
  if (!answer) co_return fail("identity unreachable: " + answer.error().text);
  auto reply = cloud_transport::read_reply(std::move(*answer), cloud_transport::kReplyLimit, std::move(into));
  if (!reply) co_return fail(reply.error().display());
  co_return std::move(*reply);
}
#pragma GCC diagnostic pop

Result<std::shared_ptr<IdentityState>> IdentityState::create(Settings settings) {
  // The first client is made before the state exists, so a bad origin fails here and no half-made
  // state is returned. The options are copied, as `make_client` needs them again.
  auto first = MORVA_TRY(IdentityClient::create(settings.origin, *settings.clock, settings.client_options));
  return std::make_shared<IdentityState>(std::move(settings), std::move(first));
}

Result<std::shared_ptr<IdentityState>> IdentityState::create(framework::App& app) {
  Settings settings;
  settings.clock = &app.clock();
  // The running program registers its settings (a test file's routes and CA included); without
  // them the compiled-in ones hold.
  std::shared_ptr<const release_settings::ReleaseSettings> release;
  if (auto registered = app.state<release_settings::ReleaseSettings>()) {
    release = *registered;
  } else {
    release = std::make_shared<const release_settings::ReleaseSettings>(MORVA_TRY(release_settings::compiled()));
  }
  settings.origin = release->identity_origin;
  settings.client_options = http_settings::client_options(*release);
  return create(std::move(settings));
}

std::shared_ptr<const IdentityClient> IdentityState::current() const {
  std::shared_lock lock(lock_);
  return client_;
}

Result<std::shared_ptr<const IdentityClient>> IdentityState::make_client() const {
  return IdentityClient::create(settings_.origin, *settings_.clock, settings_.client_options);
}

void IdentityState::replace(std::shared_ptr<const IdentityClient> next) {
  {
    std::unique_lock lock(lock_);
    // Swapping keeps the old client alive until `next` goes away, after the lock is released, so
    // its destruction does not hold up readers.
    client_.swap(next);
  }
  // `next` holds the old client now; requests still running keep theirs.
}

task::asio::awaitable<std::shared_ptr<const IdentityClient>> restored_client(framework::App& app,
                                                                                 IdentityState& state) {
  auto client = state.current();
  if (state.restore_settled.load()) co_return client;
  auto one_restore = co_await state.restoring.lock();
  // The first caller gets false and goes on to restore. One that waited for the lock gets true and
  // leaves with the client it took on entry, even if that one has been replaced since.
  if (state.restored.exchange(true)) co_return client;
  // Keyring and disk: on the blocking pool. Every failure leaves the jar as it was.
  auto work = [&app, client] {
    auto file = session_file::SessionFile::open_named(app, session_file::kIdentityName);
    if (!file) return;
    auto text = file->read_bytes();
    if (!text || !utf8::valid(text->view())) return;
    client->restore_cookies(text->view());
  };
  co_await app.runtime().spawn_blocking(std::move(work));
  // Set after the work and not before: earlier, a new request would skip the lock and could go out
  // without the cookies.
  state.restore_settled.store(true);
  co_return client;
}

void reseal(framework::App& app, IdentityState& state, const IdentityClient& client,
            const std::optional<std::string>& before) {
  const auto after = client.cookie_header();
  // With `a=1` before and `a=2` after, the file is rewritten; with nothing after, it is removed;
  // with no change, not even the lock is taken.
  if (before == after) return;
  // Taken before the check on the current client, since a sign-out could otherwise come between
  // the check and the write.
  std::lock_guard file_lock(state.session_file);
  // A client that was forgotten meanwhile must not bring its cookies back.
  if (state.current().get() != &client) return;
  auto file = session_file::SessionFile::open_named(app, session_file::kIdentityName);
  if (!file) return;
  if (!after) {
    (void)file->remove();
    return;
  }
  (void)file->write_bytes(std::as_bytes(std::span(after->data(), after->size())));
}

Result<> forget(IdentityState& state) {
  // `make_client` can fail, and then the old client and both flags stay as they were.
  state.replace(MORVA_TRY(state.make_client()));
  state.restored.store(true);
  state.restore_settled.store(true);
  return {};
}

task::asio::awaitable<void> identity_forget(framework::App& app, framework::InvokeRequest,
                                                 framework::Responder r) {
  auto state = app.state<IdentityState>();
  if (!state) co_return r.reject(state.error());
  auto work = [&app, state = *state]() -> Result<> {
    std::lock_guard file_lock(state->session_file);
    // A file that cannot be opened or removed does not stop the loop or the swap that follows.
    for (std::string_view name : {session_file::kIdentityName, session_file::kLogoutPendingName})
      if (auto file = session_file::SessionFile::open_named(app, name)) (void)file->remove();
    return forget(*state);
  };
  auto forgotten = co_await app.runtime().spawn_blocking(std::move(work));
  if (!forgotten) co_return r.reject(OrderedJson(forgotten.error().text));
  r.resolve(nullptr);
}

}  // namespace morva::identity_http
