// Generic parsing machinery: the command-line parser matches the process
// arguments against a table of CommandSpec (arg_spec.h) and yields the
// values of every argument of the matched command path, typed and
// range-checked, defaults filled in. Help and version requests and usage
// errors are answered with the text to print and the exit code, so a caller
// (and a test) decides how the process ends.
//
// Rules: "--name=value" takes the value as it stands; a separate word that
// begins with "-" (and is not "-" alone) is an option, never a value, unless
// it follows "--" or belongs to a trailing positional; values of a
// multi-valued positional join it wherever they stand; "-h"/"--help" and a
// generated "help" subcommand print help, "-V"/"--version" (top level only)
// the version; a command with subcommands given no argument at all prints
// its help as a usage error.
// Thread-safety: pure functions over caller-owned data.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args/arg_spec.h"
#include "core/text/unicode.h"

namespace kf::cli {

// One accepted value: the text as given and what its kind read from it.
struct ArgValue {
  std::string text;
  double number = 0.0;        // F64
  std::uint64_t integer = 0;  // U8, U16, U32, U64
  std::size_t choice = 0;     // Choice: index into the argument's choices
  bool flag = false;          // Flag, Bool
};

// The values of one matched command, and the matched subcommand below it.
// Arguments are named by their index in the command's `args`.
class ArgMatches {
 public:
  // All values of argument `index`, moved out in command-line order; empty
  // when the argument was not given and has no default.
  std::vector<ArgValue> take_all(std::size_t index);

  // The name of the matched subcommand; none when there is none.
  const std::optional<std::string>& subcommand_name() const { return subcommand_name_; }
  // The matches of the subcommand, moved out (empty matches when none).
  ArgMatches take_subcommand();

  // Used by the parser.
  std::vector<ArgValue>& values_of(std::size_t index);
  bool has(std::size_t index) const;
  void set_subcommand(std::string name, ArgMatches matches);

 private:
  std::vector<std::pair<std::size_t, std::vector<ArgValue>>> args_;
  std::optional<std::string> subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

// A rejected command line, rendered against the command definition.
struct UsageError {
  std::vector<std::string_view> path;  // names of the commands below the root
  std::string message;                 // what follows "error: " (may span lines)
  std::optional<std::string> tip;      // what follows "tip: "
  bool show_usage = true;
};

// The parser's answer when no command is to run: help or version text for
// standard output (exit code 0), or a usage error or help for standard error
// (exit code 2).
struct ParseExit {
  int exit_code = 2;
  std::string text;
};

// Parses `args` (without the program name) against `root`.
std::expected<ArgMatches, ParseExit> parse_args(const CommandSpec& root,
                                                std::span<const std::string> args);

// "error: ..." with the tip, the usage line of the command at `e.path` and
// the closing hint, each block separated by an empty line.
std::string render_usage_error(const CommandSpec& root, const UsageError& e);

// The command at `path` below `root`, or null when a name does not match.
const CommandSpec* find_command(const CommandSpec& root, std::span<const std::string_view> path);

// The help screen of the command at `path`: the short form (-h) or the long
// form (--help, the help subcommand).
std::string render_help(const CommandSpec& root, std::span<const std::string_view> path,
                        bool long_form);

// "kestrelfin audit [OPTIONS] [FILE]..." for the command at `path`.
std::string render_usage(const CommandSpec& root, std::span<const std::string_view> path);

// How an argument is named in errors: "--format <FORMAT>", "--hermetic",
// "<REPORT>", "[FILE]...".
std::string arg_display(const ArgSpec& arg);

// `s` with each ill-formed UTF-8 sequence replaced by U+FFFD.
using text::utf8_lossy;

// A word of the command line as usage errors quote it: utf8_lossy with its
// control characters escaped, so that a value holding a line feed or an
// escape sequence neither splits the message nor reaches the terminal raw.
std::string shown_word(std::string_view raw);

}  // namespace kf::cli
