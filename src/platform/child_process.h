// Child processes started with posix_spawnp: a program looked up on PATH (or
// named by a path), its environment this process's with some variables set
// or removed, each standard stream inherited, discarded, piped (input) or
// handed a descriptor. Every signal starts at its default disposition in
// the child, whatever this process ignores.
// Thread-safety: a Child belongs to one thread; spawning itself is safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kf::platform {

// Where one standard stream of the child goes.
struct ChildStream {
  enum class Kind {
    inherit,  // this process's own stream
    null,     // /dev/null
    pipe,     // standard input only: a pipe whose writing end the Child keeps
    fd,       // the descriptor `fd` (the caller keeps and closes it)
  };
  Kind kind = Kind::inherit;
  int fd = -1;
};

// Variables set (a value) or removed (none) over this process's environment,
// applied in order; every other variable passes through unchanged.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildSpec {
  // argv[0] is the program: looked up on PATH unless it holds a "/".
  std::vector<std::string> argv;
  EnvChanges env;
  std::string cwd;  // empty: this process's working directory
  ChildStream in;
  ChildStream out;
  ChildStream err;
};

// A started child. Destroying it closes the input pipe but neither waits for
// nor kills the child.
class Child {
 public:
  Child(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the input pipe, retrying interrupted writes.
  // Fails with the reason text (EPIPE when the child does not read; ignore
  // SIGPIPE first) or "failed to write whole buffer" when a write makes no
  // progress. Fails when the input is not a pipe.
  Status write_input(std::string_view bytes);
  // Closes the input pipe (the child then reads its end); idempotent.
  void close_input();

  // Waits for the child to end (retrying interrupted waits): its exit code,
  // or 128 + the number of the signal that ended it. Fails with the reason
  // text.
  Result<int> wait();
  // The status if the child has ended, none while it runs. Fails with the
  // reason text.
  Result<std::optional<int>> try_wait();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// Starts the child. Fails with the reason text of posix_spawnp, such as
// "No such file or directory" for a program that cannot be found.
Result<Child> spawn_child(const ChildSpec& spec);

}  // namespace kf::platform
