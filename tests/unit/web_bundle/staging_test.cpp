// Staging archives built here with libzip, hostile ones included.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "crypto/sha256.h"
#include "support/memory_dir.h"
#include "web_bundle/store.h"

// Every fsync of this test program passes through here, so a test can see what was synced.
namespace {
std::mutex synced_mutex;
std::set<std::pair<dev_t, ino_t>> synced;  // under synced_mutex
}  // namespace

// Defined in the program itself, it takes the place of the C library's. The file's device and
// inode are noted, then the kernel is called by number, since calling ::fsync here would recurse
// without end. A descriptor that fstat refuses is not noted but still passed on, so the caller
// gets the kernel's own result.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lock(synced_mutex);
    synced.insert({st.st_dev, st.st_ino});
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace morva::web_bundle {
namespace {

namespace stdfs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  bool store = false;  // stored rather than deflated
};

// An archive with these entries, in this order; a name ending in "/" is a folder.
std::vector<std::uint8_t> make_zip(const std::vector<Entry>& entries) {
  const auto path = stdfs::temp_directory_path() / ("morva-zip-" + std::to_string(::getpid()) + ".zip");
  stdfs::remove(path);
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      // libzip adds the closing slash itself, so "assets/" is passed as "assets". The raw flag
      // keeps a name's bytes as given, which the odd paths below rely on.
      EXPECT_GE(zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW), 0) << e.name;
      continue;
    }
    // The 0 leaves the buffer with the caller, and libzip still reads it in zip_close, so
    // `entries` must outlive that call.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    EXPECT_GE(i, 0) << e.name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  auto bytes = fs::read_file(path);
  stdfs::remove(path);
  return {bytes->begin(), bytes->end()};
}

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  std::string out;
  char two[3];
  for (auto b : sha256::digest(bytes)) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Gives each test a folder of its own in `base_`. SetUp stops short of creating root(), so the
// store has to make it, and its absence tells a test that nothing was written.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = morva::testing::memory_temp_dir() / ("morva-staging-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    stdfs::create_directories(base_);
  }
  void TearDown() override { stdfs::remove_all(base_); }
  stdfs::path root() const { return base_ / "web-bundles"; }

  // Stages with small limits: 1000 bytes an entry, 2500 a bundle.
  std::string stage(const std::vector<std::uint8_t>& zip, std::string version = "2027.1.1-1") {
    Store store(root(), "2026.12.11-8", 2500, 1000);
    Manifest m;
    m.version = version;
    // Taken from the very bytes passed in, so the digest check succeeds and a refusal comes from
    // what is inside the archive.
    m.sha256 = hex_digest(zip);
    auto r = store.stage(m, zip);
    return r ? "ok" : r.error().text();
  }
  // Nothing may be left by a refused one.
  void expect_nothing_published(const std::string& version = "2027.1.1-1") {
    EXPECT_FALSE(stdfs::exists(root() / "pending"));
    EXPECT_FALSE(stdfs::exists(root() / (version + ".partial")));
    EXPECT_FALSE(stdfs::exists(root() / "staging"));
    EXPECT_FALSE(stdfs::exists(root() / version));
    // An entry that climbed two levels out of its partial folder would land here, next to the
    // store's own folder.
    for (const auto& e : stdfs::directory_iterator(base_))
      EXPECT_EQ(e.path().filename(), "web-bundles") << "written outside the store: " << e.path();
  }

  stdfs::path base_;
};

TEST_F(StagingTest, PublishesAWholeBundle) {
  // "a/../b.txt" steps back but stays inside, so it is accepted and ends up as "b.txt".
  auto zip = make_zip({{"index.html", "<p>hi"}, {"assets/", ""}, {"assets/app.js", "app()", true},
                       {"deep/er/x.css", "a{}"}, {"a/../b.txt", "inside"}});
  Store store(root(), "2026.12.11-8", kMaxTotal, kMaxFile);
  Manifest m;
  m.version = "2027.1.1-1";
  m.sha256 = hex_digest(zip);
  // Uppercase hex must match too: the digest is compared without regard to case.
  for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(store.stage(m, zip));
  EXPECT_EQ(*fs::read_file(root() / "pending"), "2027.1.1-1");
  EXPECT_EQ(*fs::read_file(root() / "2027.1.1-1" / "assets" / "app.js"), "app()");
  EXPECT_EQ(*fs::read_file(root() / "2027.1.1-1" / "b.txt"), "inside");
  EXPECT_FALSE(stdfs::exists(root() / "staging"));
  EXPECT_FALSE(stdfs::exists(root() / "2027.1.1-1.partial"));
}

