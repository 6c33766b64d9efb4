// The fixes file that `apply` and `bench` read: a JSON array of fixes (the
// ".fixes.json" artifact), or any JSON object with a "fixes" array, such as a
// saved report. This parses the file's text; the file itself is read by
// load_fixes_file (pipeline/audit_options.h).
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/fix.h"
#include "platform/error.h"

namespace kf {

// What a fixes file holds: its fixes and, for a saved report, the token
// count of the audited trace ("total_tokens"), which bounds every estimate
// summed over its fixes.
struct FixesFile {
  std::vector<Fix> fixes;
  std::optional<std::uint32_t> trace_tokens;
};

// The fixes that `text`, the content of the file at `path`, holds. `path`
// only names the file in the failures:
// - not JSON: the reader's error under "Invalid JSON in {path}";
// - an object whose "fixes" member is no valid fix array: the element's error
//   (or "invalid type: {found}, expected a sequence") under
//   "`fixes` field is not a Fix array";
// - anything else, a JSON array with a bad element included:
//   "{path} is neither a Fix array nor an audit report with a `fixes` field".
Result<FixesFile> parse_fixes_text(std::string_view text, const std::string& path);

}  // namespace kf
