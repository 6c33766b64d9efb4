/*
 * Runs a child process with its output captured for tests. The constructor spawns it with one pipe
 * each for standard output and error, and a reader thread appends what arrives to two strings
 * under the mutex. The waiting methods sleep on the condition variable that the reader signals
 * after each append and once more when both pipes have ended. Destruction kills the child before
 * joining the reader, which otherwise could wait on open pipes indefinitely.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kf::test {

ChildProcess::ChildProcess(const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts; a stray copy of a
  // write end would hold back end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  platform::ChildSpec spec;
  spec.argv = options.argv;
  spec.env = options.env;
  spec.cwd = options.cwd;
  spec.in = {platform::ChildStream::Kind::null};
  spec.out = {platform::ChildStream::Kind::fd, out_pipe[1]};
  spec.err = {platform::ChildStream::Kind::fd, err_pipe[1]};
  auto child = platform::spawn_child(spec);
  // The parent must drop its write ends, since the reader sees end of file once no process holds
  // one.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!child) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed: " + child.error().chained());
  }
  child_.emplace(std::move(*child));
  // From here the reader thread owns both read ends and closes them itself.
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_output(o, e); });
}

ChildProcess::~ChildProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    // Polling both pipes together keeps a child from blocking on a full pipe while the other is
    // being read.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the pipe that has ended drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::wait_for_stdout_lines(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto enough = [&] {
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >= count;
  };
  changed_.wait_for(lock, limit, [&] { return enough() || output_closed_; });
  // The wait also ends on time-out or closed output, so the count is checked again for the answer.
  return enough();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = child_->try_wait();
    if (!ended || *ended) {
      // A failed wait is reported as 128; a normal end gives the child's own status. Storing it
      // lets later calls return without waiting again.
      status_ = ended ? **ended : 128;
      // Let the reader collect what the child wrote last.
      std::unique_lock lock(mutex_);
      // The wait is bounded because a grandchild may have inherited the pipes and can hold them
      // open after the child has exited.
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return output_closed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  // Once the status is known the child has been reaped and its pid may belong to another process,
  // so no signal is sent.
  if (!child_ || status_) return;
  ::kill(child_->pid(), SIGKILL);
  (void)wait_exit(std::chrono::seconds(10));
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

unsigned short free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kf::test
