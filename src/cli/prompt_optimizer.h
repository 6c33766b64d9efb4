// The system-prompt optimiser, the road of `optimize` without --trace and
// --out: audits one trace, then asks the configured LLM provider up to
// `iterations` times to rewrite the agent's system prompt so that it wastes
// fewer tokens. After each answer it projects the TAS of the trace without
// the steps the audit's diff deletes (the same projection every time),
// stops early once that reaches the target, and ends by writing or printing
// the latest answer and a Markdown report (standard error) or a JSON
// document (standard output).
// Thread-safety: runs on the command's thread; its provider calls block one
// after another; prints on its console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// The arm of the dispatcher: "legacy optimize needs a TRACE argument" without
// the positional trace, else the optimiser over it.
CommandOutcome run_legacy_optimize(const CliCommand::Optimize& command, Console& console);

}  // namespace kf::cli
