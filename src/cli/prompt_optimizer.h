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

// The optimiser. The checks run in this order, each ending the run with its
// error: "Cannot read trace: {path}" and "Failed to parse trace: {path}" over
// the cause; "Trace '{id}' has {n} steps (minimum 5 required for analysis).";
// the analysis's own error. A TAS at or above `target_tas` then ends the run
// with success and one line, before any LLM setting is read. Next come the
// credentials ("No LLM credentials found." with two hint lines) and the
// system-prompt file ("Cannot read system prompt: {path}" over the cause). A
// failed provider call ends the loop with "FAILED ({message})" and the run
// goes on to its outputs; an output file that cannot be written fails with
// the atomic write's "Cannot write {path}" over the reason.
CommandOutcome run_legacy_prompt_optimizer(const std::string& trace_path,
                                           const std::optional<std::string>& system_prompt_path,
                                           const std::optional<std::string>& output_path,
                                           std::uint8_t iterations, double target_tas,
                                           OutputFormat format, Console& console);

}  // namespace kf::cli
