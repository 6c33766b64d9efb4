#include "ingest/native_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kf {

// Ids are sorted together with their positions instead of hashed, so no
// choice of ids can slow the check down.
std::size_t first_bad_step_id(std::span<const std::uint32_t> ids) {
  // Each key packs the id above the position; 2^32 steps would not fit in
  // memory, so positions always fit their 32 bits.
  std::vector<std::uint64_t> keyed;
  keyed.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    keyed.push_back((std::uint64_t{ids[i]} << 32) | static_cast<std::uint32_t>(i));
  }
  std::sort(keyed.begin(), keyed.end());
  std::size_t bad = ids.size();
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    const std::uint32_t id = static_cast<std::uint32_t>(keyed[k] >> 32);
    const std::size_t pos = static_cast<std::uint32_t>(keyed[k]);
    // The first position of id 0 fails as such; every later position of an
    // id already seen is a duplicate.
    const bool repeat = k > 0 && static_cast<std::uint32_t>(keyed[k - 1] >> 32) == id;
    if ((id == 0 && !repeat) || (id != 0 && repeat)) bad = std::min(bad, pos);
  }
  return bad;
}

namespace {

// Reads `content` as one JSON document holding a Trace; only JSON white space
// may follow it. The JSON reader's error (with its position) on failure.
Result<Trace> parse_native_trace_json(std::string_view content) {
  return Trace::from_json_text(content);
}

}  // namespace

Result<Trace> parse_native_trace(std::string_view content) {
  auto trace = parse_native_trace_json(content);
  if (!trace) return fail(Error::with_cause("Failed to parse raw JSON trace", trace.error()));
  if (trace->trace_id.empty()) return fail("trace_id is required");
  if (trace->steps.empty()) return fail("trace must contain at least one step");
  std::vector<std::uint32_t> ids;
  ids.reserve(trace->steps.size());
  for (const TraceStep& step : trace->steps) ids.push_back(step.id);
  const std::size_t bad = first_bad_step_id(ids);
  if (bad < trace->steps.size()) {
    const std::uint32_t id = trace->steps[bad].id;
    if (id == 0) return fail("step id must be >= 1");
    return fail("duplicate step id " + std::to_string(id) +
                ": step ids must be unique (metrics and fixes resolve steps by id)");
  }
  return trace;
}

}  // namespace kf
