/*
 * Answers the page's commands for switching mode, reading it and sending pq link requests.
 * cloud_api_bytes turns the request header into a PqMeta, takes the body, looks up the current
 * binding and calls pq_forward, which checks method and path, filters the headers and sends either
 * through the identity client or through send_retrying to the binding's origin. The reply goes
 * back as a ready frame, and failures reject the responder. On the identity route, changed cookies
 * are resealed before the page gets its answer. set_mode does its work on the blocking pool while
 * holding a lock.
 */
#include "cloud/commands.h"

#include <utility>

#include "base/json_read.h"
#include "cloud/app_service.h"
#include "config/release_settings.h"
#include "framework/args.h"
#include "identity/identity_http.h"

namespace morva::cloud {

using app_service::MorvaAppService;
namespace args = framework::args;

boost::asio::awaitable<void> set_mode(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto mode_text = args::required<std::string>(call, "mode");
  if (!mode_text) co_return r.reject(Json(mode_text.error().text));
  auto config_json = args::required<const Json*>(call, "config");
  if (!config_json) co_return r.reject(Json(config_json.error().text));
  auto config = app_service::ModeConfig::from_json(**config_json);
  if (!config) co_return r.reject(Json(args::invalid(call.cmd, "config", config.error().text)));

  auto mode = app_service::parse_mode(*mode_text);
  if (!mode) co_return r.reject(Json("Invalid mode: " + *mode_text));
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  // Held in a named variable until the coroutine ends, so it also covers the blocking work below
  // and two switches from the page cannot overlap.
  auto one_at_a_time = co_await (*service)->page_switches.lock();
  // A switch to cloud builds an HTTP client (files, TLS set-up): not on a network thread.
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  auto work = [service = *service, mode = *mode, config = std::move(*config)] { return service->set_mode(mode, config); };
  auto switched = co_await app.runtime().spawn_blocking(std::move(work));
  if (!switched) co_return r.reject(Json(switched.error().text));
  r.resolve(nullptr);
}

boost::asio::awaitable<void> get_current_mode(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(Json(service.error().text));
  // Does not take the page_switches lock, so it answers at once even while a set_mode is still
  // running.
  r.resolve(Json(std::string(app_service::mode_name((*service)->current_mode()))));
}

std::optional<PqMeta> PqMeta::from_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the library would skip it
  auto j = json_read::parse(text, {.refuse_duplicate_keys = true, .duplicate_key_depth = 1});
  if (!j || !j->is_object()) return std::nullopt;
  PqMeta meta;
  auto method = j->find("method");
  auto path = j->find("path");
  if (method == j->end() || !method->is_string() || path == j->end() || !path->is_string()) return std::nullopt;
  meta.method = method->get<std::string>();
  meta.path = path->get<std::string>();
  // A missing key and a null both leave headers empty; a single value that is not a string refuses
  // the whole request.
  if (auto h = j->find("headers"); h != j->end() && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    std::vector<http_client::Header> headers;
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return std::nullopt;
      headers.emplace_back(name, value.get<std::string>());
    }
    meta.headers = std::move(headers);
  }
  if (auto t = j->find("timeout_ms"); t != j->end() && !t->is_null()) {
    // The JSON library marks only non-negative whole numbers as unsigned, so -1 and 1500.0 are
    // both refused.
    if (!t->is_number_unsigned()) return std::nullopt;
    meta.timeout_ms = t->get<std::uint64_t>();
  }
  // Unlike headers and timeout_ms, a null here is refused, since it equals neither string. Only a
  // missing key gives the default, Target::Api. The same goes for idempotent below, where null is
  // not a boolean.
  if (auto t = j->find("target"); t != j->end()) {
    if (*t == "api") {
      meta.target = Target::Api;
    } else if (*t == "identity") {
      meta.target = Target::Identity;
    } else {
      return std::nullopt;
    }
  }
  if (auto i = j->find("idempotent"); i != j->end()) {
    if (!i->is_boolean()) return std::nullopt;
    meta.idempotent = i->get<bool>();
  }
  return meta;
}

framework::Bytes frame_reply(cloud_transport::BytesReply reply) { return std::move(reply.frame); }

