/*
 * Exercises recursive removal on a tree too deep to be named by one path, on symbolic links, and
 * on paths that are missing or cannot exist. The fixture puts a folder "outside" next to the tree,
 * and its file "keep" is the witness that no link was followed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "support/memory_dir.h"

namespace morva::fs {
namespace {

namespace stdfs = std::filesystem;

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = morva::testing::memory_temp_dir() / ("morva-fs-rm-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside" / "keep") << "keep";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error code overload keeps a failed cleanup from throwing out of the fixture.
    stdfs::remove_all(dir_, ignored);
  }
  stdfs::path dir_;
};

// Far beyond PATH_MAX, with a file and links at the bottom: removed, and nothing a link names.
TEST_F(RemoveTree, RemovesAnyDepthAndFollowsNoLink) {
  const auto tree = dir_ / "tree";
  stdfs::create_directories(tree / "side");
  std::ofstream(tree / "side" / "f") << "f";
  // The tree is built through descriptors, since each step then names only "a"; 30000 levels of
  // "/a" come to 60000 bytes as a path.
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 30000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "a", 0700), 0);
    // The child is opened before its parent is closed, so the number of open descriptors does not
    // grow with the depth.
    const int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ASSERT_EQ(::symlinkat((dir_ / "outside").c_str(), fd, "to-folder"), 0);
  ASSERT_EQ(::symlinkat((dir_ / "outside" / "keep").c_str(), fd, "to-file"), 0);
  ::close(::openat(fd, "bottom", O_WRONLY | O_CREAT, 0600));
  ::close(fd);
  stdfs::create_directory_symlink(dir_ / "outside", tree / "side" / "link");

  ASSERT_TRUE(remove_tree(tree));
  // symlink_status looks at the entry itself; following it would report a leftover dangling link
  // as gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_TRUE(stdfs::exists(dir_ / "outside" / "keep"));

  // A link given as the tree itself is removed as a link.
  stdfs::create_directory_symlink(dir_ / "outside", dir_ / "link");
  ASSERT_TRUE(remove_tree(dir_ / "link"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(stdfs::exists(dir_ / "outside" / "keep"));
}

TEST_F(RemoveTree, MissingIsRemovedAndFailuresAreNamed) {
  EXPECT_TRUE(remove_tree(dir_ / "missing"));
  EXPECT_TRUE(remove_tree(dir_ / "missing" / "below"));
  // "keep" is a regular file, so a path below it fails with ENOTDIR, which is not taken for
  // "already missing".
  auto failed = remove_tree(dir_ / "outside" / "keep" / "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("Not a directory"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace morva::fs
