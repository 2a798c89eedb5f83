#pragma once
// What the asset generator (tools/gen_assets) and the asset reader (framework/assets) agree on:
// the compression settings and the static exact-match map. Header-only so the generator can
// use it without the framework.
//
// The map is hash-and-displace: keys fall into buckets of about five, each bucket has a pair of
// displacements chosen at build time so that every key lands on its own slot. A lookup is one
// hash, one slot computation and one key comparison.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morva::framework::asset_format {

// Quality 11 costs build time but nothing at run time: the decoder runs as fast as for lower
// qualities, and the embedded front end is compressed once per change.
inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindow = BROTLI_DEFAULT_WINDOW;

// One Brotli stream of the whole input; nothing when the encoder fails.
inline std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct MapIndex {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
};

inline constexpr std::size_t kKeysPerBucket = 5;

// 64-bit FNV-1a, finished with the murmur3 mixer: FNV alone leaves the low bits weak, and the
// map reduces the hash modulo small numbers.
constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// The slot, among `count` entries, of a key whose hash is `h`. Needs a non-empty map.
constexpr std::size_t slot(std::uint64_t h, std::span<const Displacement> displacements, std::size_t count) {
  const auto bucket = static_cast<std::uint32_t>(h >> 32);
  const auto f1 = static_cast<std::uint32_t>(h);
  const auto f2 = static_cast<std::uint32_t>((h * 0x9e3779b97f4a7c15ull) >> 32);
  const Displacement& d = displacements[bucket % displacements.size()];
  return static_cast<std::size_t>((std::uint64_t{f1} * d.d1 + f2 + d.d2) % count);
}

constexpr std::optional<std::size_t> find(std::string_view key, const MapIndex& index, std::size_t count) {
  if (count == 0 || index.displacements.empty()) return std::nullopt;
  return slot(hash(key, index.seed), index.displacements, count);
}

struct Layout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> order;  // order[slot] = position of that slot's key in the input
};

// Places distinct keys; nothing when two keys are equal.
inline std::optional<Layout> build(std::span<const std::string_view> keys) {
  const std::size_t n = keys.size();
  Layout layout;
  if (n == 0) return layout;
  {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  }
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  std::vector<std::size_t> by_size(bucket_count);
  std::vector<std::size_t> taken(n);     // key position + 1 for each taken slot, else 0
  std::vector<std::uint64_t> tried(n);  // generation of the last attempt that used a slot
  std::vector<std::size_t> slots;

  // Distinct keys with one full 64-bit hash can never be separated; another seed fixes that.
  for (std::uint64_t seed = 0;; ++seed) {
    for (auto& b : buckets) b.clear();
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash(keys[i], seed);
      buckets[static_cast<std::uint32_t>(hashes[i] >> 32) % bucket_count].push_back(i);
    }
    // Biggest buckets first, while the table is still empty.
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::fill(taken.begin(), taken.end(), 0);
    std::fill(tried.begin(), tried.end(), 0);
    layout.displacements.assign(bucket_count, {});
    std::uint64_t generation = 0;
    bool placed_all = true;
    for (const std::size_t b : by_size) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          const Displacement d{d1, d2};
          slots.clear();
          bool fits = true;
          for (const std::size_t key : buckets[b]) {
            const std::size_t s = slot(hashes[key], std::span(&d, 1), n);
            if (taken[s] != 0 || tried[s] == generation) {
              fits = false;
              break;
            }
            tried[s] = generation;
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) taken[slots[k]] = buckets[b][k] + 1;
          layout.displacements[b] = d;
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (!placed_all) continue;
    layout.seed = seed;
    layout.order.resize(n);
    for (std::size_t s = 0; s < n; ++s) layout.order[s] = taken[s] - 1;
    return layout;
  }
}

}  // namespace morva::framework::asset_format
