// Reader of LangSmith run exports (one run with nested child runs, or an
// array of runs linked by parent_run_id, bare or as the runs-query page
// {"runs": [...]} the API returns) into one Trace: the run tree is rebuilt,
// walked depth-first, and every run that is not a chain becomes a step;
// chains lend their name to the steps below them as the agent. Both walks
// stop at a depth of 128 runs. Token counts come from the run's own fields,
// else from the usage the LangChain tracers write in its outputs.
//
// The runs of an array or a page are read from the text one at a time, each
// made into its step as it is read, so the document's value tree never
// stands whole; any fault sends the text to the whole-document reading,
// which reports it as it always has (a syntax fault anywhere before any
// run's).
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

// The trace of the export `bytes`. Fails with "Invalid JSON in LangSmith
// trace", "Failed to parse LangSmith run array", "Failed to parse LangSmith
// run" (each caused by the reader's error), "LangSmith trace contains no
// runs", "LangSmith export has no root runs (cyclic parent_run_id?)", the
// depth error, or, when every run is a chain and so no step comes out,
// "LangSmith export has no child runs: ..." (a root run exported without the
// runs below it) or "LangSmith export has no steps: ...".
Result<Trace> parse_langsmith_trace(std::string_view bytes);

}  // namespace kf

namespace kf::ingest {

// Deepest run tree the walks accept: a run at depth 128 fails.
inline constexpr std::uint32_t kLangSmithMaxDepth = 128;

// One run as read from a parsed JSON value.
struct LangSmithRun {
  std::string id;
  std::string name;
  std::string run_type;
  JsonValue inputs;   // null when absent
  JsonValue outputs;  // null when absent
  std::optional<std::string> error;
  std::optional<JsonValue> extra;
  std::vector<LangSmithRun> child_runs;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> trace_id;
  // Compared as text, never parsed; epoch milliseconds (a JSON number) are
  // read as their RFC 3339 text in UTC.
  std::optional<std::string> start_time;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::vector<std::string> tags;
  // Set when the run is prepared for its step, which frees inputs, outputs
  // and extra: the run's step but for its id and agent (none for a chain),
  // and the framework its extra metadata names.
  std::optional<TraceStep> step;
  std::optional<std::string> framework;

  // Reads a run from an object (by key, in the object's key order) or an
  // array (positionally, at least 3 and at most 15 values). A null
  // child_runs or tags reads as empty. Fails with the value reader's
  // messages, prefixed by the run and field they concern ("run \"r1\":
  // missing field `name`", "run without an id: field `id`: invalid type:
  // null, expected a string", "invalid length 2, expected struct
  // LangSmithRun with 15 elements", ...). The rvalue form moves the member
  // values out.
  static Result<LangSmithRun> read_json_value(const JsonValue& value);
  static Result<LangSmithRun> read_json_value(JsonValue&& value);
};

// The positions (in the sorted top-level runs) of the runs that name each
// parent id, in sorted order. Ordered, as the ids are chosen by whoever wrote
// the export.
using LangSmithChildIndex = std::map<std::string, std::vector<std::size_t>, std::less<>>;

// Sorts runs stably by start_time text (byte order); runs without one first.
void sort_langsmith_runs(std::vector<LangSmithRun>& runs);

}  // namespace kf::ingest
