#pragma once
// The embedded web front end: the static table the generator makes from assets/, the asset
// provider over it, and the app scheme's answers from it (the rules are in page_server.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_format.h"
#include "framework/asset_provider.h"
#include "base/error.h"
#include "framework/page_server.h"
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

// The app scheme's answer from the provider: 200 with the content type, plus for HTML the
// policy with the page's hashes when a policy is given; 404 with an empty body when even the
// root page is missing.
SchemeResponse serve_embedded(const AssetProvider& assets, const std::optional<std::string>& policy,
                              const SchemeRequest& request);

}  // namespace morva::framework
