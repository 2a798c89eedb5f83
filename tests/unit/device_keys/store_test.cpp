/*
 * Runs FileStore against real folders to pin how it keeps small named values as files. Each
 * fixture test works in a temporary folder of its own, below which the store must create its
 * directory. A put checks the name and then the size, and goes through a temporary file that must
 * be gone afterwards, whether the put succeeds or fails. The tests look at both the store's
 * answers and the folder itself, including modes, leftovers and things of the wrong kind in the
 * way.
 */
#include "device_keys/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morva::device_keys {
namespace {

namespace fsys = std::filesystem;

class DeviceKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    root_ = fsys::temp_directory_path() / ("morva-dk-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder of the same name, and its files would change
    // the listings.
    fsys::remove_all(root_);
    fsys::create_directories(root_);
  }
  void TearDown() override { fsys::remove_all(root_); }

  // Two levels the store must create itself.
  FileStore store() const { return FileStore(root_ / "data" / "device-keys"); }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static unsigned mode(const fsys::path& p) {
    // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, so that a plain file compares equal to 0600.
    return st.st_mode & 07777;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // The folder must exist by now, as the iterator throws otherwise. Its order is unspecified,
    // hence the sort before names are compared.
    for (auto& e : fsys::directory_iterator(store().dir())) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
  }

  fsys::path root_;
};

// The rules apply in order: length, first character, then the rest. Requiring a letter or digit
// first also rules out "." and "..", so "a.." can be accepted as an ordinary name.
TEST(DeviceKeyStoreNames, FollowTheRule) {
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"a", nullptr},
      {"Z9.a_b-c", nullptr},
      {"0-", nullptr},
      {std::string(64, 'n'), nullptr},
      {"", "a store name is 1 to 64 characters"},
      {std::string(65, 'n'), "a store name is 1 to 64 characters"},
      {".hidden", "a store name starts with a letter or digit"},
      {"-a", "a store name starts with a letter or digit"},
      {"_a", "a store name starts with a letter or digit"},
      {"\xc3\xa9t\xc3\xa9", "a store name starts with a letter or digit"},
      {"a/b", "a store name uses only A-Z a-z 0-9 . _ -"},
      {"a b", "a store name uses only A-Z a-z 0-9 . _ -"},
      {"caf\xc3\xa9", "a store name uses only A-Z a-z 0-9 . _ -"},
      {"a..", nullptr},
      {"a\0b", "a store name uses only A-Z a-z 0-9 . _ -"},
  };
  // The table's literal ends at its zero byte and would test just "a". Giving the length of 3
  // keeps the whole name, and this relies on that case staying last.
  cases[std::size(cases) - 1].name = std::string("a\0b", 3);
  for (const auto& c : cases) {
    auto r = validate_name(c.name);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), (DkError{"InvalidName", c.error, std::nullopt})) << c.name;
  }
}

TEST_F(DeviceKeyStore, PutGetDeleteWithModesSetAtCreation) {
  // The mask belongs to the whole process, so the old one is put back straight after the put.
  const mode_t old = ::umask(0);  // so that only the modes given at creation count
  auto s = store();
  EXPECT_EQ(*s.get("v"), std::nullopt);  // before the folder exists
  ASSERT_TRUE(s.put("v", bytes("one")).has_value());
  ::umask(old);
  EXPECT_EQ(mode(root_ / "data"), 0700u);
  EXPECT_EQ(mode(s.dir()), 0700u);
  EXPECT_EQ(mode(s.dir() / "v"), 0600u);
  // The first star takes the value out of the result, the second out of the optional that is empty
  // when there is no such name.
  EXPECT_EQ(**s.get("v"), bytes("one"));

  ASSERT_TRUE(s.put("v", bytes("two")).has_value());
  EXPECT_EQ(**s.get("v"), bytes("two"));
  EXPECT_EQ(listing(), std::vector<std::string>{"v"});  // no temporary file stays

  ASSERT_TRUE(s.remove("v").has_value());
  EXPECT_EQ(*s.get("v"), std::nullopt);
  // Removing a name that is not there counts as success, so a caller may repeat a removal.
  EXPECT_TRUE(s.remove("v").has_value());
}

