// A replacement of the platform's open/fsync calls for tests: it passes
// every call on to the system, remembers which path each descriptor was
// opened for (an unnamed file made in directory D as D + "/(unnamed)"),
// counts the flushes of each path, and can make the flush of chosen paths
// fail. Install it with platform::ScopedFileSyncCalls.
// Thread-safety: every call takes the object's lock.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/files.h"

namespace kf::test {

class FileSyncRecorder : public platform::FileSyncCalls {
 public:
  int open(const std::string& path, int flags, unsigned mode) override {
    const int fd = platform::FileSyncCalls::open(path, flags, mode);
    const std::lock_guard<std::mutex> hold(mutex_);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }

  int open_unnamed(const std::string& dir, unsigned mode) override {
    const int fd = platform::FileSyncCalls::open_unnamed(dir, mode);
    const std::lock_guard<std::mutex> hold(mutex_);
    if (fd >= 0) paths_[fd] = dir + "/(unnamed)";
    return fd;
  }

  int fsync(int fd) override {
    std::string path;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      path = paths_.count(fd) != 0 ? paths_[fd] : std::string();
      ++syncs_[path];
      if (failing_.count(path) != 0) {
        errno = EIO;
        return -1;
      }
    }
    return platform::FileSyncCalls::fsync(fd);
  }

  // The flush of `path` fails with EIO from now on.
  void fail_sync_of(const std::string& path) {
    const std::lock_guard<std::mutex> hold(mutex_);
    failing_.insert(path);
  }

  // How often `path` was flushed.
  int syncs_of(const std::string& path) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto it = syncs_.find(path);
    return it == syncs_.end() ? 0 : it->second;
  }

  // Every flushed path with its count.
  std::map<std::string, int> syncs() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return syncs_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::map<std::string, int> syncs_;
  std::set<std::string> failing_;
};

}  // namespace kf::test
