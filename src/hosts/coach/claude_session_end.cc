/*
 * Turns one finished session into a folder of audit files and one element of the session index.
 * The hook input yields a project root and a session id, which together give the folder; the
 * transcript becomes a trace, the trace a report, and the report the remaining files and the
 * summary. One ScopeRoot carries the writes, while the transcript is read by its plain path. The
 * index comes last, so it gains an element only after the session's files are written.
 */
#include "hosts/coach/claude_session_end.h"

#include <string>
#include <utility>

#include "core/analysis/artifacts.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "hosts/coach/claude_hook_input.h"
#include "hosts/coach/claude_session_index.h"
#include "hosts/scope_root.h"
#include "ingest/parse_trace.h"
#include "pipeline/artifact_set.h"
#include "pipeline/audit_signed.h"
#include "pipeline/output.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kf::hosts {
namespace {

// The project root: "cwd" made absolute against the working directory (the
// working directory itself without one), which must be an existing folder.
Result<std::string> claude_hook_root(const std::optional<std::string>& cwd) {
  auto current = platform::current_dir();
  if (!current) {
    return fail(Error::with_cause("cannot determine current directory", current.error()));
  }
  if (!cwd) return std::move(*current);
  std::string root = platform::join_path(*current, *cwd);
  auto kind = platform::stat_kind(root);
  // A failed lookup is refused just like a path that is not a folder.
  if (!kind || *kind != platform::FileKind::directory) {
    return fail("Claude Code hook cwd must be an existing directory: " + *cwd);
  }
  return root;
}

// "session_id", else "sessionId", else the transcript's file stem when it is
// text, else "session".
std::string claude_hook_session_id(const ClaudeSessionEndInput& input) {
  // A member that is present wins even when empty: with session_id "" and sessionId "abc" the id
  // is "", and its folder is named "session".
  if (input.session_id) return *input.session_id;
  if (input.session_id_camel) return *input.session_id_camel;
  // Dereferenced without a check, so the caller must already have refused an input that lacks
  // transcript_path.
  const auto stem = path_file_stem(*input.transcript_path);
  if (stem && text::is_valid_utf8(*stem)) return std::string(*stem);
  return "session";
}

}  // namespace

Result<std::optional<std::string>> run_claude_session_end_hook(CoachMode mode,
                                                               std::string_view text,
                                                               std::vector<std::string>& warnings,
                                                               platform::Clock& clock) {
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto input = parse_claude_session_end_input(text);
  if (!input) {
    return fail(Error::with_cause("Claude Code hook input was not valid JSON", input.error()));
  }
  if (!input->transcript_path) {
    return fail("Claude Code SessionEnd input did not include transcript_path");
  }
  auto root = claude_hook_root(input->cwd);
  if (!root) return fail(std::move(root.error()));
  const std::string session_id = claude_hook_session_id(*input);
  const std::string& transcript_path = *input->transcript_path;

  const ScopeRoot project(*root);
  const std::string dir = claude_session_dir(project.path(), session_id);
  // A SessionEnd that ends no session (`claude mcp list` fires one on each
  // run) names a transcript that was never written: nothing is recorded.
  if (platform::lstat_kind(transcript_path).value_or(platform::FileKind::directory) ==
          platform::FileKind::missing &&
      project.kind(dir, kClaudeSessionArtifactsLabel).value_or(platform::FileKind::directory) ==
          platform::FileKind::missing) {
    // Both lookups must succeed and say missing to get here. A failed lookup counts as a
    // directory, so the run goes on and the steps below report their own errors.
    return std::optional<std::string>();
  }
  // From here on a failure leaves the folder behind, and a later run with the same id then no
  // longer takes the quiet exit above.
  if (auto st = project.create_dirs(dir, kClaudeSessionArtifactsLabel); !st) {
    return fail(std::move(st.error()));
  }

  auto transcript = platform::read_file(transcript_path);
  if (!transcript) {
    return fail(
        Error::with_cause("Cannot read transcript: " + transcript_path, transcript.error()));
  }
  auto trace = parse_trace(*transcript, TraceFormat::ClaudeCode);
  if (!trace) {
    return fail(Error::with_cause("Failed to convert Claude Code transcript", trace.error()));
  }
  // Set before the trace is serialized, so trace.json and the audit carry the same id. It is the
  // raw id; only the folder name uses the sanitized form.
  trace->trace_id = session_id;
  trace->metadata["claude_transcript_path"] = transcript_path;

  const ArtifactWriter write_confined = [&project](const std::string& path,
                                                   std::string_view bytes) {
    return project.write_file(path, bytes, kClaudeSessionArtifactsLabel);
  };
  const std::string trace_path = platform::join_path(dir, "trace.json");
  // Serialized once, before the trace is moved into the audit, which receives the same text that
  // was written to trace.json.
  const std::string trace_json = write_trace_pretty(*trace);
  if (auto st = write_confined(trace_path, trace_json); !st) return fail(std::move(st.error()));

  auto report = audit_trace_signed(std::move(*trace), trace_json, "claude-code", warnings);
  if (!report) return fail(std::move(report.error()));

  const ArtifactPaths paths{
      platform::join_path(dir, "report.json"), platform::join_path(dir, "fixes.json"),
      platform::join_path(dir, "coach.md"), platform::join_path(dir, "summary.json")};
  auto summary = write_artifact_set(*report, trace_path, paths, display(mode), write_confined);
  if (!summary) return fail(std::move(summary.error()));
  // The summary is moved away here; the closing line below needs only the report, the id and the
  // paths.
  if (auto st = update_claude_session_index(project, std::move(*summary), clock); !st) {
    return fail(std::move(st.error()));
  }
  return std::optional<std::string>("KestrelFin audited Claude Code session " + session_id +
                                    ": TAS " + text::format_fixed(report->score.score, 0) +
                                    "/100, " + std::to_string(report->fixes.size()) + " fixes -> " +
                                    path_to_text(paths.coach));
}

}  // namespace kf::hosts
