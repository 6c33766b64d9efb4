// Writing the artifact set of one audited trace: the report, its fixes, the
// coach Markdown and the summary, in that order, each through the atomic
// write with no final line feed. `import --audit` names them after the trace
// file (sibling_artifact_paths); a caller with a folder of its own may name
// them as it likes.
// Thread-safety: runs on the command's thread; writes the file system.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/json/json_value.h"
#include "core/model/report.h"
#include "pipeline/output.h"
#include "platform/error.h"

namespace kf {

struct ArtifactPaths {
  std::string report;
  std::string fixes;
  std::string coach;
  std::string summary;
};

// The four siblings of `trace_path`: {stem}.report.json, {stem}.fixes.json,
// {stem}.coach.md and {stem}.summary.json (artifact_path_for).
ArtifactPaths sibling_artifact_paths(std::string_view trace_path);

// How one artifact reaches its path: write_output_file, or a writer confined
// to a root.
using ArtifactWriter = std::function<Status(const std::string& path, std::string_view bytes)>;

// Writes the set for `report`, audited from the trace file `trace_path`, with
// the coach text in the mode named `mode_name` ("Coach", "Passive"), each file
// through `write`. Returns the summary object that was written. The first
// failed write ends it with the writer's error alone; the files written
// before it stay.
Result<JsonValue> write_artifact_set(const TraceReport& report, std::string_view trace_path,
                                     const ArtifactPaths& paths, std::string_view mode_name,
                                     const ArtifactWriter& write = write_output_file);

// Whether `text` is a file this program writes rather than a trace: a JSON
// object whose "schema_version" is one of ours ("kestrelfin-report/v1",
// "kestrelfin-summary/v1", the run files' "kestrelfin-run/v1" ...), or a
// fixes file, a non-empty JSON array of fixes. A folder that holds traces
// beside their artifacts is audited without reading the artifacts as traces.
bool is_own_artifact(std::string_view text);

}  // namespace kf
