// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
// Thread-safety: one object per test; not shared between threads.
#pragma once

#include <string>

namespace kf::test {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp when unset or empty).
  // Throws std::runtime_error when that is impossible: the test cannot run.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The absolute path of the directory.
  const std::string& path() const { return path_; }

  // The path of `name` inside the directory (not created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kf::test
