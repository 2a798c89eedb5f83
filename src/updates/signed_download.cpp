/*
 * Fetches a document and its minisign signature and hands the bytes on only when one of the given
 * keys verifies them. One coroutine turns a GET into a body or an error that names the URL, and
 * the verification works on memory alone. The combined download takes the document first, then the
 * signature, either given as text or fetched in turn, and ends at the first failure. No state is
 * kept between calls.
 */
#include "updates/signed_download.h"

#include <optional>

#include "base/ascii.h"
#include "base/error.h"
#include "base/utf8.h"

namespace morva::signed_download {

boost::asio::awaitable<std::expected<std::string, Error>> fetch(task::Runtime& runtime,
                                                                std::shared_ptr<const http_client::Client> client,
                                                                Fetch request) {
  http_client::Request get;
  get.url = request.url;
  get.max_body = request.limit;  // counted as the body arrives, before each piece is kept
  get.skip_error_body = true;
  auto answer = co_await http_client::fetch(runtime, std::move(client), std::move(get));
  // Tested before the general transport case, which would otherwise take this failure too and lose
  // the limit. The URL in the request is still whole here, since `get` received a copy.
  if (!answer && answer.error().kind == http_client::Kind::too_large)
    co_return std::unexpected(Error{.kind = Error::Kind::too_large, .url = std::move(request.url), .limit = request.limit});
  if (!answer) co_return std::unexpected(Error{.kind = Error::Kind::transport, .url = std::move(request.url),
                                               .failure = std::move(answer.error())});
  // A 206 is a status error under `Accept::ok` but a document under `Accept::success`; a 304 is
  // refused by both.
  const bool carries = request.accept == Accept::ok ? answer->status == 200
                                                     : answer->status >= 200 && answer->status <= 299;
  if (!carries)
    co_return std::unexpected(Error{.kind = Error::Kind::status, .url = std::move(request.url), .status = answer->status});
  co_return std::move(answer->body);
}

std::expected<std::string, Error> verify(std::string_view bytes, std::string_view signature,
                                         std::span<const std::string> keys) {
  // Keys first: a configuration without a usable key is named as such, whatever it is asked to verify.
  std::vector<minisign::PublicKey> usable;
  for (const auto& text : keys)
    if (auto key = minisign::decode_key(ascii::trim(text))) usable.push_back(*key);
  if (usable.empty()) return std::unexpected(Error{.kind = Error::Kind::no_key, .minisign = minisign::Error::malformed_key});
  auto decoded = minisign::decode_signature(signature);
  if (!decoded) return std::unexpected(Error{.kind = Error::Kind::signature, .minisign = decoded.error()});
  std::optional<minisign::Error> refused;
  // Keys are tried in the order given and the first that verifies ends the loop. If the second of
  // two keys made the signature, the first one's refusal is noted and then dropped.
  for (const auto& key : usable) {
    auto ok = minisign::verify(bytes, *decoded, key);
    if (ok) return std::move(decoded->trusted_comment);
    refused = ok.error();
  }
  // `refused` holds a value here: `usable` is not empty, and each pass that does not return sets
  // it. With several keys the caller sees the last one's refusal.
  return std::unexpected(Error{.kind = Error::Kind::signature, .minisign = *refused});
}

boost::asio::awaitable<std::expected<Signed, Error>> fetch_verified(task::Runtime& runtime,
                                                                    std::shared_ptr<const http_client::Client> client,
                                                                    Download download) {
  // `client` is copied here because a detached signature needs it for a second fetch, which may
  // then move it.
  MORVA_CO_TRY(auto bytes, co_await fetch(runtime, client, std::move(download.bytes)));
  std::string signature;
  if (auto* detached = std::get_if<Fetch>(&download.signature)) {
    MORVA_CO_TRY(auto file, co_await fetch(runtime, std::move(client), std::move(*detached)));
    if (!utf8::valid(file))
      co_return std::unexpected(Error{.kind = Error::Kind::signature, .minisign = minisign::Error::malformed_signature});
    signature = std::move(file);
  } else {
    signature = std::move(std::get<std::string>(download.signature));
  }
  MORVA_CO_TRY(auto comment, verify(bytes, signature, download.keys));
  // `verify` only viewed `bytes`, so they can be moved out now, but not before it has returned.
  co_return Signed{std::move(bytes), std::move(comment)};
}

}  // namespace morva::signed_download
