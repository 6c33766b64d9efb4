// Generic parsing machinery: the table form of a command tree that the parser
// reads and the help is rendered from, one CommandSpec per command with its
// arguments in declaration order and its subcommands in help order. Nothing
// here knows the program's commands; the tables are built at compile time
// from the command records' declarations (arg_record.h), as constant data
// (string views into literals), so the definition costs nothing at start-up.
// Thread-safety: immutable constants.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kf::cli {

enum class ArgForm : std::uint8_t {
  Positional,
  Option,  // takes a value
  Flag,    // takes no value; true when present
};

// How one value is read.
enum class ValueKind : std::uint8_t {
  Path,    // taken as given
  Text,    // must be valid UTF-8
  Raw,     // taken as given, bytes kept (the child command of `agent run`)
  F64,     // decimal floating point, inf/infinity/nan in any letter case
  U8,      // 0 to 255
  U16,     // 0 to 65535
  U32,     // 0 to 4294967295
  U64,     // digits with an optional "+"
  Bool,    // "true" or "false"
  Choice,  // one of `choices`, exactly
  None,    // flags
};

// One argument. An argument is known by its position in its command's list.
struct ArgSpec {
  ArgForm form = ArgForm::Option;
  char short_name = 0;
  std::string_view long_name{};   // without the leading "--"
  std::string_view value_name{};  // shown as <VALUE_NAME>
  ValueKind kind = ValueKind::Path;
  std::span<const std::string_view> choices{};  // value texts of a Choice
  std::optional<std::string_view> default_text{};
  bool required = false;
  // A positional takes one or more values; an option may be repeated, all its
  // values collected into one list.
  bool multiple = false;
  // Each value of an option is split at this character (0: not split).
  char delimiter = 0;
  // A positional that accepts values beginning with "-" and, once it has its
  // first value, takes every later token.
  bool trailing = false;
  std::string_view help{};
};

struct CommandSpec {
  std::string_view name{};
  std::string_view about{};       // one line: parent's list, -h
  std::string_view long_about{};  // --help; the about when empty
  std::span<const ArgSpec> args{};
  // A command with subcommands requires one and shows its help when it is
  // given no argument at all.
  std::span<const CommandSpec> subcommands{};
  std::string_view version{};  // the top-level command only
};

}  // namespace kf::cli
