#include "framework/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "base/percent.h"
#include "framework/json.h"

namespace morva::framework {
namespace {

template <class Entry>
const Entry* find_entry(std::span<const Entry> entries, const asset_format::MapIndex& index, std::string_view key) {
  const auto slot = asset_format::find(key, index, entries.size());
  if (!slot) return nullptr;
  const Entry& entry = entries[*slot];
  return entry.key == key ? &entry : nullptr;
}

// The table records each file's size, so the stream is decoded in one call straight into a
// buffer of the right size; a stream that decodes to any other size counts as corrupt.
std::optional<Bytes> inflate(std::span<const std::uint8_t> stream, std::uint64_t size) {
  Bytes out(size);
  std::uint8_t none = 0;
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.empty() ? &none : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f");
  return text.substr(first, last - first + 1);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct MimeByExtension {
  std::string_view extension;
  std::string_view mime;
};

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

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> content) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  struct Magic {
    std::string_view prefix;
    std::string_view mime;
  };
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
  if (text.size() >= 12 && text.starts_with("RIFF") && text.substr(8, 4) == "WEBP") return "image/webp";

  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = body.substr(std::min(body.size(), body.find_first_not_of(" \t\r\n\f")));
  if (body.starts_with("<!--")) return "text/html";
  static constexpr std::array<std::string_view, 10> kHtmlStarts{
      "<!doctype html", "<html", "<head", "<body", "<script", "<title", "<style", "<div", "<p", "<iframe"};
  for (const std::string_view start : kHtmlStarts) {
    if (body.size() > start.size() && iequals(body.substr(0, start.size()), start) &&
        (body[start.size()] == '>' || body[start.size()] == ' ' || body[start.size()] == '\t' ||
         body[start.size()] == '\n' || body[start.size()] == '\r')) {
      return "text/html";
    }
  }
  if (body.starts_with("<svg")) return "image/svg+xml";
  if ((body.starts_with('{') || body.starts_with('[')) && Json::accept(body)) return "application/json";
  return std::nullopt;
}

}  // namespace

const AssetFile* AssetTable::find_file(std::string_view key) const { return find_entry(files, file_index, key); }
const AssetPage* AssetTable::find_page(std::string_view key) const { return find_entry(pages, page_index, key); }

AssetSource AssetSource::of(std::string key, std::string_view content) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  auto stream = asset_format::compress(bytes);
  // The encoder fails only when memory runs out; there is no table to make then.
  if (!stream) std::abort();
  return AssetSource{std::move(key), std::move(*stream), content.size()};
}

struct OwnedAssetTable::Storage {
  Bytes blob;
  std::vector<std::string> file_keys;
  std::vector<AssetFile> files;
  std::vector<asset_format::Displacement> file_displacements;
  std::vector<std::string> script_texts;
  std::vector<std::string_view> script_hashes;
  std::vector<std::string> page_keys;
  std::vector<std::vector<std::string>> page_texts;
  std::vector<std::vector<std::string_view>> page_hashes;
  std::vector<AssetPage> pages;
  std::vector<asset_format::Displacement> page_displacements;
  AssetTable table;
};

