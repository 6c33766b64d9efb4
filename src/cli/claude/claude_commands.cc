/*
 * Carries out a parsed `claude` subcommand: visiting the command variant picks a ClaudeArms
 * overload, which runs a Status-returning function and turns its result into a CommandOutcome. The
 * helpers here leave the work on settings, skill files and sessions to hosts:: calls and print
 * what those calls report. Install, uninstall and convert hand their error on through
 * done_or_error, while the hook arm ends in claude_hook_done, which prints the error and reports
 * success.
 */
#include "cli/claude/claude_commands.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/claude/claude_convert.h"
#include "hosts/coach/claude_session_end.h"
#include "hosts/coach/claude_session_start.h"
#include "hosts/scope_root.h"
#include "hosts/setup/claude_install.h"

namespace kf::cli {
namespace {

using hosts::path_to_text;

// A hook's end: its error as one line under `prefix`, and success.
CommandOutcome claude_hook_done(Status st, std::string_view prefix, Console& console) {
  // The whole error chain goes into this one line, because the value returned below is the same
  // with or without an error and tells the caller nothing about it.
  if (!st) console.err_line(std::string(prefix) + st.error().chained());
  return std::nullopt;
}

// `claude install`: the hooks, then with `--with-skill` the skill file,
// each step's lines printed as it is done.
Status install_claude_coach(const ClaudeCommand::Install& c, Console& console) {
  auto hooks = hosts::install_claude_hooks(c.scope, c.mode);
  if (!hooks) return fail(std::move(hooks.error()));
  if (hooks->warning) console.err_line("Warning: " + *hooks->warning);
  console.out_line("Installed KestrelFin Claude Code hooks (SessionEnd + SessionStart) in " +
                   path_to_text(hooks->path) + " (" + std::string(display(c.mode)) + " mode).");
  console.out_line("Reports will be written under .kestrelfin/claude-code/<session-id>/");
  if (!c.with_skill) return {};
  auto skill = hosts::install_claude_skill(c.scope);
  // The hooks are installed and reported by now; a skill error is returned without undoing them.
  if (!skill) return fail(std::move(skill.error()));
  if (skill->backup) {
    console.err_line("Backed up existing SKILL.md to " + path_to_text(*skill->backup));
  }
  console.out_line("Installed KestrelFin skill at " + path_to_text(skill->path));
  return {};
}

// `claude uninstall`: the hooks, then with `--with-skill` the skill file.
Status uninstall_claude_coach(const ClaudeCommand::Uninstall& c, Console& console) {
  auto hooks = hosts::uninstall_claude_hooks(c.scope);
  if (!hooks) return fail(std::move(hooks.error()));
  // Reads "No KestrelFin Claude Code hooks in P." when nothing was taken out, and "Removed ... in
  // P, which held nothing else and was removed." when the settings file went too.
  console.out_line(std::string(hooks->removed ? "Removed" : "No") +
                   " KestrelFin Claude Code hooks in " + path_to_text(hooks->path) +
                   (hooks->file_removed ? ", which held nothing else and was removed" : "") + ".");
  if (!c.with_skill) return {};
  auto skill = hosts::uninstall_claude_skill(c.scope);
  if (!skill) return fail(std::move(skill.error()));
  if (skill->removed) {
    console.out_line("Removed KestrelFin skill at " + path_to_text(skill->path));
    return {};
  }
  // Another file at the skill path is not an error: the notice goes to standard error, then
  // control falls through to the "No KestrelFin skill" line and success.
  if (skill->left_other) {
    console.err_line("Left non-KestrelFin SKILL.md in place at " + path_to_text(skill->path));
  }
  console.out_line("No KestrelFin skill to remove.");
  return {};
}

// `claude hook session-end`: the input read here, the audit's warnings and
// its line on standard error.
Status run_session_end_hook(CoachMode mode, Console& console) {
  auto input = console.read_input();
  if (!input) return fail(std::move(input.error()));
  std::vector<std::string> warnings;
  auto line = hosts::run_claude_session_end_hook(mode, *input, warnings);
  // Printed before the result is checked, so warnings gathered ahead of a failure are still shown.
  for (const std::string& warning : warnings) console.err_line(warning);
  if (!line) return fail(std::move(line.error()));
  // Two layers: the outer one, checked above, holds the error; the inner one is empty when the
  // audit has no line to print.
  if (*line) console.err_line(**line);
  return {};
}

// `claude hook session-start`: the advice, when there is one, on standard
// output.
Status run_session_start_hook(Console& console) {
  auto input = console.read_input();
  if (!input) return fail(std::move(input.error()));
  auto advice = hosts::run_claude_session_start_hook(*input);
  if (!advice) return fail(std::move(advice.error()));
  if (*advice) console.out_line(**advice);
  return {};
}

struct ClaudeArms {
  Console& console;

  CommandOutcome operator()(const ClaudeCommand::Install& c) {
    return done_or_error(install_claude_coach(c, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Uninstall& c) {
    return done_or_error(uninstall_claude_coach(c, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Convert& c) {
    return done_or_error(convert_claude_transcript(c.transcript, c.out, console));
  }
  CommandOutcome operator()(const ClaudeCommand::Hook& c) {
    // Whatever is not a SessionEnd is run as session start, so a further hook kind would need its
    // own test above that fallback.
    if (const auto* end = std::get_if<ClaudeHookCommand::SessionEnd>(&c.command.value)) {
      return claude_hook_done(run_session_end_hook(end->mode, console),
                              "KestrelFin Claude hook warning: ", console);
    }
    return claude_hook_done(run_session_start_hook(console),
                            "KestrelFin Claude coach warning: ", console);
  }
};

}  // namespace

CommandOutcome run_claude_command(const ClaudeCommand& command, Console& console) {
  return std::visit(ClaudeArms{console}, command.value);
}

}  // namespace kf::cli
