/*
 * Finds programs on PATH and decides which command the hooks run, and whether that command is this
 * very program. choose_hook_program prefers the bare name and otherwise falls back to the absolute
 * path, quoted by shell_word. split_program_word undoes that quoting, so the program in a command
 * can be given to check_hook_program, whose result hook_program_warning turns into a message. Two
 * paths count as the same program when they are equal after their links are resolved.
 */
#include "hosts/setup/program_lookup.h"

#include <fmt/format.h>

#include <vector>

#include "core/text/case_map.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "hosts/setup/settings_text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// Empty pieces are kept and there is at least one piece: "a::b" gives "a", "" and "b".
std::vector<std::string> split_at(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// A byte not listed here, such as a space, `$`, `~` or a non-ASCII byte, makes shell_word quote
// the whole word.
bool plain_shell_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./+-:@%,=").find(c) != std::string_view::npos;
}

// This program's file with every link resolved.
Result<std::string> self_path() {
  auto exe = platform::executable_path();
  if (!exe) return fail(Error::with_cause("cannot resolve the KestrelFin executable", exe.error()));
  // If the links cannot be resolved, the path as reported is used instead.
  return platform::canonical_path(*exe).value_or(*exe);
}

}  // namespace

std::optional<std::string> find_executable_on_path(const std::string& name) {
  const std::optional<std::string> path = platform::get_env("PATH");
  if (!path) return std::nullopt;
  std::string pathext = ".COM;.EXE;.BAT;.CMD";
  if (auto value = platform::get_env("PATHEXT"); value && text::is_valid_utf8(*value)) {
    pathext = *value;
  }
  std::vector<std::string> extensions;
  for (const std::string& piece : split_at(pathext, ';')) {
    extensions.push_back(text::ascii_lower_case(piece));
  }
  // Directory order decides first, then the bare name before the extensions: with PATH "/a:/b",
  // /a/kestrelfin.exe is found before /b/kestrelfin. A directory with a matching name is passed
  // over.
  for (const std::string& dir : split_at(*path, ':')) {
    std::vector<std::string> candidates = {platform::join_path(dir, name)};
    for (const std::string& ext : extensions) {
      candidates.push_back(platform::join_path(dir, name + ext));
    }
    for (const std::string& candidate : candidates) {
      auto kind = platform::stat_kind(candidate);
      if (kind && *kind == platform::FileKind::regular) return candidate;
    }
  }
  return std::nullopt;
}

std::string shell_word(std::string_view word) {
  // An empty word is not plain: it becomes '' so that the shell still sees an argument.
  bool plain = !word.empty();
  for (char c : word) plain = plain && plain_shell_byte(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Quoted and bare parts join into one word until a space outside quotes: `'/opt/my app/kf' run`
// gives "/opt/my app/kf" and "run". Double quotes are ordinary characters here. The second part is
// a view into `command`, which must outlive it.
std::pair<std::string, std::string_view> split_program_word(std::string_view command) {
  std::string word;
  std::size_t i = 0;
  while (i < command.size() && command[i] == ' ') ++i;
  for (; i < command.size() && command[i] != ' '; ++i) {
    const char c = command[i];
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? command.size() : close;
      word += command.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '\\' && i + 1 < command.size()) {
      // A backslash that is the last byte has nothing to escape and is kept as a character.
      word += command[++i];
    } else {
      word += c;
    }
  }
  while (i < command.size() && command[i] == ' ') ++i;
  return {std::move(word), command.substr(i)};
}

ProgramCheck check_hook_program(std::string_view word) {
  ProgramCheck check;
  check.command = std::string(word);
  // As in a shell, a word with a slash is taken as a path and PATH is not searched.
  if (check.command.find('/') != std::string::npos) {
    auto kind = platform::stat_kind(check.command);
    if (kind && *kind == platform::FileKind::regular) check.path = check.command;
  } else {
    check.path = find_executable_on_path(check.command);
  }
  if (check.path) {
    auto self = self_path();
    auto found = platform::canonical_path(*check.path);
    // Stays false when either path cannot be resolved, so doubt counts as another program.
    check.this_program = self && found && *self == *found;
  }
  return check;
}

Result<HookProgram> choose_hook_program() {
  auto self = self_path();
  if (!self) return fail(std::move(self.error()));
  const ProgramCheck bare = check_hook_program(kProgramName);
  // The bare name is used only if PATH leads to this same file; another program of that name would
  // otherwise run in the hooks.
  if (bare.this_program) return HookProgram{std::string(kProgramName), std::nullopt};
  HookProgram chosen{shell_word(*self), std::nullopt};
  chosen.warning =
      bare.path ? fmt::format(
                      "the `kestrelfin` on PATH ({}) is not this program; the hooks run "
                      "{} by its absolute path",
                      path_to_text(*bare.path), path_to_text(*self))
                : fmt::format("no `kestrelfin` is on PATH; the hooks run {} by its absolute path",
                              path_to_text(*self));
  return chosen;
}

std::optional<std::string> hook_program_warning(const ProgramCheck& check, AgentHost host) {
  if (check.this_program) return std::nullopt;
  if (!check.path) {
    // " on PATH" is added only for a word without a slash, the one case in which PATH was
    // searched.
    return fmt::format("{} cannot start its hooks: `{}` is not found{}", host_display_name(host),
                       check.command,
                       check.command.find('/') == std::string::npos ? " on PATH" : "");
  }
  return fmt::format("the {} hooks run `{}`, which is {}, not this program", as_str(host),
                     check.command, path_to_text(*check.path));
}

std::optional<std::string> mcp_server_warning(AgentHost host) {
  // Only the presence of the file is checked; the server is not started, and its absence gives a
  // warning, not a failure.
  if (find_executable_on_path(std::string(kMcpServerCommand))) return std::nullopt;
  return fmt::format(
      "no `kestrelfin-mcp` is on PATH: {} cannot start the registered kestrelfin MCP server "
      "until it is installed (it is a separate program)",
      host_display_name(host));
}

}  // namespace kf::hosts