// A power loss after "pending" is written must not find empty files under the published name.
TEST_F(StagingTest, EveryFileAndFolderIsSyncedBeforeItIsPublished) {
  {
    // Drops what earlier tests synced. The block releases the lock before stage() runs, since
    // fsync above takes the same mutex and would deadlock.
    std::lock_guard lock(synced_mutex);
    synced.clear();
  }
  EXPECT_EQ(stage(make_zip({{"index.html", "<p>hi"}, {"assets/", ""}, {"assets/app.js", "app()"},
                            {"deep/er/x.css", "a{}"}, {"empty/", ""}})),
            "ok");
  std::lock_guard lock(synced_mutex);
  auto was_synced = [&](const stdfs::path& p) {
    struct stat st {};
    // A rename keeps device and inode, so a file synced under its partial name is still recognised
    // under the published one.
    return ::lstat(p.c_str(), &st) == 0 && synced.contains({st.st_dev, st.st_ino});
  };
  const auto published = root() / "2027.1.1-1";
  EXPECT_TRUE(was_synced(published));
  int seen = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(published)) {
    ++seen;
    if (e.is_directory() && stdfs::is_empty(e.path())) continue;  // no entry of its own to sync
    EXPECT_TRUE(was_synced(e.path())) << e.path();
  }
  // index.html, assets, assets/app.js, deep, deep/er, deep/er/x.css and empty. The count keeps the
  // loop from passing on a half-unpacked bundle; deep and deep/er have no archive entry of their
  // own and still need a sync.
  EXPECT_EQ(seen, 7);
}

TEST_F(StagingTest, RefusesAnArchiveThatIsNotTheSignedOne) {
  auto zip = make_zip({{"index.html", "x"}});
  Store store(root(), "2026.12.11-8", kMaxTotal, kMaxFile);
  // Well formed, but not this archive's digest. The comparison comes before the first write, so
  // even root() is not created.
  Manifest m{.version = "2027.1.1-1", .sha256 = std::string(64, '0')};
  EXPECT_EQ(store.stage(m, zip).error().text(), "bundle zip does not match the signed sha256");
  EXPECT_FALSE(stdfs::exists(root())) << "nothing written";
}

TEST_F(StagingTest, RefusesHostileOrBrokenArchivesAndLeavesNothing) {
  const std::string kb(1000, 'k');
  struct Case {
    std::vector<Entry> entries;
    const char* error;
  };
  // In the path cases a proper index.html comes first, so a missing index cannot be what is
  // reported. With limits of 1000 and 2500, `kb + "!"` is 1001 bytes in one entry and 1000 + 1000
  // + 501 is 2501 in all, each one byte too many. A folder named index.html does not count as the
  // index page.
  for (const auto& [entries, error] : std::vector<Case>{
           {{{"index.html", "x"}, {"../evil", "x"}}, "bad bundle zip: unsafe path `../evil`"},
           {{{"index.html", "x"}, {"/abs", "x"}}, "bad bundle zip: unsafe path `/abs`"},
           {{{"index.html", "x"}, {"a/../../evil", "x"}}, "bad bundle zip: unsafe path `a/../../evil`"},
           {{{"index.html", "x"}, {"a\\b", "x"}}, "bad bundle zip: unsafe path `a\\b`"},
           {{{"sub/index.html", "x"}}, "bad bundle zip: no index.html at the top level"},
           {{{"index.html/", ""}, {"index.html/x", "x"}}, "bad bundle zip: no index.html at the top level"},
           {{{"index.html", kb + "!"}}, "bad bundle zip: unpacked size too large"},
           {{{"index.html", kb}, {"b", kb}, {"c", std::string(501, 'c')}}, "bad bundle zip: unpacked size too large"},
       }) {
    EXPECT_EQ(stage(make_zip(entries)), error);
    expect_nothing_published();
  }
  EXPECT_EQ(stage({'n', 'o', 't', ' ', 'z', 'i', 'p'}).substr(0, 15), "bad bundle zip:");
  expect_nothing_published();
}

TEST_F(StagingTest, LimitsAreInclusive) {
  const std::string kb(1000, 'k');
  EXPECT_EQ(stage(make_zip({{"index.html", kb}, {"b", kb}, {"c", std::string(500, 'c')}})), "ok");
}

