/*
 * Answers requests for front-end files from a hash-indexed table over one compressed blob, and can
 * build such a table at run time. A lookup turns the key into one slot, compares the key stored
 * there, cuts the stream out of the blob and decompresses it. OwnedAssetTable::build arranges
 * entries in the slot order computed by asset_format::build and keeps the data behind the table's
 * views in one shared storage. EmbeddedAssets puts the provider interface over a table, and
 * serve_embedded works through that interface alone.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <cstdlib>
#include <utility>

namespace morva::framework {
namespace {

template <class Entry>
const Entry* find_entry(std::span<const Entry> entries, const asset_format::MapIndex& index, std::string_view key) {
  const auto slot = asset_format::find(key, index, entries.size());
  // No slot means an empty table. In a filled one an unknown key also gets a slot, one that
  // belongs to another key, so the comparison below is what rejects it.
  if (!slot) return nullptr;
  const Entry& entry = entries[*slot];
  return entry.key == key ? &entry : nullptr;
}

// The table records each file's size, so the stream is decoded in one call straight into a
// buffer of the right size; a stream that decodes to any other size counts as corrupt.
std::optional<Bytes> inflate(std::span<const std::uint8_t> stream, std::uint64_t size) {
  Bytes out(size);
  // An empty vector may return a null data(), so for an empty file the decoder gets the address of
  // this byte with a capacity of 0.
  std::uint8_t none = 0;
  // Goes in as the capacity and comes back as the number of bytes written. With a recorded size of
  // 10, a stream of 12 bytes fails in the decoder, while one of 8 succeeds there and is caught by
  // the comparison.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.empty() ? &none : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size()) {
    return std::nullopt;
  }
  return out;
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

// Owns what the table's views point at. Keys and texts must not be moved or reallocated once
// viewed: a short string can keep its characters inside the object, so moving it would leave the
// view dangling.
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
  // The layout keeps positions and displacements but no key views, so the keys can be moved out of
  // the sources later.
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
  // Streams are joined in slot order. With order {2, 0, 1} and input streams of 30, 10 and 20
  // bytes, the offsets by slot are 0, 20 and 50.
  for (const std::size_t i : file_layout->order) {
    offsets.push_back(s->blob.size());
    s->blob.insert(s->blob.end(), files[i].stream.begin(), files[i].stream.end());
    s->file_keys.push_back(std::move(files[i].key));
  }
  // A second pass, because file_keys could reallocate while it was growing. The streams were
  // copied, not moved, so their sizes can still be read here.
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
  // Moving the pointer leaves the Storage in place, so the table's spans stay valid. Copies of the
  // result share it, and it lives as long as the last of them.
  return OwnedAssetTable(std::move(s));
}

const AssetTable& OwnedAssetTable::table() const { return storage_->table; }

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
  const AssetFile* file = table_.find_file(key);
  if (!file) return std::nullopt;
  return inflate(table_.stream(*file), file->raw_size);
}

void EmbeddedAssets::for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  // Files come in slot order, which depends on the hashes and not on names or input order.
  for (const AssetFile& file : table_.files) fn(file.key, table_.stream(file));
}

std::vector<std::string_view> EmbeddedAssets::hashes(std::string_view key) const {
  // A key without a page entry still gets these shared sources. The result holds views, so it must
  // not outlive the table's data.
  std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
  if (const AssetPage* page = table_.find_page(key)) out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

SchemeResponse serve_embedded(const AssetProvider& assets, const std::optional<std::string>& policy,
                              const SchemeRequest& request) {
  auto page = lookup_page(assets, request_path(request.url));
  if (!page) return SchemeResponse{.status = 404};
  return page_response(std::move(*page), policy, [&](std::string_view key) { return assets.hashes(key); });
}

}  // namespace morva::framework
