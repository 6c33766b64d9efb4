// The serve command: the start-up of the HTTP service (settings, bind
// policy, store, shared state, router, address, banner, listener), then
// serving until the process ends.
// Thread-safety: runs on the main thread, which then joins the server's I/O
// threads.
#pragma once

#include "cli/args/cli_command.h"
#include "cli/command_outcome.h"
#include "cli/console.h"

namespace kf::cli {

// Returns only when start-up fails (the bind refusal, the store, a bad
// address, the listener) or the server ends; a refused bind opens nothing
// and prints nothing. CORS warnings go to standard error, the banner to
// standard output once the address has parsed, before the listener binds.
CommandOutcome run_serve(const CliCommand::Serve& serve, Console& console);

}  // namespace kf::cli
