// The process entry of the `kestrelfin` executable and the body of its main
// task: load the `.env` file, run the dispatcher, and turn its outcome into
// the exit status.
//
// The commands of this build are synchronous, so the main task runs directly
// on the main thread; the server brings the async runtime.
// Thread-safety: called once, on the main thread.
#pragma once

#include <span>
#include <string>

#include "cli/console.h"
#include "platform/error.h"

namespace kf::cli {

// The text printed for an error that reaches the top (without the final
// line feed): "Error: " and the messages of the chain joined by ": ", then
// each of the error's hints on a line of its own. Control characters are
// escaped in the chain and in each hint, so a file name holding a line feed
// or an escape sequence stays on its line and never reaches the terminal
// raw; the only line breaks are those between the error line and its hints.
std::string error_line(const Error& error);

// Runs the dispatcher on `args` (after the program name) and returns the exit
// status: 0 after a normal end, the code a command or the parser asked for,
// or 2 after an error, which is printed on standard error as error_line
// gives it: "Error: " and the error's messages joined by ": ", outermost
// first, then its hint lines. An allocation failure inside the command is
// the error "out of memory". Standard output is flushed before it returns.
int run_main(std::span<const std::string> args, Console& console);

// The program main: line-buffers standard output, loads the `.env` file found
// from the working directory upwards (existing variables win, every failure
// is silent), then run_main on the process arguments. Returns the exit status.
int start_cli_runtime(int argc, char** argv);

}  // namespace kf::cli
