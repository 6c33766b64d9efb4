// The fixes file that `apply` and `bench` read: a JSON array of fixes (the
// ".fixes.json" artifact), or any JSON object with a "fixes" array, such as a
// saved report.
// Thread-safety: reads the file system; no shared state.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "core/model/fix.h"

namespace kf {

// The fixes that the file at `path` holds. Failures, with `path` as given:
// - unreadable or not UTF-8: the cause under "Cannot read fixes file: {path}";
// - not JSON: the reader's error under "Invalid JSON in {path}";
// - an object whose "fixes" member is no valid fix array: the element's error
//   (or "invalid type: {found}, expected a sequence") under
//   "`fixes` field is not a Fix array";
// - anything else, a JSON array with a bad element included:
//   "{path} is neither a Fix array nor an audit report with a `fixes` field".
Result<std::vector<Fix>> parse_fixes_json(const std::string& path);

}  // namespace kf
