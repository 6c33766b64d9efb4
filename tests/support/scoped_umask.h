// Test helper: sets the process's file mode creation mask for the length of a
// test and puts the earlier one back however the test ends.
// Thread-safety: the mask is process-wide; use from the test thread while no
// other thread creates files.
#pragma once

#include <sys/stat.h>

namespace kf::test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

}  // namespace kf::test
