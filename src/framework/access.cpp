/*
 * Compiles command grants into lookup tables and decides from them whether a page may make a call.
 * build runs compile over the allowed and the denied grants, with one pattern list shared by both.
 * allows then asks the denied table first and the allowed table second, and refuses when neither
 * has a match. Once built, a table is only read.
 */
#include "framework/access.h"

#include <algorithm>
#include <map>
#include <memory>

namespace morva::framework {

Result<std::vector<AccessTable::Key>> AccessTable::compile(std::span<const GrantDef> grants,
                                                            std::vector<std::unique_ptr<glob::Pattern>>& patterns) {
  auto pattern = [&](std::string_view text) -> Result<const glob::Pattern*> {
    for (const auto& p : patterns)
      if (p->source() == text) return p.get();
    // Entries keep raw pointers to these patterns. Each one has its own heap allocation, so its
    // address survives growth of the vector and a move of the table.
    patterns.push_back(std::make_unique<glob::Pattern>(MORVA_TRY(glob::Pattern::compile(text))));
    return patterns.back().get();
  };

  // The map yields the keys in ascending byte order, which the binary search in find depends on.
  // Two grants for "a" and one for "b" give two keys and three entries.
  std::map<std::string, std::vector<Entry>, std::less<>> by_key;
  for (const auto& g : grants) {
    Entry e;
    e.local = g.local;
    if (!g.local) {
      // Left empty for a local grant. It belongs to the entry and does not go through the shared
      // list.
      e.remote_origin = MORVA_TRY(glob::Pattern::compile(g.remote_origin));
    }
    for (auto w : g.windows) {
      e.windows.push_back(MORVA_TRY(pattern(w)));
    }
    for (auto w : g.webviews) {
      e.webviews.push_back(MORVA_TRY(pattern(w)));
    }
    by_key[std::string(g.key)].push_back(std::move(e));
  }
  std::vector<Key> keys;
  keys.reserve(by_key.size());
  for (auto& [k, entries] : by_key) keys.push_back({k, std::move(entries)});
  return keys;
}

Result<AccessTable> AccessTable::build(std::span<const GrantDef> allowed, std::span<const GrantDef> denied,
                                       bool own_manifest) {
  AccessTable t;
  t.own_manifest_ = own_manifest;
  t.allowed_ = MORVA_TRY(compile(allowed, t.patterns_));
  t.denied_ = MORVA_TRY(compile(denied, t.patterns_));
  return t;
}

const AccessTable::Key* AccessTable::find(const std::vector<Key>& keys, std::string_view key) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const Key& k, std::string_view v) { return std::string_view(k.key) < v; });
  // For an absent key lower_bound stops at a neighbour: searching "b" among "a" and "c" lands on
  // "c", hence the equality test.
  return it != keys.end() && it->key == key ? &*it : nullptr;
}

bool AccessTable::entry_matches(const Entry& e, std::string_view window, std::string_view webview, bool local,
                                std::string_view origin) {
  if (e.local != local) return false;
  if (!local && !(e.remote_origin && e.remote_origin->matches(origin))) return false;
  // A match on either the web view or the window is enough. An entry with both lists empty matches
  // nothing.
  for (const auto* p : e.webviews)
    if (p->matches(webview)) return true;
  for (const auto* p : e.windows)
    if (p->matches(window)) return true;
  return false;
}

bool AccessTable::allows(std::string_view key, std::string_view window, std::string_view webview,
                         std::string_view origin) const {
  // A call that does not say where it came from is nobody's: it may call nothing.
  if (window.empty() || webview.empty() || origin.empty()) return false;
  const bool local = origin == kAppOrigin;
  // Own commands skip the table only when the application declares no manifest of its own and
  // the page is local; framework and plugin commands never do.
  if (!key.starts_with("plugin:") && !own_manifest_ && local) return true;
  // One matching denial outweighs any number of allowed entries.
  if (const Key* d = find(denied_, key)) {
    for (const auto& e : d->entries)
      if (entry_matches(e, window, webview, local, origin)) return false;
  }
  const Key* k = find(allowed_, key);
  if (!k) return false;
  for (const auto& e : k->entries)
    if (entry_matches(e, window, webview, local, origin)) return true;
  return false;
}

std::size_t AccessTable::entry_count() const {
  std::size_t n = 0;
  for (const auto& k : allowed_) n += k.entries.size();
  return n;
}

std::vector<std::string_view> AccessTable::keys_for(std::string_view window) const {
  std::vector<std::string_view> out;
  // The label serves as window and web view at once, so grants to a web view of that name count
  // too. Only keys in the allowed table are listed, and the views returned point into it.
  for (const auto& k : allowed_)
    if (allows(k.key, window, window, kAppOrigin)) out.push_back(k.key);
  return out;
}

}  // namespace morva::framework
