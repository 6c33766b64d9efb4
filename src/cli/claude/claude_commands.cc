#include "cli/claude/claude_commands.h"

#include <string>
#include <utility>
#include <variant>

#include "cli/claude/claude_convert.h"
#include "cli/claude/claude_install.h"
#include "cli/claude/claude_session_end.h"
#include "cli/claude/claude_session_start.h"

namespace kf::cli {
namespace {

CommandOutcome claude_done(Status st) {
  if (!st) return fail(std::move(st.error()));
  return std::nullopt;
}

// A hook's end: its error as one line under `prefix`, and success.
CommandOutcome claude_hook_done(Status st, std::string_view prefix, Console& console) {
  if (!st) console.err_line(std::string(prefix) + st.error().chained());
  return std::nullopt;
}

struct ClaudeArms {
  Console& console;

  CommandOutcome operator()(const ClaudeCommand::Install& c) {
    return claude_done(install_claude_hooks(c.scope, c.mode, c.with_skill, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Uninstall& c) {
    return claude_done(uninstall_claude_hooks(c.scope, c.with_skill, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Convert& c) {
    return claude_done(convert_claude_transcript(c.transcript, c.out, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Hook& c) {
    if (const auto* end = std::get_if<ClaudeHookCommand::SessionEnd>(&c.command.value)) {
      return claude_hook_done(run_claude_session_end_hook(end->mode, console),
                              "KestrelFin Claude hook warning: ", console);
    }
    return claude_hook_done(run_claude_session_start_hook(console),
                            "KestrelFin Claude coach warning: ", console);
  }
};

}  // namespace

CommandOutcome run_claude_command(const ClaudeCommand& command, Console& console) {
  return std::visit(ClaudeArms{console}, command.value);
}

}  // namespace kf::cli
