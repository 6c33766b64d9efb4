// The import command: turns external trace exports (LangSmith, Langfuse,
// OTLP, Claude Code and the other readable formats) into native trace files,
// one per input file, and with --audit audits each one and leaves its
// artifact set beside it. It reads and writes files only: no store, no
// history, no network.
//
// One file without --out is printed as pretty JSON; every other case writes
// files and prints the list of per-file summaries at the end. The first
// failing file ends the command with nothing printed on standard output;
// the files written before it stay.
// Thread-safety: runs on the command's thread.
#pragma once

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// Runs `import` with the parsed options. Fails with "no import files found",
// "--out <DIR> is required when importing multiple files or a directory"
// (before any file is read), "Cannot read import input: {path}" or "Failed to
// import {path}" over their causes, "--out <PATH> is required when --audit is
// set", the audit's refusal, "Cannot create folder {path}" over the reason,
// or a write failure as the atomic write names it ("Cannot write {path}").
CommandOutcome run_import(const CliCommand::ImportTrace& command, Console& console);

}  // namespace kf::cli
