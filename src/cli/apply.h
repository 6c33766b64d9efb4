// The apply command: appends the system-prompt text of an audit's fixes to
// the agent's prompt file, safe prompt-text fixes by default, riskier ones
// with --all (dangerous ones with --all --force), or only shows the block
// with --dry-run. A patch whose text the file already holds is not appended
// again. The block is appended in one write: the bytes already in
// the file are never rewritten, and a prompt file that is a symbolic link
// stays one (its destination grows).
// Thread-safety: runs on the command's thread.
#pragma once

#include <string>
#include <vector>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/model/fix.h"

namespace kf::cli {

// The whole command.
CommandOutcome run_apply(const CliCommand::Apply& command, Console& console);

}  // namespace kf::cli