Result<OwnedAssetTable> OwnedAssetTable::build(std::vector<AssetSource> files, std::vector<PageSource> pages,
                                               std::vector<std::string> script_hashes) {
  const auto layout_of = [](const auto& sources) {
    std::vector<std::string_view> keys;
    keys.reserve(sources.size());
    for (const auto& source : sources) keys.push_back(source.key);
    return asset_format::build(keys);
  };
  auto file_layout = layout_of(files);
  if (!file_layout) return fail("asset table: a file key appears twice");
  auto page_layout = layout_of(pages);
  if (!page_layout) return fail("asset table: a page key appears twice");

  // Every vector is complete before any view into it is taken, and the storage never moves.
  auto s = std::make_shared<Storage>();
  std::vector<std::uint64_t> offsets;
  for (const std::size_t i : file_layout->order) {
    offsets.push_back(s->blob.size());
    s->blob.insert(s->blob.end(), files[i].stream.begin(), files[i].stream.end());
    s->file_keys.push_back(std::move(files[i].key));
  }
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const AssetSource& source = files[file_layout->order[slot]];
    s->files.push_back({s->file_keys[slot], offsets[slot], source.stream.size(), source.size});
  }
  s->file_displacements = std::move(file_layout->displacements);

  s->script_texts = std::move(script_hashes);
  s->script_hashes.assign(s->script_texts.begin(), s->script_texts.end());

  for (const std::size_t i : page_layout->order) {
    s->page_keys.push_back(std::move(pages[i].key));
    s->page_texts.push_back(std::move(pages[i].hashes));
  }
  for (const auto& texts : s->page_texts) s->page_hashes.emplace_back(texts.begin(), texts.end());
  for (std::size_t slot = 0; slot < s->page_keys.size(); ++slot) {
    s->pages.push_back({s->page_keys[slot], s->page_hashes[slot]});
  }
  s->page_displacements = std::move(page_layout->displacements);

  s->table = AssetTable{
      .blob = s->blob,
      .files = s->files,
      .file_index = {file_layout->seed, s->file_displacements},
      .script_hashes = s->script_hashes,
      .pages = s->pages,
      .page_index = {page_layout->seed, s->page_displacements},
  };
  return OwnedAssetTable(std::move(s));
}

const AssetTable& OwnedAssetTable::table() const { return storage_->table; }

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
  const AssetFile* file = table_.find_file(key);
  if (!file) return std::nullopt;
  return inflate(table_.stream(*file), file->raw_size);
}

void EmbeddedAssets::for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const AssetFile& file : table_.files) fn(file.key, table_.stream(file));
}

std::vector<std::string_view> EmbeddedAssets::hashes(std::string_view key) const {
  std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
  if (const AssetPage* page = table_.find_page(key)) out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

std::string_view request_path(std::string_view url) {
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
    url.remove_prefix(std::min(url.size(), url.find_first_of("/?#")));
  }
  return url.substr(0, url.find_first_of("?#"));
}

std::optional<PageAnswer> lookup_page(const AssetProvider& assets, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = percent::decode(path);
  std::string_view relative = decoded;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) relative = "index.html";

  const std::string base = "/" + std::string(relative);
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.get(key)) return PageAnswer{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string csp_with_hashes(std::string_view policy, std::span<const std::string_view> sources) {
  std::string out;
  while (!policy.empty()) {
    const auto end = std::min(policy.size(), policy.find(';'));
    const std::string_view directive = trim(policy.substr(0, end));
    policy.remove_prefix(std::min(policy.size(), end + 1));
    if (directive.empty()) continue;
    if (!out.empty()) out += "; ";
    out += directive;
    if (!directive.starts_with("script-src")) continue;
    for (const std::string_view source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

std::string guess_mime(std::string_view path, std::span<const std::uint8_t> content) {
  const std::string_view extension = extension_of(path);
  for (const auto& entry : kMimeByExtension) {
    if (iequals(entry.extension, extension)) return std::string(entry.mime);
  }
  return std::string(sniff(content).value_or("application/octet-stream"));
}

SchemeResponse serve_embedded(const AssetProvider& assets, const std::optional<std::string>& policy,
                              const SchemeRequest& request) {
  auto answer = lookup_page(assets, request_path(request.url));
  if (!answer) return SchemeResponse{.status = 404};
  SchemeResponse response;
  const std::string mime = guess_mime(answer->key, answer->bytes);
  if (policy && mime == "text/html") {
    const auto sources = assets.hashes(answer->key);
    response.headers.set("Content-Security-Policy", csp_with_hashes(*policy, sources));
  }
  response.headers.set("Content-Type", mime);
  response.body = std::move(answer->bytes);
  return response;
}

}  // namespace morva::framework
