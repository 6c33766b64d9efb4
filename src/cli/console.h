// Where the text of a command goes: the process's standard output and
// standard error, or two in-memory buffers so that a test can run the whole
// command line and read what it printed.
// Thread-safety: one console per command run; not shared between threads.
#pragma once

#include <string>
#include <string_view>

namespace kf::cli {

class Console {
 public:
  // A console that keeps everything in memory.
  Console() = default;

  // The console of the process. Standard output is line-buffered from the
  // first call on, so lines reach a pipe as they are printed.
  static Console& process();

  void out(std::string_view text);
  void err(std::string_view text);
  // `text` and a line feed.
  void out_line(std::string_view text);
  void err_line(std::string_view text);
  // Pushes buffered standard output to the system (before every early exit).
  void flush();

  // What an in-memory console received.
  const std::string& captured_out() const { return out_; }
  const std::string& captured_err() const { return err_; }

 private:
  struct ProcessTag {};
  explicit Console(ProcessTag) : process_(true) {}

  bool process_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace kf::cli
