/*
 * Checks how the on-disk cache opens, upgrades and empties its SQLite file, and what it does when
 * it can't have one. Each test works in its own temporary folder, where it may first lay down an
 * old or broken file and then open the cache on it. The results are read through a second
 * connection, so they show what is in the file and not what the cache object believes.
 */
#include "cloud/cache.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morva::cache {
namespace {

namespace fs = std::filesystem;

// A second connection to the same file, as a reader outside the cache would see it.
class Peek {
 public:
  // The create flag lets make_old_file start from nothing; on an existing file it changes nothing.
  explicit Peek(const fs::path& file) { sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
  ~Peek() { sqlite3_close_v2(db_); }
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // The first column of the first row, as text; "" when there is none.
  std::string one(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    // A query that fails to prepare also gives "", so a missing table and an empty answer look the
    // same here.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      if (auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    // Finalize accepts the null statement left by a failed prepare, so both outcomes pass through
    // here.
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart; a folder left by a crashed run
    // with the same id is cleared first.
    dir_ = fs::temp_directory_path() / ("morva-cache-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "data" / "cache.db"; }
  // Writes a database as an earlier run could have left it: a schema version, and optionally a kv
  // table with two rows.
  void make_old_file(int version, bool with_table) {
    fs::create_directories(file().parent_path());
    Peek p(file());
    if (with_table) {
      p.exec("CREATE TABLE kv (profile TEXT NOT NULL, path TEXT NOT NULL, body BLOB NOT NULL, updated_at INTEGER "
             "NOT NULL, PRIMARY KEY (profile, path))");
      p.exec("INSERT INTO kv VALUES ('p', '/a', x'00', 1), ('p', '/b', x'01', 2)");
    }
    p.exec("PRAGMA user_version = " + std::to_string(version));
  }
  std::shared_ptr<Cache> open() { return Cache::open_in(dir_ / "data"); }

  fs::path dir_;
};

// SQLite keeps the text of a CREATE TABLE with its spacing, so this must match to the blank.
// make_old_file writes the same columns on one line, which lets a rebuilt table be told from a
// kept one.
const char* kStoredSchema =
    "CREATE TABLE kv (\n"
    "                 profile    TEXT NOT NULL,\n"
    "                 path       TEXT NOT NULL,\n"
    "                 body       BLOB NOT NULL,\n"
    "                 updated_at INTEGER NOT NULL,\n"
    "                 PRIMARY KEY (profile, path)\n"
    "             )";

TEST_F(CacheTest, AFreshDirectoryGetsAPrivateFileAtTheCurrentSchema) {
  const mode_t old = ::umask(0);  // the file's bits must not depend on the process's mask
  auto cache = open();
  ::umask(old);
  ASSERT_TRUE(cache);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Peek p(file());
  EXPECT_EQ(p.one("SELECT sql FROM sqlite_master WHERE name = 'kv'"), kStoredSchema);
  EXPECT_EQ(p.one("SELECT count(*) FROM sqlite_master"), "2");  // the table and its key's index, nothing more
  EXPECT_EQ(p.one("PRAGMA user_version"), "2");
}

TEST_F(CacheTest, OtherVersionsLoseTheirRowsTheCurrentOneKeepsThem) {
  struct Case {
    int version;
    bool with_table;
    const char* rows_after;
  };
  // Older, newer and zero versions all lose their two rows; version 2 keeps them. Version 2
  // without a table gets one, empty.
  for (const Case c : {Case{1, true, "0"}, Case{3, true, "0"}, Case{0, true, "0"}, Case{2, true, "2"},
                       Case{2, false, "0"}}) {
    fs::remove_all(file().parent_path());
    make_old_file(c.version, c.with_table);
    auto cache = open();
    Peek p(file());
    EXPECT_EQ(p.one("SELECT count(*) FROM kv"), c.rows_after) << c.version;
    // With version 2 and a table the old one-line text stays, so the stored schema would not
    // match.
    if (c.version != 2 || !c.with_table) {
      EXPECT_EQ(p.one("SELECT sql FROM sqlite_master WHERE name = 'kv'"), kStoredSchema) << c.version;
    }
    EXPECT_EQ(p.one("PRAGMA user_version"), "2") << c.version;
  }
}

TEST_F(CacheTest, ClearAllEmptiesTheTableAndKeepsTheSchema) {
  make_old_file(2, true);
  fs::permissions(file(), fs::perms(0644));
  auto cache = open();
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // narrowed at every open
  cache->clear_all();
  Peek p(file());
  EXPECT_EQ(p.one("SELECT count(*) FROM kv"), "0");
  EXPECT_EQ(p.one("PRAGMA user_version"), "2");
  cache->clear_all();  // on an empty table too
  EXPECT_EQ(p.one("SELECT count(*) FROM kv"), "0");
}

TEST_F(CacheTest, AFileThatIsNotADatabaseIsLeftAsItIs) {
  fs::create_directories(file().parent_path());
  const std::string junk(4096, 'x');
  // The temporary stream closes at the end of this statement, so the junk is on disk before the
  // cache opens it.
  std::ofstream(file(), std::ios::binary) << junk;
  auto cache = open();
  cache->clear_all();
  std::ifstream in(file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST_F(CacheTest, AnUnusablePathFallsBackToMemoryWithOneLine) {
  fs::create_directories(dir_ / "taken" / "cache.db");  // SQLite cannot open a folder
  std::ofstream(dir_ / "file") << "x";                   // nor can a folder be made where a file is
  struct Case {
    Result<fs::path> dir;
    std::string line;
  };
  // The three failures come from different places: SQLite refusing to open, the folder not being
  // made, and a directory that was already an error when passed in. The reason in brackets is the
  // only part that differs.
  const Case cases[] = {
      {dir_ / "taken", "[cache] on-disk open failed (unable to open database file); using in-memory cache\n"},
      {dir_ / "file", "[cache] on-disk open failed (Not a directory); using in-memory cache\n"},
      {fail("no home"), "[cache] on-disk open failed (no home); using in-memory cache\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto cache = Cache::open_in(c.dir);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    ASSERT_TRUE(cache);
    // The fallback must be a working cache, so a call on it has to go through.
    cache->clear_all();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "taken" / "cache.db"));
}

}  // namespace
}  // namespace morva::cache
