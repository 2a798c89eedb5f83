#pragma once
// The local key-value database "cache.db" in the data directory: one table `kv` keyed by
// profile and path, at schema version 2. Nothing reads or writes its rows yet; it is opened
// (migrated when its version differs) at start-up and emptied when a session ends.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/poison.h"
#include "base/error.h"

struct sqlite3;

namespace morva::framework {
class App;
}

namespace morva::cache {

// The table's statement, byte for byte as the schema table keeps it.
extern const std::string_view kCreateKv;
inline constexpr int kSchemaVersion = 2;

class Cache {
 public:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  using Connection = std::unique_ptr<sqlite3, Close>;

  // Never fails: without a usable file the cache lives in memory.
  static std::shared_ptr<Cache> open(framework::App& app);
  // The same, for a data directory already resolved (or the reason it could not be).
  static std::shared_ptr<Cache> open_in(const Result<std::filesystem::path>& data_dir);
  // Brings the schema to the current version (dropping the table of any other version) and
  // wraps the connection.
  static std::shared_ptr<Cache> with_connection(Connection db);

  explicit Cache(Connection db) : db_(std::move(db)) {}

  // Empties the table and compacts the file; never fails, and does nothing once the mutex is
  // poisoned.
  void clear_all();

 private:
  poison::Mutex<Connection> db_;
};

}  // namespace morva::cache
