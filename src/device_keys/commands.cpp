/*
 * Answers the page's device-key commands, which manage the wrapping key, seal and unseal data, and
 * read and write a store of named values. A command first checks and decodes its arguments in the
 * coroutine, then moves what the work needs into a closure that `blocking` runs on the pool, and
 * finally turns the result into one answer on the responder. Binary values travel as base64url
 * text in both directions, and failures travel as DkError records.
 */
#include "device_keys/commands.h"

#include <exception>
#include <string_view>
#include <string>
#include <utility>


#include "base/base64.h"
#include "device_keys/key_source.h"
#include "device_keys/sealed.h"
#include "device_keys/store.h"
#include "framework/args.h"

namespace morva::device_keys {

namespace {

namespace args = framework::args;
using boost::asio::awaitable;

// Runs `fn` (answering a DkResult) on the blocking pool; a task that throws answers
// "UnknownError" with its text.
template <class F, class R = std::invoke_result_t<F>>
awaitable<R> blocking(framework::App& app, F fn) {
  // The text is kept outside the handlers so that both kinds of exception end in the same return
  // below. The work's own DkError results pass through untouched.
  std::string failure;
  try {
    co_return co_await app.runtime().spawn_blocking(std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(DkError::io(Error("the blocking task failed: " + failure)));
}

// Answers null or the rejection.
void reply(const framework::Responder& r, const DkResult<>& result) {
  // The return keeps a rejected call from being resolved as well.
  if (!result) return r.reject(result.error().to_json());
  r.resolve(nullptr);
}

// Binary output as the answer's text.
void reply_text(const framework::Responder& r, std::span<const std::byte> bytes) {
  r.resolve(OrderedJson(base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))));
}

// A required string argument, read in place (values reach 5.5 MB); on a refusal the call is
// answered with the framework's own text and nothing comes back.
const std::string* text_arg(const framework::InvokeRequest& call, const framework::Responder& r,
                            std::string_view key) {
  auto found = args::required<const Json*>(call, key);
  // The pointer leads into the request's own data, so it is good only while `call` lives. The
  // commands take `call` by value, which keeps it in the coroutine's frame across the wait.
  if (found && (*found)->is_string()) return &(*found)->get_ref<const std::string&>();
  // A missing argument already has its refusal in `found`. One that is present but not a string is
  // asked for again as a string, just to get the framework's text for the wrong type.
  r.reject(OrderedJson((found ? args::required<std::string>(call, key).error() : found.error()).text));
  return nullptr;
}

}  // namespace

awaitable<void> ensure_command(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  // The closure is mutable because `get` and `destroy` are not const, and it names its return type
  // so that the `{}` below becomes a DkResult.
  auto work = [source = KeychainKeySource(app)]() mutable -> DkResult<> {
    // Passing true creates the key when there is none, so repeating the command keeps an existing
    // key.
    MORVA_TRY(source.get(true));  // the key itself is wiped here, unused
    return {};
  };
  reply(r, co_await blocking(app, std::move(work)));
}

awaitable<void> destroy_command(framework::App& app, framework::InvokeRequest, framework::Responder r) {
  auto work = [source = KeychainKeySource(app)]() mutable -> DkResult<> { return source.destroy(); };
  reply(r, co_await blocking(app, std::move(work)));
}

awaitable<void> wrap_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto data_text = text_arg(call, r, "data");
  // `text_arg` has already answered the call, so the command just ends; rejecting here would
  // answer twice.
  if (!data_text) co_return;
  auto aad_text = text_arg(call, r, "aad");
  if (!aad_text) co_return;
  // Decoding comes before the pool is involved, so a malformed or oversized argument is refused
  // without a keyring read.
  auto data = decode_b64_arg("data", *data_text, kDataLimit);
  if (!data) co_return r.reject(data.error().to_json());
  auto aad = decode_b64_arg("aad", *aad_text, kAadLimit);
  if (!aad) co_return r.reject(aad.error().to_json());
  // The decoded buffers move into the closure, and the spans are taken inside it, so they point at
  // memory the task itself owns.
  auto work = [source = KeychainKeySource(app), data = std::move(*data), aad = std::move(*aad)]() mutable {
    return wrap_with(source, data.span(), aad.span());
  };
  auto blob = co_await blocking(app, std::move(work));
  if (!blob) co_return r.reject(blob.error().to_json());
  reply_text(r, std::as_bytes(std::span(*blob)));
}

awaitable<void> unwrap_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto data_text = text_arg(call, r, "data");
  if (!data_text) co_return;
  auto aad_text = text_arg(call, r, "aad");
  if (!aad_text) co_return;
  // Here "data" is a sealed blob rather than plaintext, hence its own limit. The associated data
  // keeps the limit it has when wrapping.
  auto blob = decode_b64_arg("data", *data_text, kBlobLimit);
  if (!blob) co_return r.reject(blob.error().to_json());
  auto aad = decode_b64_arg("aad", *aad_text, kAadLimit);
  if (!aad) co_return r.reject(aad.error().to_json());
  auto work = [source = KeychainKeySource(app), blob = std::move(*blob), aad = std::move(*aad)]() mutable {
    return unwrap_with(source, blob.span(), aad.span());
  };
  auto plaintext = co_await blocking(app, std::move(work));
  if (!plaintext) co_return r.reject(plaintext.error().to_json());
  reply_text(r, plaintext->span());
}

awaitable<void> store_get_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto name = text_arg(call, r, "name");
  if (!name) co_return;
  auto store = store_for(app);
  if (!store) co_return r.reject(store.error().to_json());
  // The name is copied, not pointed at, so the task does not depend on the request's data.
  auto work = [store = std::move(*store), name = *name] { return store.get(name); };
  auto value = co_await blocking(app, std::move(work));
  if (!value) co_return r.reject(value.error().to_json());
  // Two levels are unpacked: the outer result says whether the read worked, the inner one whether
  // a value exists. A missing name is a success that answers null, while a stored value answers as
  // text.
  if (!*value) co_return r.resolve(nullptr);
  reply_text(r, std::as_bytes(std::span(**value)));
}

awaitable<void> store_put_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto name = text_arg(call, r, "name");
  if (!name) co_return;
  auto value_text = text_arg(call, r, "value");
  if (!value_text) co_return;
  // The name is checked before the value is decoded, so a bad name costs no decoding and is the
  // error reported when both are bad.
  if (auto valid = validate_name(*name); !valid) co_return r.reject(valid.error().to_json());
  auto value = decode_b64_arg("value", *value_text, kValueLimit);
  if (!value) co_return r.reject(value.error().to_json());
  auto store = store_for(app);
  if (!store) co_return r.reject(store.error().to_json());
  // The value moves into the closure because its decoded bytes must last until `put` has run on
  // the pool.
  auto work = [store = std::move(*store), name = *name, value = std::move(*value)] {
    return store.put(name, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  };
  reply(r, co_await blocking(app, std::move(work)));
}

awaitable<void> store_delete_command(framework::App& app, framework::InvokeRequest call, framework::Responder r) {
  auto name = text_arg(call, r, "name");
  if (!name) co_return;
  auto store = store_for(app);
  if (!store) co_return r.reject(store.error().to_json());
  auto work = [store = std::move(*store), name = *name] { return store.remove(name); };
  reply(r, co_await blocking(app, std::move(work)));
}

}  // namespace morva::device_keys
