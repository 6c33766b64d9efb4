// The programs a host starts for the agent integration, looked up as the
// host looks them up: the `kestrelfin` its hook commands name (on the search
// path, or by an absolute path) compared with this program by resolved file,
// and the MCP server `kestrelfin-mcp`, a program of its own that is
// installed separately. Also the shell words of a hook command: the program
// word is written quoted when it needs to be and read back the same way.
// Thread-safety: no state; each call reads PATH and the file system afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_value.h"
#include "hosts/agent_enums.h"
#include "platform/error.h"

namespace kf::hosts {

// The name the hook commands run this program by, and the MCP server's.
inline constexpr std::string_view kProgramName = "kestrelfin";
inline constexpr std::string_view kMcpServerCommand = "kestrelfin-mcp";

// The first regular file (links followed) named `name`, or `name` with one
// of the PATHEXT extensions (default ".COM;.EXE;.BAT;.CMD", lower-cased),
// in the directories of PATH; none when PATH is unset or nothing matches.
std::optional<std::string> find_executable_on_path(const std::string& name);

// `word` as one POSIX shell word: unchanged when it holds only letters,
// digits and "_./+-:@%,=", else in single quotes.
std::string shell_word(std::string_view word);

// The first shell word of `command` (quotes and backslashes undone) and the
// rest after the spaces that end it.
std::pair<std::string, std::string_view> split_program_word(std::string_view command);

// What a hook command's program word runs: the file found (a word with a
// slash names it directly, any other is looked up on PATH), and whether it
// is this program (the same file once links are resolved).
struct ProgramCheck {
  std::string command;
  std::optional<std::string> path;
  bool this_program = false;
};
ProgramCheck check_hook_program(std::string_view word);

// The program word install writes into the hook commands: the bare name when
// the `kestrelfin` on PATH is this program, else this program's absolute
// path (as a shell word), with the warning that says why. Fails when this
// program's own path cannot be resolved.
struct HookProgram {
  std::string word;
  std::optional<std::string> warning;
};
Result<HookProgram> choose_hook_program();

// The warning for hooks whose program is not this program or cannot be
// found, as status and doctor give it; none when they run this program.
std::optional<std::string> hook_program_warning(const ProgramCheck& check, AgentHost host);

// The warning that no `kestrelfin-mcp` is on PATH for the MCP server that
// `host` has registered; none when one is there.
std::optional<std::string> mcp_server_warning(AgentHost host);

}  // namespace kf::hosts
