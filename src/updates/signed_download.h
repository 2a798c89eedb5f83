#pragma once
// The one way an update reaches this program: bytes fetched within a limit, their minisign
// signature verified with the release keys, then the caller's own checks. The front-end
// update (its manifest and archive) and the native-client update (its release document and
// executable) both come through here; each turns `Error` into its own words.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/minisign.h"
#include "task/runtime.h"
#include "net/http_client.h"

namespace morva::signed_download {

// Which answers carry the document: only 200, or any 2xx. Either way the body of any other
// answer is neither read nor counted, so an error page of any size is reported by its status.
enum class Accept { ok, success };

// One GET of at most `limit` body bytes, counted as they arrive (a body of exactly the limit
// is whole). Pass it to a coroutine as a named value: g++ 12 destroys a braced temporary
// argument of a co_await twice.
struct Fetch {
  std::string url;
  std::size_t limit = 0;
  Accept accept = Accept::success;
};

struct Error {
  enum class Kind {
    transport,  // no answer came: `failure`
    status,     // an answer that does not carry the document: `status`
    too_large,  // the body passed `limit`
    no_key,     // none of the keys decodes: `minisign`
    signature,  // the signature does not decode, or no key verifies it: `minisign`
  };
  Kind kind = Kind::transport;
  std::string url;  // of the fetch (transport, status, too_large)
  std::size_t limit = 0;
  long status = 0;
  http_client::Failure failure;
  minisign::Error minisign = minisign::Error::malformed_signature;
};

boost::asio::awaitable<std::expected<std::string, Error>> fetch(task::Runtime& runtime,
                                                                std::shared_ptr<const http_client::Client> client,
                                                                Fetch request);

// Whether `signature` (a minisign signature file's text) signs `bytes` with one of `keys`
// (key lines or whole public-key files, surrounding white space ignored; a key that does not
// decode is passed over). Answers the trusted comment, which the signature covers.
std::expected<std::string, Error> verify(std::string_view bytes, std::string_view signature,
                                         std::span<const std::string> keys);

// What to download and how it is signed: the signature file's text, or a detached signature
// file fetched after the bytes (text as the format has it, so it must be UTF-8).
struct Download {
  Fetch bytes;
  std::variant<std::string, Fetch> signature;
  std::vector<std::string> keys;
};

// Verified bytes, with the trusted comment their signature carries.
struct Signed {
  std::string bytes;
  std::string trusted_comment;
};

// Fetch, then the signature, then verify; the first failure ends it.
boost::asio::awaitable<std::expected<Signed, Error>> fetch_verified(task::Runtime& runtime,
                                                                    std::shared_ptr<const http_client::Client> client,
                                                                    Download download);

// The whole pipeline: `fetch_verified`, its failure put in the caller's words by `describe`
// (Error -> E), then `check` (Signed -> std::expected<T, E>) on what verified.
template <class Check, class Describe>
boost::asio::awaitable<std::invoke_result_t<Check&, Signed>> run(task::Runtime& runtime,
                                                                 std::shared_ptr<const http_client::Client> client,
                                                                 Download download, Check check, Describe describe) {
  auto verified = co_await fetch_verified(runtime, std::move(client), std::move(download));
  if (!verified) co_return std::unexpected(describe(verified.error()));
  co_return check(std::move(*verified));
}

}  // namespace morva::signed_download
