#pragma once
// The local key-value database "cache.db" in the data directory.

#include <memory>

namespace morva::framework {
class App;
}

namespace morva::cache {

class Cache {
 public:
  // Never fails: without a usable file the cache lives in memory.
  static std::shared_ptr<Cache> open(framework::App& app);

  // Empties the table and compacts the file; never fails.
  void clear_all();
};

}  // namespace morva::cache
