// The per-trace artifact set of an audited trace: the report, its fixes, the
// coach Markdown and a short JSON summary. This module names the files (the
// siblings of the trace file), builds the coach text and the summary, and
// cleans texts that travel into a one-line coach context. Writing the files
// is the command line's work.
// Paths are byte strings; where one is shown (the coach text, the summary)
// it appears as its display text, ill-formed UTF-8 replaced by U+FFFD.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/report.h"

namespace kf {

// The suffixes of the four artifacts, in the order they are written.
inline constexpr std::string_view kReportArtifactSuffix = ".report.json";
inline constexpr std::string_view kFixesArtifactSuffix = ".fixes.json";
inline constexpr std::string_view kCoachArtifactSuffix = ".coach.md";
inline constexpr std::string_view kSummaryArtifactSuffix = ".summary.json";

// The final component of `path`: separators and "." components at the end do
// not count ("a/b/." names b); none for "", "/", "." or a path ending in "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// The file name without its last extension: "a.b.json" -> "a.b"; a name
// whose only dot is its first character stays whole (".hidden"); "a." ->
// "a". None when the path has no file name.
std::optional<std::string_view> path_file_stem(std::string_view path);

// `path` followed by `name` as a further component, with one "/" between
// them unless `path` is empty or already ends in "/".
std::string path_join(std::string_view path, std::string_view name);

// The directory part of `path` (the path without its file name and the
// separators before it; "/" for a file in the root); empty for a bare file
// name or a path without a file name.
std::string_view path_parent(std::string_view path);

// The stem the artifacts are named after: path_file_stem, or "trace" when
// there is none or it is not valid UTF-8.
std::string artifact_stem(std::string_view path);

// The sibling of `path` named artifact_stem(path) + `suffix`: the file name
// replaced in the same directory, or appended when `path` has no file name.
// "out/a.b.trace.json" and ".coach.md" give "out/a.b.trace.coach.md".
std::string artifact_path_for(std::string_view path, std::string_view suffix);

// The schema of the summary object, which tells it from a trace.
inline constexpr std::string_view kSummarySchemaVersion = "kestrelfin-summary/v1";

// The summary object: agent_name, coach, estimated_tokens_saved, fix_count,
// fixes, framework, grade (upper case), report, schema_version
// (kSummarySchemaVersion), tas_score (null when not finite), total_tokens,
// trace, trace_id, validated (false) and validation_status
// ("projected_only"). Reads nothing from disk.
JsonValue build_artifact_summary(const TraceReport& report, std::string_view trace_path,
                                 std::string_view report_path, std::string_view fixes_path,
                                 std::string_view coach_path);

// One line of the coach text's waste signals.
struct WasteSignal {
  std::string metric;
  // 1 - the normalised value, clamped to 0..1.
  double waste = 0.0;
};

// The first `n` signals of `normalised` (metric name to normalised value),
// highest waste first, equal waste in name order. A value that is not a
// number gives a waste that is not one, listed after all others.
std::vector<WasteSignal> top_waste_signals(const std::map<std::string, double>& normalised,
                                           std::size_t n);

// The coach report as Markdown: header lines (trace path, TAS, tokens,
// recoverable tokens, `mode_name` such as "Coach"), the ingest quality when
// the report's manifest has it, the top five waste signals, the fixes with
// the apply commands on `fixes_path`, and the validation note. Ends with a
// line feed.
std::string write_coach_markdown(const TraceReport& report, std::string_view trace_path,
                                 std::string_view fixes_path, std::string_view mode_name);

// `text` cleaned for a one-line context: ASCII letters, digits, " ", "-",
// ".", "/" and "_" kept, other white space made a blank, anything else "_";
// runs of blanks made one and the ends trimmed; at most 80 characters.
// `fallback` unchanged when nothing is left.
std::string sanitize_coach_text(std::string_view text, std::string_view fallback);

// Labels "{fix type} ({risk})" of the first `limit` of `fixes`, in order: the
// member "fix_type" when it is a text, else "fix", and "risk" when it is a
// text, else "needs_review" (a value that is not an object takes both
// defaults), each through sanitize_coach_text with its default as fallback.
std::vector<std::string> fix_label_text(const std::vector<JsonValue>& fixes, std::size_t limit);

}  // namespace kf
