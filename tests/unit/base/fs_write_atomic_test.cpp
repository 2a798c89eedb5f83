/*
 * Covers the atomic write whose temporary name is given by the caller, first with that name taken
 * and then with it free. Both writes aim at the same target, so the first must leave "old" there
 * for the second to replace.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs.h"

namespace morva::fs {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary name the caller drew is created exclusively: one already there is neither
// overwritten nor removed, and the caller gets the errno.
TEST(WriteAtomicExclusive, TakenTemporaryNameFailsAndIsLeftAlone) {
  const auto dir = stdfs::temp_directory_path() / ("morva-fs-excl-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  std::ofstream(dir / "value") << "old";
  std::ofstream(dir / ".value.t.tmp") << "someone else's";
  const std::string_view text = "new";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());

  auto taken = write_atomic(dir / "value", bytes, 0600, ExclusiveTemp{dir / ".value.t.tmp"});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().error, EEXIST);
  EXPECT_EQ(slurp(dir / ".value.t.tmp"), "someone else's");
  EXPECT_EQ(slurp(dir / "value"), "old");

  // Under a umask of 077 even a file created with 0666 would come out as 0600, so the mask is
  // cleared to expose the real mode. It belongs to the whole process and is put back before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  auto written = write_atomic(dir / "value", bytes, 0600, ExclusiveTemp{dir / ".value.u.tmp"});
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(slurp(dir / "value"), "new");
  // After success the temporary name is gone and only the target remains.
  EXPECT_FALSE(stdfs::exists(dir / ".value.u.tmp"));
  EXPECT_EQ(stdfs::status(dir / "value").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace morva::fs
