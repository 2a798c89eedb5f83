/*
 * Checks three file helpers against real files: which names count as temporaries of a given file,
 * which leftovers an atomic write clears away, and which inputs a bounded read refuses. The name
 * test works on plain strings, while the other two share a fixture that hands each test an empty
 * folder and deletes it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/fs.h"

namespace morva::fs {
namespace {

namespace stdfs = std::filesystem;

class FsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep tests and parallel runs out of each other's folders.
    dir_ = stdfs::temp_directory_path() /
           ("morva-fs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  stdfs::path dir_;
};

TEST(IsTempFor, OnlyTheWritersOwnNames) {
  EXPECT_TRUE(is_temp_for("session.json.tmp-123", "session.json"));
  EXPECT_TRUE(is_temp_for(".window-state.json.tmp-4294967295", ".window-state.json"));
  // The suffix must be one or more digits and nothing else; the last name has 21 digits, more than
  // a 64-bit number can hold.
  for (const char* other : {"session.json", "session.json.tmp-", "session.json.tmp-12a", "session.json.tmp",
                            "xsession.json.tmp-1", "session.jsonx.tmp-1", "session.json.tmp-123456789012345678901"})
    EXPECT_FALSE(is_temp_for(other, "session.json")) << other;
  EXPECT_FALSE(is_temp_for(".tmp-1", ""));
}

// Leftovers of the file go at its next write; other files' temporaries, look-alikes that are
// no regular file and unrelated names stay.
TEST_F(FsDir, AWriteSweepsItsOwnLeftovers) {
  for (const char* name : {"session.json.tmp-1", "session.json.tmp-22", "other.json.tmp-3", "session.json.tmp-x"})
    std::ofstream(dir_ / name) << "left";
  // The folder and the dangling link have names that match fully, so only their file type keeps
  // them from being swept.
  stdfs::create_directory(dir_ / "session.json.tmp-4");
  stdfs::create_symlink("/nonexistent", dir_ / "session.json.tmp-5");
  ASSERT_TRUE(write_atomic(dir_ / "session.json", std::string_view("new")));
  EXPECT_EQ(names(), (std::set<std::string>{"session.json", "other.json.tmp-3", "session.json.tmp-x",
                                            "session.json.tmp-4", "session.json.tmp-5"}));
  // Sweeping can also be asked for directly, without a write, and other.json itself need not
  // exist.
  remove_temporaries_of(dir_ / "other.json");
  EXPECT_FALSE(stdfs::exists(dir_ / "other.json.tmp-3"));
}

TEST_F(FsDir, ReadRegularHoldsOutsideFilesToTheirLimits) {
  std::ofstream(dir_ / "small") << "12345";
  // One byte more than the limit of 4096 used in the loop below.
  std::ofstream(dir_ / "big") << std::string(4097, 'b');
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", dir_ / "zero");
  stdfs::create_symlink(dir_ / "small", dir_ / "link");

  // The limit is inclusive: these five bytes pass at 5, and the same file fails at 4 at the end of
  // the test.
  auto small = read_regular(dir_ / "small", 5);
  ASSERT_TRUE(small) << small.error().text;
  EXPECT_EQ(std::string(small->begin(), small->end()), "12345");
  using Kind = ReadFailure::Kind;
  // The fifo has no writer, so an ordinary blocking open would hang here. "link" leads to a small
  // regular file that would be readable if followed, so NotRegular shows that the link itself is
  // judged.
  const std::pair<const char*, Kind> refused[] = {
      {"missing", Kind::Missing}, {"big", Kind::TooLarge}, {"fifo", Kind::NotRegular},
      {"zero", Kind::NotRegular}, {"link", Kind::NotRegular}};
  for (auto [name, kind] : refused) {
    auto read = read_regular(dir_ / name, 4096);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind, kind) << name << ": " << read.error().text;
  }
  ASSERT_FALSE(read_regular(dir_ / "small", 4));
}

}  // namespace
}  // namespace morva::fs
