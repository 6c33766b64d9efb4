/*
 * Turns one audited report into its four files, and tells such files from traces by their content.
 * Each text is built just before its own write, and the first failed write returns its error, so
 * the later files are not attempted. The recogniser works on the text alone and shares no state
 * with the writer.
 */
#include "pipeline/artifact_set.h"

#include <utility>

#include "core/analysis/artifacts.h"
#include "core/json/json_document.h"
#include "core/model/fix.h"
#include "ingest/json_access.h"
#include "pipeline/output.h"

namespace kf {

bool is_own_artifact(std::string_view text) {
  // Only a text that could be one is read as JSON: a trace costs one scan.
  const bool schema = text.find("\"kestrelfin-") != std::string_view::npos;
  const bool fixes = text.find("\"fix_type\"") != std::string_view::npos;
  // A marker only admits the text to parsing. A trace whose step text quotes one gets past here
  // and is then judged by its structure.
  if (!schema && !fixes) return false;
  auto value = json::read_json_document(text);
  if (!value) return false;
  if (value->is_object()) {
    // Only the top-level key counts: an object with the marker nested deeper is no artifact.
    const auto version = value->find("schema_version");
    return version != value->end() && version->is_string() &&
           version->get_ref<const std::string&>().starts_with("kestrelfin-");
  }
  return value->is_array() && !value->empty() && Fix::list_from_json_value(*value).has_value();
}

ArtifactPaths sibling_artifact_paths(std::string_view trace_path) {
  // The order must follow the fields of ArtifactPaths: all four are strings, so a swap would
  // compile and misname files.
  return ArtifactPaths{artifact_path_for(trace_path, kReportArtifactSuffix),
                       artifact_path_for(trace_path, kFixesArtifactSuffix),
                       artifact_path_for(trace_path, kCoachArtifactSuffix),
                       artifact_path_for(trace_path, kSummaryArtifactSuffix)};
}

Result<JsonValue> write_artifact_set(const TraceReport& report, std::string_view trace_path,
                                     const ArtifactPaths& paths, std::string_view mode_name,
                                     const ArtifactWriter& write) {
  if (auto st = write(paths.report, write_report_pretty(report)); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = write(paths.fixes, write_fixes_pretty(report.fixes)); !st) {
    return fail(std::move(st.error()));
  }
  const std::string coach = write_coach_markdown(report, trace_path, paths.fixes, mode_name);
  if (auto st = write(paths.coach, coach); !st) return fail(std::move(st.error()));
  // Built last, once the three files it is given the paths of have been written.
  JsonValue summary =
      build_artifact_summary(report, trace_path, paths.report, paths.fixes, paths.coach);
  if (auto st = write(paths.summary, write_json_value_pretty(summary)); !st) {
    return fail(std::move(st.error()));
  }
  return summary;
}

}  // namespace kf
