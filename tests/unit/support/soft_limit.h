#pragma once
// The process's soft limit on open files, changed for a test and put back however it ends.

#include <sys/resource.h>
#include <unistd.h>

namespace morva::test {

class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit set = before_;
    set.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &set) == 0;
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

// A new descriptor takes the lowest free number: a soft limit at that number leaves none.
inline rlim_t no_descriptor_left() {
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  return static_cast<rlim_t>(lowest_free);
}

}  // namespace morva::test
