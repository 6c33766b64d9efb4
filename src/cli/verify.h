// The verify command: checks an audit report against its trace file, or the
// report and trace inside an evidence bundle, and prints the verdict as text
// or as one pretty JSON object.
//
// A verified report returns normally (exit 0); a tampered or mismatching one
// prints its verdict and asks for exit 1; in JSON format an error verdict
// asks for exit 2. Input failures before a verdict exists are errors.
//
// With KESTRELFIN_VERIFY_KEY set, the pinned key names the only accepted
// signer: an unsigned report is then tampered, since stripping the signature
// fields would otherwise defeat the pin. Without it, a signed report is
// checked against the key it carries, with a warning saying so.
// Thread-safety: runs on the command's thread; reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/args/value_lists.h"
#include "cli/bundle.h"
#include "cli/command_outcome.h"
#include "cli/console.h"
#include "core/provenance/ed25519.h"

namespace kf::cli {

// The whole command. A REPORT whose extension is exactly "zip" is a bundle
// (TRACE is then not read); anything else is a report JSON that needs TRACE.
CommandOutcome run_verify(const std::string& report_path,
                          const std::optional<std::string>& trace_path, TextJson format,
                          Console& console);

}  // namespace kf::cli
