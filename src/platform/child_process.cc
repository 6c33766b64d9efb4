/*
 * Starts child processes with posix_spawn and handles their input pipe and exit status. A spec is
 * turned into file actions, signal attributes and C string arrays, and a successful spawn hands
 * the process id and the pipe's write end to a Child. The Child owns that descriptor: callers
 * write, close the input so that the child can see end of file, then wait. The exit code is kept
 * once collected, because the system gives it out one time.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

extern char** environ;

namespace kf::platform {
namespace {

// The environment of the child: this process's entries that no change names,
// in their order, then the variables the changes set, in change order.
std::vector<std::string> spawn_environment(const EnvChanges& changes) {
  auto changed = [&changes](std::string_view entry) {
    // "A=1" has the name "A"; an entry without '=' is its own name, since substr then takes the
    // whole text.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& change : changes) {
      if (change.first == name) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!changed(*e)) out.emplace_back(*e);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& [name, value] = changes[i];
    // A later change of the same name decides.
    bool later = false;
    for (std::size_t j = i + 1; j < changes.size(); ++j) later = later || changes[j].first == name;
    // A change without a value removes the variable. With A set to 1 and then changed to no value,
    // the first is overridden and the second adds nothing, so the child has no A.
    if (value && !later) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers refer to the strings' own buffers, so `texts` must stay alive and unchanged until
// the spawn returns. The null at the end is the terminator exec needs.
std::vector<char*> spawn_c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Adds the file action that gives the child's descriptor `target` its stream.
void add_stream_action(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target,
                       int pipe_read_end) {
  switch (stream.kind) {
    case ChildStream::Kind::inherit:
      break;
    case ChildStream::Kind::null:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::pipe:
      posix_spawn_file_actions_adddup2(&actions, pipe_read_end, target);
      break;
    case ChildStream::Kind::fd:
      posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
      break;
  }
}

// How a child ended: its exit code, or 128 + the number of the signal that
// ended it (the shell's convention).
int exit_status_code(int wait_status) {
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 128;
}

}  // namespace

// The source is left with -1 for its descriptor, so its destructor does not close the pipe that
// moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_input();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

// Closes the input pipe but neither waits for the child nor signals it.
Child::~Child() { close_input(); }

Status Child::write_input(std::string_view bytes) {
  if (stdin_fd_ < 0) return os_fail(EBADF);
  // A pipe may take part of the buffer, so the rest is offered again until none is left. The call
  // can block while the pipe is full.
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<int> Child::wait() {
  // A second waitpid for a collected child would fail, so the stored code answers repeated calls.
  if (status_) return *status_;
  int raw = 0;
  for (;;) {
    if (::waitpid(pid_, &raw, 0) == pid_) break;
    if (errno != EINTR) return os_fail(errno);
  }
  status_ = exit_status_code(raw);
  return *status_;
}

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r < 0) return os_fail(errno);
  // Zero means the child is still running, which is an empty optional and not an error.
  if (r == 0) return std::optional<int>();
  status_ = exit_status_code(raw);
  return status_;
}

Result<Child> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return os_fail(EINVAL);
  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end; holding it, the child would not
  // see end of file on its own input.
  if (spec.in.kind == ChildStream::Kind::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return os_fail(errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_stream_action(actions, spec.in, 0, in_pipe[0]);
  add_stream_action(actions, spec.out, 1, -1);
  add_stream_action(actions, spec.err, 2, -1);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  // Every signal back to its default, so that what this process ignores
  // (SIGPIPE, SIGINT while it waits) does not leak into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask passes through exec, so an empty one is set to keep signals blocked in this
  // thread from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env = spawn_environment(spec.env);
  auto argv = spawn_c_strings(args);
  auto envp = spawn_c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The read end belongs to the child now. Were it kept open here, writes after the child's exit
  // would not fail with a broken pipe.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (rc != 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    // posix_spawnp returns its error number directly, so errno is not consulted.
    return os_fail(rc);
  }
  return Child(pid, in_pipe[1]);
}

}  // namespace kf::platform
