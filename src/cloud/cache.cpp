#include "cloud/cache.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "framework/app.h"

namespace morva::cache {

const std::string_view kCreateKv =
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "                 profile    TEXT NOT NULL,\n"
    "                 path       TEXT NOT NULL,\n"
    "                 body       BLOB NOT NULL,\n"
    "                 updated_at INTEGER NOT NULL,\n"
    "                 PRIMARY KEY (profile, path)\n"
    "             );";

void Cache::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Every statement's failure is ignored: a cache that cannot be written is only a slower cache.
void exec(sqlite3* db, const char* sql) { (void)sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

Result<Cache::Connection> open_connection(const char* name) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name, &raw, kOpenFlags, nullptr);
  Cache::Connection db(raw);
  if (rc != SQLITE_OK) return fail(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return db;
}

// SQLite would create a missing file with the process's default mode and the bits are only
// narrowed after the open; creating it empty (a valid empty database) with 0600 first means it
// never exists with looser bits. An existing file is left to the open; any other failure is
// left to SQLite to report.
void create_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

Result<Cache::Connection> open_file(const Result<std::filesystem::path>& data_dir) {
  if (!data_dir) return fail(data_dir.error().text);
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return fail(ec.message());
  const auto file = *data_dir / "cache.db";
  create_private(file);
  auto db = open_connection(file.c_str());
  if (!db) return db;
  (void)::chmod(file.c_str(), 0600);
  return db;
}

std::optional<int> user_version(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<int> version;
  if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace

std::shared_ptr<Cache> Cache::open(framework::App& app) { return open_in(app.data_dir()); }

std::shared_ptr<Cache> Cache::open_in(const Result<std::filesystem::path>& data_dir) {
  auto db = open_file(data_dir);
  if (db) return with_connection(std::move(*db));
  base::diag("[cache]", "on-disk open failed (" + db.error().text + "); using in-memory cache");
  auto memory = open_connection(":memory:");
  if (!memory) {
    // Only when SQLite cannot allocate at all; nothing later could work either.
    base::diag("[cache]", "in-memory open failed (" + memory.error().text + ")");
    std::abort();
  }
  return with_connection(std::move(*memory));
}

std::shared_ptr<Cache> Cache::with_connection(Connection db) {
  const bool current = user_version(db.get()) == kSchemaVersion;
  if (!current) exec(db.get(), "DROP TABLE IF EXISTS kv;");
  exec(db.get(), std::string(kCreateKv).c_str());
  if (!current) {
    exec(db.get(), ("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
    exec(db.get(), "VACUUM;");
  }
  return std::make_shared<Cache>(std::move(db));
}

void Cache::clear_all() {
  (void)db_.with([](Connection& db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "DELETE FROM kv", -1, &stmt, nullptr) == SQLITE_OK) (void)sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    // Also after a failed DELETE: the file is compacted whatever the table held.
    exec(db.get(), "VACUUM;");
  });
}

}  // namespace morva::cache
