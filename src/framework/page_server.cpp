/*
 * Turns a request for a front-end file into a response. The path cut from the URL by request_path
 * goes to lookup_page, which tries a few keys against the source; the page it finds goes to
 * page_response, which sets the content type and, for HTML, the security policy. The source is
 * reached only through the getters passed in, and nothing is kept between calls. The key that
 * matched, not the requested path, decides the type and the script hashes.
 */
#include "framework/page_server.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/percent.h"
#include "framework/json.h"

namespace morva::framework {
namespace {

// Gives a view into `text`, empty when there is nothing but blanks. For " a b " first is 1 and
// last is 3, so 3 characters remain.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f");
  return text.substr(first, last - first + 1);
}


struct MimeByExtension {
  std::string_view extension;
  std::string_view mime;
};

// The size must equal the number of rows. Spare rows would have an empty extension, which matches
// a path without one and would give it an empty type before the content is looked at.
constexpr std::array<MimeByExtension, 31> kMimeByExtension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"wav", "audio/wav"},
    // A model is opaque bytes; it must never be sniffed into something a page would run.
    {"tflite", "application/octet-stream"},
}};

// The dot is looked for after the last slash, so "/v1.2/readme" has no extension, and "/a.tar.gz"
// has "gz".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Checks binary signatures first, then skips leading blanks and looks for markup or JSON. Nothing
// means that no rule matched.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  struct Magic {
    std::string_view prefix;
    std::string_view mime;
  };
  // Signatures that start with a zero byte need their length given: read as a plain C string they
  // would be empty, and every content starts with an empty prefix.
  static constexpr std::array<Magic, 9> kMagic{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
  }};
  for (const auto& magic : kMagic) {
    if (text.starts_with(magic.prefix)) return magic.mime;
  }
  // RIFF is a container shared with other formats such as WAV, so the form name at bytes 8 to 11
  // decides. The size check keeps substr within the content.
  if (text.size() >= 12 && text.starts_with("RIFF") && text.substr(8, 4) == "WEBP") return "image/webp";

  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // For content of blanks alone the search gives npos; capped to the size, it leaves an empty body
  // instead of making substr throw.
  body = body.substr(std::min(body.size(), body.find_first_not_of(" \t\r\n\f")));
  if (body.starts_with("<!--")) return "text/html";
  static constexpr std::array<std::string_view, 10> kHtmlStarts{
      "<!doctype html", "<html", "<head", "<body", "<script", "<title", "<style", "<div", "<p", "<iframe"};
  for (const std::string_view start : kHtmlStarts) {
    // The character after the name must end it, so "<p>" and "<p class" count but "<pre>" does
    // not. The strict size test makes that character safe to read.
    if (body.size() > start.size() && ascii::iequals(body.substr(0, start.size()), start) &&
        (body[start.size()] == '>' || body[start.size()] == ' ' || body[start.size()] == '\t' ||
         body[start.size()] == '\n' || body[start.size()] == '\r')) {
      return "text/html";
    }
  }
  if (body.starts_with("<svg")) return "image/svg+xml";
  // The first character is checked so that a text file holding just 42, which is valid JSON too,
  // is not served as JSON.
  if ((body.starts_with('{') || body.starts_with('[')) && Json::accept(body)) return "application/json";
  return std::nullopt;
}

}  // namespace

std::string_view request_path(std::string_view url) {
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
    url.remove_prefix(std::min(url.size(), url.find_first_of("/?#")));
  }
  return url.substr(0, url.find_first_of("?#"));
}

// "/channel/" tries "/channel", "/channel.html", "/channel/index.html" and at last "/index.html".
// An unknown path therefore gets the front page, and nothing is returned only when the source
// lacks that as well.
std::optional<PageAnswer> lookup_page(const AssetGetter& get, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = percent::decode(path);
  std::string_view relative = decoded;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) relative = "index.html";

  const std::string base = "/" + std::string(relative);
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto bytes = get(key)) return PageAnswer{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::optional<PageAnswer> lookup_page(const AssetProvider& assets, std::string_view path) {
  return lookup_page([&](std::string_view key) { return assets.get(key); }, path);
}

// "default-src 'self'; script-src 'self';" with one source X gives "default-src 'self'; script-src
// 'self' X". Empty directives are dropped, and a policy without a script-src directive gains no
// sources.
std::string csp_with_hashes(std::string_view policy, std::span<const std::string_view> sources) {
  std::string out;
  while (!policy.empty()) {
    const auto end = std::min(policy.size(), policy.find(';'));
    const std::string_view directive = trim(policy.substr(0, end));
    // The last directive has no ";" after it, so the step past it is capped to what is left.
    policy.remove_prefix(std::min(policy.size(), end + 1));
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;
    // The prefix test also takes in script-src-elem and script-src-attr.
    if (!directive.starts_with("script-src")) continue;
    for (const std::string_view source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// A known extension wins and the content is not read. The type carries no charset, which the exact
// comparison in page_response relies on.
std::string guess_mime(std::string_view path, std::span<const std::uint8_t> content) {
  const std::string_view extension = extension_of(path);
  for (const auto& entry : kMimeByExtension) {
    if (ascii::iequals(entry.extension, extension)) return std::string(entry.mime);
  }
  return std::string(sniff(content).value_or("application/octet-stream"));
}

SchemeResponse page_response(PageAnswer page, const std::optional<std::string>& policy, const HashGetter& hashes) {
  SchemeResponse response;
  const std::string mime = guess_mime(page.key, page.bytes);
  if (policy && mime == "text/html") {
    const auto sources = hashes(page.key);
    response.headers.set("Content-Security-Policy", csp_with_hashes(*policy, sources));
  }
  response.headers.set("Content-Type", mime);
  // Moved last, since guess_mime needs the bytes above.
  response.body = std::move(page.bytes);
  return response;
}

}  // namespace morva::framework
