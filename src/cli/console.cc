/*
 * Routes a command's output either to the process's streams or into in-memory strings, a choice
 * fixed at construction. Text passed to out gets the fence opener in front when one is pending and
 * then goes through write_out, which notes whether the output ends a line so that end_fence knows
 * if it must add a break. The first failed write to standard output is kept in out_errno_ and
 * later ones do not replace it.
 */
#include "cli/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os_error.h"

namespace kf::cli {

Console& Console::process() {
  static Console console = [] {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return Console(ProcessTag{});
  }();
  return console;
}

void Console::write_out(std::string_view text) {
  if (text.empty()) return;
  out_ends_line_ = text.back() == '\n';
  if (!process_) {
    out_ += text;
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && out_errno_ == 0) {
    // EIO stands in when errno is 0, because a stored 0 would read as no failure.
    out_errno_ = errno != 0 ? errno : EIO;
  }
}

void Console::out(std::string_view text) {
  if (fence_pending_ && !text.empty()) {
    fence_pending_ = false;
    fence_open_ = true;
    write_out("```text\n");
  }
  write_out(text);
}

void Console::begin_fence() { fence_pending_ = true; }

void Console::end_fence() {
  // Clearing the pending flag before the early return keeps a silent command from leaving an
  // opener for later text.
  fence_pending_ = false;
  if (!fence_open_) return;
  fence_open_ = false;
  write_out(out_ends_line_ ? "```\n" : "\n```\n");
}

void Console::err(std::string_view text) {
  if (!process_) {
    err_ += text;
    return;
  }
  // Standard output first, so that the two streams keep their order on a
  // shared terminal.
  flush();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Console::out_line(std::string_view text) {
  out(text);
  out("\n");
}

void Console::err_line(std::string_view text) {
  err(text);
  err("\n");
}

Result<std::string> Console::read_input() {
  input_read_ = true;
  if (!process_) return in_;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_fail(errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void Console::flush() {
  if (process_ && std::fflush(stdout) != 0 && out_errno_ == 0)
    out_errno_ = errno != 0 ? errno : EIO;
}

}  // namespace kf::cli
