// Build-time generator: embeds the web front end.
//
//   gen_assets <assets_dir> <out_dir>
//
// Writes into out_dir:
//   asset_blob.bin   every file compressed as one Brotli stream, streams back to back (key order)
//   asset_blob.S     puts the blob into .rodata with .incbin
//   asset_table.cpp  defines embedded_asset_table(): file and page maps, script hashes
// Each output is rewritten only when its content changed, so an unchanged front end rebuilds
// nothing downstream.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/html_scripts.h"
#include "crypto/sha256.h"
#include "framework/asset_format.h"
#include "gen_output.h"

namespace fs = std::filesystem;
namespace format = morva::framework::asset_format;

namespace {

struct Asset {
  std::string key;
  fs::path path;
  std::string content;
  std::vector<std::uint8_t> stream;
  std::uint64_t offset = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "[gen_assets] %s\n", message.c_str());
  std::exit(1);
}

std::vector<Asset> collect(const fs::path& root) {
  std::vector<Asset> assets;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    assets.push_back({"/" + it->path().lexically_relative(root).generic_string(), it->path(), {}, {}, 0});
  }
  if (error) die("cannot walk " + root.string() + ": " + error.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return assets;
}

// Quality 11 is slow, so the files are compressed on every core; each result has its own slot,
// which keeps the output independent of the scheduling.
void compress_all(std::vector<Asset>& assets) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < assets.size();) {
      Asset& asset = assets[i];
      auto content = gen::read_file(asset.path);
      std::optional<std::vector<std::uint8_t>> stream;
      if (content) {
        asset.content = std::move(*content);
        stream = format::compress(
            std::span(reinterpret_cast<const std::uint8_t*>(asset.content.data()), asset.content.size()));
      }
      if (!stream) {
        failed = true;
        return;
      }
      asset.stream = std::move(*stream);
    }
  };
  std::vector<std::jthread> workers;
  const unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
  workers.clear();
  if (failed) die("cannot read or compress a file of the front end");
}

std::string source_of(std::string_view bytes) {
  const auto digest = morva::sha256::digest(bytes);
  return "'sha256-" + morva::base64::encode(digest) + "'";
}

// A C++ string literal; anything but printable ASCII is written as a three-digit octal escape.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

format::Layout layout_of(const std::vector<std::string_view>& keys) {
  auto layout = format::build(keys);
  if (!layout) die("two files with one key");
  return std::move(*layout);
}

void emit_displacements(std::ostringstream& out, std::string_view name, const format::Layout& layout) {
  if (layout.displacements.empty()) return;
  out << "constexpr Displacement " << name << "[] = {";
  for (std::size_t i = 0; i < layout.displacements.size(); ++i) {
    out << (i % 8 == 0 ? "\n   " : "") << " {" << layout.displacements[i].d1 << ", " << layout.displacements[i].d2 << "},";
  }
  out << "\n};\n";
}

std::string index_of(std::string_view name, const format::Layout& layout) {
  return "{" + std::to_string(layout.seed) + "ull, " + (layout.displacements.empty() ? "{}" : std::string(name)) + "}";
}

struct Page {
  std::string_view key;
  std::vector<std::string> sources;
};