TEST_F(DeviceKeyStore, EmptyAndLargestValues) {
  auto s = store();
  ASSERT_TRUE(s.put("empty", {}).has_value());
  auto empty = s.get("empty");
  // An empty value is still a value: the optional must be filled, unlike for a name that was never
  // stored.
  ASSERT_TRUE(empty.has_value() && *empty);
  EXPECT_TRUE((*empty)->empty());

  const std::vector<std::uint8_t> largest(kValueLimit, 7);
  ASSERT_TRUE(s.put("big", largest).has_value());
  EXPECT_EQ(**s.get("big"), largest);
  // Filled with another byte than the stored value, so that even a partly written file would show
  // in the last check.
  const std::vector<std::uint8_t> over(kValueLimit + 1, 8);
  EXPECT_EQ(s.put("big", over).error(), (DkError{"InvalidInput", "value is too large", std::nullopt}));
  EXPECT_EQ(**s.get("big"), largest);
}

TEST_F(DeviceKeyStore, NamesAreCheckedByEveryOperation) {
  auto s = store();
  const DkError bad{"InvalidName", "a store name starts with a letter or digit", std::nullopt};
  EXPECT_EQ(s.get(".x").error(), bad);
  EXPECT_EQ(s.put(".x", bytes("v")).error(), bad);
  EXPECT_EQ(s.remove(".x").error(), bad);
  // The name is checked before the size.
  EXPECT_EQ(s.put(".x", std::vector<std::uint8_t>(kValueLimit + 1)).error(), bad);
}

TEST_F(DeviceKeyStore, LeftOverTemporaryFilesAreNotValuesAndGoAtTheNextPut) {
  auto s = store();
  ASSERT_TRUE(s.put("v", bytes("kept")).has_value());
  // Names starting with a dot are refused as store names, so a temporary file can never be taken
  // for a value or clash with one.
  std::ofstream(s.dir() / ".v.AAAAAAAAAAA.tmp") << "half";
  std::ofstream(s.dir() / ".w.AAAAAAAAAAA.tmp") << "half";
  EXPECT_EQ(**s.get("v"), bytes("kept"));
  ASSERT_TRUE(s.put("v", bytes("new")).has_value());
  EXPECT_EQ(**s.get("v"), bytes("new"));
  // A put clears only the leftovers of its own name. The one for "w" stays until remove_leftovers,
  // which takes those of every name.
  EXPECT_EQ(listing(), (std::vector<std::string>{".w.AAAAAAAAAAA.tmp", "v"}));
  s.remove_leftovers();
  EXPECT_EQ(listing(), std::vector<std::string>{"v"});
}

TEST_F(DeviceKeyStore, ADirectoryInTheNamesPlace) {
  auto s = store();
  // The inner folder gives the directory some content, so that the last check can show it was not
  // cleared away.
  fsys::create_directories(s.dir() / "d" / "inside");
  const DkError is_dir{"UnknownError", "Is a directory (os error 21)", std::nullopt};
  EXPECT_EQ(s.put("d", bytes("v")).error(), is_dir);
  EXPECT_EQ(listing(), std::vector<std::string>{"d"});  // the temporary file went again
  EXPECT_EQ(s.get("d").error(), is_dir);
  EXPECT_EQ(s.remove("d").error(), is_dir);
  EXPECT_TRUE(fsys::is_directory(s.dir() / "d" / "inside"));
}

TEST_F(DeviceKeyStore, AFileInTheFoldersPlace) {
  std::ofstream(root_ / "data") << "not a folder";
  auto s = store();
  auto put = s.put("v", bytes("x"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message, "Not a directory (os error 20)");
  // Only a missing file or folder means "no value". A path that cannot be followed is an error, or
  // the caller would believe nothing was ever stored.
  EXPECT_EQ(s.get("v").error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace morva::device_keys
