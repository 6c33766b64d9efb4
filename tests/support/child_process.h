// Test helper: runs a program as a child process with a changed environment
// and working directory, collects its standard output and error on a
// background thread, waits for text to appear or for the exit, and kills it
// when the object goes away.
// Thread-safety: one object per test; its members may be called from the
// test thread while the reader thread runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace kf::test {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // empty: the test's working directory
  // Variables to set (a value) or remove (none), applied over the test's
  // environment in order.
  platform::EnvChanges env;
};

class ChildProcess {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output holds `count` lines or the child's output
  // ends; true when the lines are there.
  bool wait_for_stdout_lines(std::size_t count, std::chrono::milliseconds limit);
  // Waits for the exit; its status (the exit code, or 128 + signal), or none
  // on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Sends SIGKILL and reaps the child (nothing when it has already ended).
  void kill();

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void read_output(int out_fd, int err_fd);

  std::optional<platform::Child> child_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool output_closed_ = false;
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound and released).
unsigned short free_loopback_port();

}  // namespace kf::test
