/*
 * Serves the app scheme by moving each request to the blocking pool, where the answer is put
 * together. The active bundle is asked first, through a short list of file names made from the
 * request path; then come the embedded pages, then a 404. HTML from the bundle has its inline
 * scripts hashed on each request and added to the policy, while embedded HTML uses hashes the
 * assets already hold.
 */
#include "web_bundle/protocol.h"

#include "base/ascii.h"
#include "base/fs.h"
#include "base/html_scripts.h"
#include "crypto/sha256.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "framework/assets.h"
#include "web_bundle/store.h"

namespace morva::web_bundle {

using framework::SchemeRequest;
using framework::SchemeResponse;

namespace {

// "{scheme}://{host}" of the request, without port or user.
std::string origin_of(std::string_view url) {
  std::string scheme = "app";
  if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 &&
                                  url.find_first_of("/?#") > colon) {
    scheme = std::string(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  std::string host;
  if (url.starts_with("//")) {
    // When nothing follows the host, the search gives npos; npos - 2 is still longer than the
    // text, so `substr` takes all that is left.
    std::string_view authority = url.substr(2, url.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed address keeps its colons; a port goes.
    auto end = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    // The search starts at the closing bracket, past the address's own colons: in "[::1]:8080" the
    // bracket is at 4 and the port's colon at 5, which leaves "[::1]".
    auto port = authority.find(':', end == std::string_view::npos ? 0 : end);
    host = std::string(authority.substr(0, port));
  }
  if (host.empty()) host = "localhost";
  return scheme + "://" + host;
}

// The request path as a file under the bundle: the candidates in the order they are tried.
std::vector<std::string> candidates(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  // The query is cut off before decoding, so an encoded '?' or '#' stays part of the name. The
  // checks below must see the decoded text, or an encoded ".." would pass them.
  const std::string decoded = percent::decode(path);
  std::string_view rel = decoded;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty()) rel = "index.html";

  // Plain: names only, no ".." anywhere, no "." first, and nothing the system would cut at.
  bool plain = rel.find('\0') == std::string_view::npos;
  // True until a named part has been seen: "./a" is refused, "a/./b" passes. Empty parts, as in
  // "a//b", do not count as names.
  bool first = true;
  for (std::string_view rest = rel; plain && !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == ".." || (first && part == ".")) plain = false;
    if (!part.empty() && part != ".") first = false;
  }
  if (!plain) return {"index.html"};
  const std::string r(rel);
  // "docs/intro" tries "docs/intro", "docs/intro.html", "docs/intro/index.html" and then
  // "index.html". As that last name ends the list for any path, an active bundle with a readable
  // index.html answers all requests, and `respond` does not get to the embedded pages.
  return {r, r + ".html", r + "/index.html", "index.html"};
}

}  // namespace

std::optional<Store::Asset> Store::read_asset(std::string_view path) const {
  auto dir = active_dir();
  if (!dir) return std::nullopt;
  for (auto& name : candidates(path)) {
    // The asset carries the name that matched, not the path asked for: `respond` takes the MIME
    // type and the ".html" test from it, so "/" is still treated as a page.
    if (auto bytes = fs::read_beneath(*dir, name, max_file_)) return Asset{std::move(name), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string csp_with_script_hashes(std::string_view policy, std::span<const std::string> sources) {
  std::string joined;
  for (const auto& s : sources) {
    if (!joined.empty()) joined += ' ';
    joined += s;
  }
  std::string out;
  // Each pass after the first puts back the ';' that the split removed. A policy ending in ';'
  // keeps it, because the empty last piece gets a pass of its own.
  for (bool first = true;; first = false) {
    const auto end = policy.find(';');
    std::string_view piece = policy.substr(0, end);
    if (!first) out += ';';
    std::string_view lead = piece;
    while (!lead.empty() && ascii::is_space(lead.front())) lead.remove_prefix(1);
    if (lead.starts_with("script-src")) {
      while (!piece.empty() && ascii::is_space(piece.back())) piece.remove_suffix(1);
      out += piece;
      out += ' ';
      out += joined;
    } else {
      out += piece;
    }
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return out;
}

SchemeResponse respond(framework::App& app, const SchemeRequest& request) {
  const std::string origin = origin_of(request.url);
  const std::string_view path = framework::request_path(request.url);
  const auto& policy = app.config().security.csp;

  SchemeResponse response;
  // Moves `response` out, so it can run only once per request, and a status other than the default
  // must be set before the call.
  auto answer = [&](std::string mime, std::optional<std::string> csp, framework::Bytes body) {
    response.headers.add("Content-Type", std::move(mime));
    response.headers.add("Access-Control-Allow-Origin", origin);
    if (csp) response.headers.add("Content-Security-Policy", std::move(*csp));
    response.body = std::move(body);
    return std::move(response);
  };

  if (auto bundle = app.state<WebBundle>()) {
    if (auto asset = (*bundle)->store.read_asset(path)) {
      std::string mime = framework::guess_mime(asset->name, asset->bytes);
      std::optional<std::string> csp;
      if (asset->name.ends_with(".html") && policy) {
        // The text is a copy used only to find scripts; the body sent is the file's own bytes.
        const std::string page = utf8::lossy(std::string(asset->bytes.begin(), asset->bytes.end()));
        std::vector<std::string> sources;
        for (auto script : html_scripts::inline_scripts(page, html_scripts::Rules::Plain))
          sources.push_back(sha256::script_source(script));
        // With no inline script the policy goes out untouched; appending an empty list would still
        // add a space.
        csp = sources.empty() ? *policy : csp_with_script_hashes(*policy, sources);
      }
      return answer(std::move(mime), std::move(csp), std::move(asset->bytes));
    }
  }

  if (auto page = framework::lookup_page(app.assets(), path)) {
    std::string mime = framework::guess_mime(page->key, page->bytes);
    std::optional<std::string> csp;
    if (policy && mime == "text/html") csp = framework::csp_with_hashes(*policy, app.assets().hashes(page->key));
    return answer(std::move(mime), std::move(csp), std::move(page->bytes));
  }
  response.status = 404;
  const std::string text = "not found: " + std::string(path);
  return answer("text/plain", std::nullopt, framework::Bytes(text.begin(), text.end()));
}

void protocol(framework::App& app, SchemeRequest request, framework::SchemeResponder responder) {
  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // keeps. Captures would live in the closure, a temporary that is gone when the task resumes.
  // `app` remains a reference and must outlive the task.
  app.runtime().spawn([](framework::App& app, SchemeRequest request,
                         framework::SchemeResponder responder) -> boost::asio::awaitable<void> {
    // Capturing by reference works because this frame stays suspended, with `request` in it, until
    // the pool has finished.
    auto response = co_await app.runtime().spawn_blocking([&] { return respond(app, request); });
    responder(std::move(response));
  }(app, std::move(request), std::move(responder)));
}

}  // namespace morva::web_bundle
