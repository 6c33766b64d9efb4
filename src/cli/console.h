// Where the text of a command goes and where its input comes from: the
// process's standard streams, or in-memory buffers so that a test can run
// the whole command line, hand it an input and read what it printed.
// Thread-safety: one console per command run; not shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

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
  // The errno of the first write to the process's standard output that
  // failed (a full disk, a closed descriptor), or 0.
  int out_failure() const { return out_errno_; }

  // Puts what follows on standard output in a Markdown code block: the line
  // "```text" goes out before the first text, and end_fence closes the block
  // with "```" on a line of its own. A command that prints nothing on
  // standard output prints no block either.
  void begin_fence();
  void end_fence();

  // All of standard input up to its end, as bytes; an in-memory console
  // hands out the text given to set_input (empty unless set). Fails with the
  // system's reason text when the process's input cannot be read.
  Result<std::string> read_input();
  // The input of an in-memory console.
  void set_input(std::string text) { in_ = std::move(text); }
  // Whether read_input was called (the hooks leave their input unread when
  // they record nothing).
  bool input_was_read() const { return input_read_; }

  // What an in-memory console received.
  const std::string& captured_out() const { return out_; }
  const std::string& captured_err() const { return err_; }

 private:
  struct ProcessTag {};
  explicit Console(ProcessTag) : process_(true) {}

  // Writes `text` to standard output as it is.
  void write_out(std::string_view text);

  bool process_ = false;
  bool input_read_ = false;
  bool fence_pending_ = false;
  bool fence_open_ = false;
  bool out_ends_line_ = true;
  int out_errno_ = 0;
  std::string in_;
  std::string out_;
  std::string err_;
};

}  // namespace kf::cli
