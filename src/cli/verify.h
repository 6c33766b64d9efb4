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

// The pinned key of KESTRELFIN_VERIFY_KEY: none when unset or empty, the
// decoding error when it is not 64 hex digits.
Result<std::optional<Ed25519PublicKeyBytes>> pinned_verify_key();

// The whole command. A REPORT whose extension is exactly "zip" is a bundle
// (TRACE is then not read); anything else is a report JSON that needs TRACE.
CommandOutcome run_verify(const std::string& report_path,
                          const std::optional<std::string>& trace_path, TextJson format,
                          Console& console);

// Runs the verification and prints the text verdict. A trace hash mismatch
// of a report at `report_path` (empty for none) that has the converted trace
// it was made from beside it names that file (for an agent run, whose trace
// is kept redacted, the run receipt that checks it).
CommandOutcome verify_report_text(std::string_view report_text, std::string_view trace_bytes,
                                  const std::optional<Ed25519PublicKeyBytes>& pinned_key,
                                  const std::string& report_path, Console& console);

// Runs the verification and prints the JSON verdict, with the two path texts
// written into it unchanged; `report_file` is the report's path as
// verify_report_text takes it.
CommandOutcome verify_report_json(std::string_view report_text, std::string_view trace_bytes,
                                  std::string_view report_path, std::string_view trace_path,
                                  const std::optional<Ed25519PublicKeyBytes>& pinned_key,
                                  const std::string& report_file, Console& console);

}  // namespace kf::cli