TEST_F(StagingTest, ADamagedEntryFailsItsChecksum) {
  // Stored, so the text lies in the archive byte for byte and can be found below. Flipping 0x20
  // turns the `s` into `S` without changing a length; stage() hashes the changed bytes, so the
  // digest fits and it is the entry's CRC-32 that fails.
  auto zip = make_zip({{"index.html", "<p>an index page of some length", true}});
  const std::string needle = "some length";
  auto at = std::search(zip.begin(), zip.end(), needle.begin(), needle.end());
  ASSERT_NE(at, zip.end());
  *at ^= 0x20;
  EXPECT_EQ(stage(zip), "io: Invalid checksum");
  expect_nothing_published();
}

// The partial folder goes however deep the archive made it.
TEST_F(StagingTest, ADeepArchiveLeavesNothing) {
  std::string deep;
  // 60000 bytes of name: within the 65535 a zip can hold, but far past the 4096 of PATH_MAX on
  // Linux, so no single path reaches the bottom folder when it has to be removed.
  for (int i = 0; i < 30000; ++i) deep += "a/";
  EXPECT_EQ(stage(make_zip({{deep, ""}})), "bad bundle zip: no index.html at the top level");
  expect_nothing_published();
}

// An archive of one stored "index.html" and then `folders` folder entries, written directly:
// libzip takes quadratic time to add that many entries.
std::vector<std::uint8_t> many_entries(int folders) {
  std::vector<std::uint8_t> out, central;
  // Writes the low `bytes` bytes, lowest first as zip requires: put(v, 20, 2) appends 14 00 in
  // hex.
  auto put = [](std::vector<std::uint8_t>& v, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Appends the local header, name and data to `out` and the matching record to `central`, which
  // can be joined on only after the last entry. `offset` is taken before anything is appended,
  // because the central record must point at the start of the local header. The method is 0,
  // stored, so both sizes are data.size().
  auto add = [&](const std::string& name, std::string_view data, std::uint32_t crc) {
    const auto offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 2);
    put(out, crc, 4), put(out, data.size(), 4), put(out, data.size(), 4);
    put(out, name.size(), 2), put(out, 0, 2);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put(central, 0x02014b50, 4);
    put(central, 20, 2), put(central, 20, 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 2), put(central, crc, 4), put(central, data.size(), 4), put(central, data.size(), 4);
    put(central, name.size(), 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 4), put(central, offset, 4);
    central.insert(central.end(), name.begin(), name.end());
  };
  add("index.html", "x", 0x8cdc1683);  // CRC-32 of "x"
  // Folder entries that name the top folder itself, so unpacking creates nothing.
  for (int i = 0; i < folders; ++i) add("d" + std::to_string(i) + "/../", "", 0);
  const auto central_offset = out.size();
  out.insert(out.end(), central.begin(), central.end());
  // Counts index.html too. The field has two bytes, so folders + 1 must stay below 65535.
  const auto count = static_cast<std::uint64_t>(folders + 1);
  put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, count, 2), put(out, count, 2);
  put(out, central.size(), 4), put(out, central_offset, 4), put(out, 0, 2);
  return out;
}

TEST_F(StagingTest, EntryCountLimit) {
  // With index.html that makes 20001 entries, one over; 19999 folders make exactly 20000, which
  // still passes.
  EXPECT_EQ(stage(many_entries(20000), "2027.1.1-2"), "bad bundle zip: too many entries");
  expect_nothing_published("2027.1.1-2");
  EXPECT_EQ(stage(many_entries(19999)), "ok");
}

}  // namespace
}  // namespace morva::web_bundle

namespace morva::web_bundle {
namespace {

// Only stored and deflated entries, never encrypted ones.
TEST_F(StagingTest, RefusesOtherMethodsAndEncryption) {
  const auto path = stdfs::temp_directory_path() / ("morva-zip-methods-" + std::to_string(::getpid()) + ".zip");
  for (int variant = 0; variant < 2; ++variant) {
    stdfs::remove(path);
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    ASSERT_NE(z, nullptr);
    const std::string body = "<p>index";
    const auto i = zip_file_add(z, "index.html", zip_source_buffer(z, body.data(), body.size(), 0), 0);
    // Both setters fail when libzip is built without the method, and the ASSERT then ends the test
    // before a plain archive can be staged in its place.
    if (variant == 0) {
      ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_BZIP2, 0), 0);
    } else {
      ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "secret"), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
    auto text = fs::read_file(path);
    const std::vector<std::uint8_t> zip(text->begin(), text->end());
    EXPECT_TRUE(stage(zip).starts_with("bad bundle zip: ")) << variant << ": " << stage(zip);
    expect_nothing_published();
  }
  stdfs::remove(path);
}

}  // namespace
}  // namespace morva::web_bundle
