#pragma once
// Where tests that make thousands of folders work: in memory when the machine has a tmpfs at
// /dev/shm, since on a busy disk every folder made or removed waits for the journal.

#include <filesystem>
#include <system_error>

namespace morva::testing {

inline std::filesystem::path memory_temp_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace morva::testing
