/*
 * Reads and parses a whole transcript, settles its trace id, and serialises it before the first
 * output step, so a read or parse failure leaves the output file and its folders untouched.
 */
#include "cli/claude/claude_convert.h"

#include <utility>

#include "cli/output.h"
#include "core/analysis/artifacts.h"
#include "core/text/unicode.h"
#include "hosts/scope_root.h"
#include "ingest/parse_trace.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::cli {

using hosts::path_to_text;

Status convert_claude_transcript(const std::string& transcript,
                                 const std::optional<std::string>& out, Console& console) {
  auto bytes = platform::read_file(transcript);
  if (!bytes) {
    return fail(Error::with_cause("Cannot read Claude Code transcript: " + path_to_text(transcript),
                                  bytes.error()));
  }
  auto trace = parse_trace(*bytes, TraceFormat::ClaudeCode);
  if (!trace) {
    return fail(Error::with_cause(
        "Failed to parse Claude Code transcript: " + path_to_text(transcript), trace.error()));
  }
  // The placeholder id would be shared by all unnamed transcripts, so the file stem replaces it:
  // logs/abc.jsonl becomes "abc". A stem that is missing or not valid UTF-8 leaves the placeholder
  // in place.
  if (trace->trace_id == kUnnamedClaudeTranscriptId) {
    const auto stem = path_file_stem(transcript);
    if (stem && text::is_valid_utf8(*stem)) trace->trace_id = std::string(*stem);
  }
  const std::string json = write_trace_pretty(*trace);
  if (!out) {
    print_json(console, json);
    return {};
  }
  const std::string parent = platform::parent_path(*out);
  // A bare name such as "trace.json" has no parent, hence no folder to create.
  if (!parent.empty()) {
    if (auto st = platform::create_dirs(parent); !st) {
      return fail(Error::with_cause("Cannot create folder " + path_to_text(parent), st.error()));
    }
  }
  if (auto st = write_output_file(*out, json); !st) {
    return fail(std::move(st.error()));  // the write's error names the file
  }
  console.out_line("Wrote " + path_to_text(*out));
  return {};
}

}  // namespace kf::cli