std::string table_source(const std::vector<Asset>& assets, std::uint64_t blob_size) {
  std::vector<std::string_view> file_keys;
  std::vector<std::string> script_hashes;
  std::vector<Page> pages;
  for (const Asset& asset : assets) {
    file_keys.push_back(asset.key);
    if (asset.key.ends_with(".js") || asset.key.ends_with(".mjs")) script_hashes.push_back(source_of(asset.content));
    if (asset.key.ends_with(".html")) {
      Page page{asset.key, {}};
      for (const std::string_view script : morva::html_scripts::inline_scripts(asset.content)) {
        page.sources.push_back(source_of(script));
      }
      pages.push_back(std::move(page));
    }
  }
  std::vector<std::string_view> page_keys;
  for (const Page& page : pages) page_keys.push_back(page.key);
  const format::Layout file_layout = layout_of(file_keys);
  const format::Layout page_layout = layout_of(page_keys);

  std::ostringstream out;
  out << "// Generated by gen_assets from the front-end folder; do not edit.\n"
         "#include \"framework/assets.h\"\n\n"
         "extern \"C\" const std::uint8_t morva_asset_blob_start[];\n\n"
         "namespace morva::framework {\n"
         "namespace {\n\n"
         "using asset_format::Displacement;\n\n";
  if (!assets.empty()) {
    out << "constexpr AssetFile kFiles[] = {\n";
    for (const std::size_t i : file_layout.order) {
      const Asset& a = assets[i];
      out << "    {" << literal(a.key) << ", " << a.offset << ", " << a.stream.size() << ", " << a.content.size() << "},\n";
    }
    out << "};\n";
  }
  emit_displacements(out, "kFileIndex", file_layout);
  if (!script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& source : script_hashes) out << "    " << literal(source) << ",\n";
    out << "};\n";
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (pages[p].sources.empty()) continue;
    out << "constexpr std::string_view kPage" << p << "[] = {";
    for (const std::string& source : pages[p].sources) out << "\n    " << literal(source) << ",";
    out << "\n};\n";
  }
  if (!pages.empty()) {
    out << "constexpr AssetPage kPages[] = {\n";
    for (const std::size_t p : page_layout.order) {
      out << "    {" << literal(pages[p].key) << ", "
          << (pages[p].sources.empty() ? std::string("{}") : "kPage" + std::to_string(p)) << "},\n";
    }
    out << "};\n";
  }
  emit_displacements(out, "kPageIndex", page_layout);
  out << "\nconstexpr AssetTable kTable{\n"
      << "    .blob = {morva_asset_blob_start, " << blob_size << "},\n"
      << "    .files = " << (assets.empty() ? "{}" : "kFiles") << ",\n"
      << "    .file_index = " << index_of("kFileIndex", file_layout) << ",\n"
      << "    .script_hashes = " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
      << "    .pages = " << (pages.empty() ? "{}" : "kPages") << ",\n"
      << "    .page_index = " << index_of("kPageIndex", page_layout) << ",\n"
      << "};\n\n"
         "}  // namespace\n\n"
         "const AssetTable& embedded_asset_table() { return kTable; }\n\n"
         "}  // namespace morva::framework\n";
  return out.str();
}

std::string assembly_source(const fs::path& blob) {
  std::string path;
  for (const char c : blob.string()) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  return "/* Generated by gen_assets; do not edit. */\n"
         "\t.section .rodata.morva_asset_blob,\"a\",@progbits\n"
         "\t.balign 16\n"
         "\t.globl morva_asset_blob_start\n"
         "\t.hidden morva_asset_blob_start\n"
         "\t.type morva_asset_blob_start, @object\n"
         "morva_asset_blob_start:\n"
         "\t.incbin \"" + path + "\"\n"
         "\t.globl morva_asset_blob_end\n"
         "\t.hidden morva_asset_blob_end\n"
         "morva_asset_blob_end:\n"
         "\t.size morva_asset_blob_start, morva_asset_blob_end - morva_asset_blob_start\n"
         "\t.section .note.GNU-stack,\"\",@progbits\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: gen_assets <assets_dir> <out_dir>");
  const fs::path root = argv[1];
  const fs::path out_dir = fs::absolute(argv[2]);
  if (!fs::is_directory(root)) die("not a folder: " + root.string());
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) die("cannot make " + out_dir.string() + ": " + error.message());

  std::vector<Asset> assets = collect(root);
  compress_all(assets);

  std::string blob;
  for (Asset& asset : assets) {
    asset.offset = blob.size();
    blob.append(reinterpret_cast<const char*>(asset.stream.data()), asset.stream.size());
  }
  const fs::path blob_path = out_dir / "asset_blob.bin";
  const bool written = gen::write_if_changed(blob_path, blob) &&
                       gen::write_if_changed(out_dir / "asset_blob.S", assembly_source(blob_path)) &&
                       gen::write_if_changed(out_dir / "asset_table.cpp", table_source(assets, blob.size()));
  return written ? 0 : 1;
}
