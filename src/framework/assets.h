#pragma once
// The embedded web front end: the static table the generator makes from assets/, the asset
// provider over it, and how the app scheme answers a request from any asset provider.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_format.h"
#include "framework/asset_provider.h"
#include "framework/error.h"
#include "framework/scheme.h"

namespace morva::framework {

struct AssetFile {
  std::string_view key;       // "/" + path under the front-end folder
  std::uint64_t offset = 0;   // of its Brotli stream in the blob
  std::uint64_t size = 0;     // of the stream
  std::uint64_t raw_size = 0;  // of the file
};

struct AssetPage {
  std::string_view key;
  std::span<const std::string_view> hashes;  // its inline scripts' sources, in document order
};

// Static data only; the generated table is constant-initialized. Entries sit in map-slot order.
struct AssetTable {
  std::span<const std::uint8_t> blob;
  std::span<const AssetFile> files;
  asset_format::MapIndex file_index;
  std::span<const std::string_view> script_hashes;  // one per ".js" and ".mjs" file
  std::span<const AssetPage> pages;                  // one per ".html" file
  asset_format::MapIndex page_index;

  const AssetFile* find_file(std::string_view key) const;
  const AssetPage* find_page(std::string_view key) const;
  std::span<const std::uint8_t> stream(const AssetFile& file) const { return blob.subspan(file.offset, file.size); }
};

// Made by the generator from assets/ (build/<preset>/generated/asset_table.cpp).
const AssetTable& embedded_asset_table();

// A file for a table made at run time: its Brotli stream and uncompressed size.
struct AssetSource {
  std::string key;
  Bytes stream;
  std::uint64_t size = 0;

  // Compressed the way the generator does it.
  static AssetSource of(std::string key, std::string_view content);
};

struct PageSource {
  std::string key;
  std::vector<std::string> hashes;
};

// An AssetTable together with the storage it points into, for tables made at run time.
class OwnedAssetTable {
 public:
  // Fails when a key appears twice among the files or among the pages.
  static Result<OwnedAssetTable> build(std::vector<AssetSource> files, std::vector<PageSource> pages = {},
                                       std::vector<std::string> script_hashes = {});
  const AssetTable& table() const;

 private:
  struct Storage;
  explicit OwnedAssetTable(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<const Storage> storage_;
};

class EmbeddedAssets final : public AssetProvider {
 public:
  // The table must outlive the provider.
  explicit EmbeddedAssets(const AssetTable& table) : table_(table) {}

  std::optional<Bytes> get(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const override;
  std::vector<std::string_view> hashes(std::string_view key) const override;

 private:
  const AssetTable& table_;
};

struct PageAnswer {
  std::string key;
  Bytes bytes;
};

// The path of an app-scheme URL: "app://localhost/channel/?x#y" gives "/channel/".
std::string_view request_path(std::string_view url);

// Answers a request path from the provider: the path without one trailing "/", percent-decoded
// and without its leading "/" (empty meaning "index.html"), tried as itself, with ".html", with
// "/index.html", then "index.html" alone.
std::optional<PageAnswer> lookup_page(const AssetProvider& assets, std::string_view path);

// The policy with the sources appended to every directive that starts with "script-src".
std::string csp_with_hashes(std::string_view policy, std::span<const std::string_view> sources);

// Content type by extension, else by a look at the content, else "application/octet-stream".
std::string guess_mime(std::string_view path, std::span<const std::uint8_t> content);

// The app scheme's answer from the provider: 200 with the content type, plus for HTML the
// policy with the page's hashes when a policy is given; 404 with an empty body when even the
// root page is missing.
SchemeResponse serve_embedded(const AssetProvider& assets, const std::optional<std::string>& policy,
                              const SchemeRequest& request);

}  // namespace morva::framework