// g++ 12 pairs asio's frame allocator with the wrong delete in these frames and warns; the
// allocator and its delete are asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<cloud_transport::BytesReply>> pq_forward(
    framework::App& app, std::string body, std::shared_ptr<const cloud_mode::CloudMode> binding,
    std::shared_ptr<const identity_http::IdentityClient> identity, PqMeta meta, std::string product_origin) {
  // The comparison is exact and runs before anything is sent, for both targets: GET with /pq/batch
  // is refused, and so is /pq/batch followed by a query.
  const bool sends_body = meta.method == "POST" && (meta.path == "/pq/batch" || meta.path == "/pq/0rtt");
  const bool advert = meta.method == "GET" && meta.path == "/pq/advert";
  if (!sends_body && !advert)
    co_return fail("cloud_api_bytes: " + meta.method + " " + cloud_mode::quoted(meta.path) +
                              " is not a pq link request");
  // Comes before the advert's body is dropped, so an oversized body fails even on a request that
  // would not send it. A body of exactly kBodyLimit bytes passes.
  if (body.size() > kBodyLimit) co_return fail("cloud_api_bytes: request too large");
  if (advert) body = {};  // measured, never sent

  auto headers = cloud_mode::allowed_headers(meta.headers);
  std::optional<std::chrono::milliseconds> timeout;
  // Zero counts as no timeout given. 5000 stays 5000 and 500000 becomes 120000. The minimum is
  // taken on unsigned values before the conversion, so a huge number cannot turn negative in the
  // signed milliseconds.
  if (meta.timeout_ms && *meta.timeout_ms != 0)
    timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*meta.timeout_ms, kMaxTimeout.count()));

  // This route uses neither binding nor product_origin, but needs a non-null identity. The Api
  // route is the reverse, and its caller passes nullptr for identity.
  if (meta.target == Target::Identity) {
    auto reply = co_await identity->forward_with(app, std::move(meta.method), std::move(meta.path), std::move(headers),
                                                 timeout, std::move(body), meta.idempotent);
    co_return reply;
  }

  // Added after the filter, which drops any origin header the page sent, so the request carries
  // only this value.
  headers.emplace_back("origin", std::move(product_origin));
  auto url = binding->resolve(meta.path);
  if (!url) co_return fail(url.error().display());
  cloud_transport::Outgoing out;
  out.client = binding->client();
  // Must read the method before it is moved into out below. /pq/0rtt and /pq/advert may be retried
  // in any case, /pq/batch only when the page marked it idempotent.
  out.retryable = cloud_transport::may_retry(meta.method, meta.path, meta.idempotent);
  out.method = std::move(meta.method);
  // Copied out before url is moved on the next line.
  out.host = url->host.value_or("");
  out.url = std::move(*url);
  out.headers = std::move(headers);
  out.timeout = timeout;
  out.body = std::move(body);  // moved into the single attempt unless a retry may need it
  // out is moved into send_retrying, so a second pointer to the same BytesReply is kept here for
  // read_reply.
  auto into = out.into = std::make_shared<cloud_transport::BytesReply>();
  auto answer = co_await cloud_transport::send_retrying(app, std::move(out));
  // Wrapping the text in a RequestError gives transport failures the same display form as those
  // from resolve and read_reply.
  if (!answer)
    co_return fail(cloud_transport::RequestError{cloud_transport::RequestError::Kind::Failed, answer.error().text}.display());
  auto reply = cloud_transport::read_reply(std::move(*answer), cloud_transport::kReplyLimit, std::move(into));
  if (!reply) co_return fail(reply.error().display());
  co_return std::move(*reply);
}

boost::asio::awaitable<void> cloud_api_bytes(framework::App& app, framework::InvokeRequest call,
                                             framework::Responder r) {
  auto header = args::raw_header(call, "morva-request");
  if (!header) co_return r.reject(Json("cloud_api_bytes: missing request"));
  auto meta = PqMeta::from_json(*header);
  if (!meta) co_return r.reject(Json("cloud_api_bytes: bad request"));

  // Raw bytes are the normal form: taken over, not copied twice.
  std::string body;
  if (auto* raw = std::get_if<framework::Bytes>(&call.payload)) {
    body.assign(raw->begin(), raw->end());
    // Swapping with an empty Bytes gives up the payload's buffer at once, so a body of up to 16
    // MiB is not held twice during the send.
    framework::Bytes().swap(*raw);
  } else if (auto bytes = args::byte_body(call)) {
    body.assign(bytes->begin(), bytes->end());
  } else {
    co_return r.reject(Json("cloud_api_bytes: expects a byte body"));
  }

  auto service = app.state<MorvaAppService>();
  if (!service) co_return r.reject(service.error());
  // Fetched once per call and handed on as a shared pointer, so this request keeps its client and
  // cookie jar even if the mode is switched while it waits.
  auto binding = (*service)->binding();
  // Applies to identity requests too: without a binding they are refused before the identity
  // client is looked up.
  if (!binding) co_return r.reject(Json("Cloud mode not initialized"));
  auto settings = app.state<release_settings::ReleaseSettings>();
  if (!settings) co_return r.reject(settings.error());

  if (meta->target == Target::Api) {
    auto reply = co_await pq_forward(app, std::move(body), std::move(binding), nullptr, std::move(*meta),
                                     identity_http::product_origin(**settings));
    if (!reply) co_return r.reject(Json(reply.error().text));
    co_return r.resolve_bytes(frame_reply(std::move(*reply)));
  }

  auto identity_state = app.state<identity_http::IdentityState>();
  if (!identity_state) co_return r.reject(identity_state.error());
  auto identity = co_await identity_http::restored_client(app, **identity_state);
  // Must be read after the client is restored and before the send. Read later, it would already
  // include the new cookies and the change would go unnoticed.
  auto before = identity->cookie_header();
  // identity is copied, not moved, because its cookies are read again below.
  auto reply = co_await pq_forward(app, std::move(body), std::move(binding), identity, std::move(*meta), {});
  // Whatever the outcome, before it is looked at: the answer may have changed the cookies. Most
  // answers change none, and those need no trip to the blocking pool.
  if (identity->cookie_header() != before) {
    auto reseal = [&app, state = *identity_state, identity, before = std::move(before)] {
      identity_http::reseal(app, *state, *identity, before);
    };
    // Awaited before the page is answered, on failure as well as success, so the reseal has
    // finished by the time the page can send its next request.
    co_await app.runtime().spawn_blocking(std::move(reseal));
  }
  if (!reply) co_return r.reject(Json(reply.error().text));
  r.resolve_bytes(frame_reply(std::move(*reply)));
}
#pragma GCC diagnostic pop

}  // namespace morva::cloud
