// The road of the report commands (compare, cost, simulate, bench): read a
// trace file, parse it with format detection, and analyse it with the
// built-in settings through the audit pipeline: built-in weights, threshold
// 70, 3.0 USD per million tokens, no history, no store, a fresh bag-of-words
// similarity per analysis, no manifest and no signature. Reading and
// analysing are separate steps because compare reads and parses both files
// before it analyses either.
// Thread-safety: runs on the command's thread; reads the file system only.
#pragma once

#include <string>

#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf::cli {

// How a parse error reaches the caller.
enum class ParseErrorContext {
  // The parser's error as it is (compare, bench).
  Bare,
  // Under "Failed to parse {path}" (cost, simulate).
  FailedToParse,
};

// The trace in the file at `path`. Fails with "Cannot read {path}" over the
// reason, or with the parser's error as `context` says.
Result<Trace> read_trace_file(const std::string& path, ParseErrorContext context);

struct AnalysedTrace {
  // The trace with the flags the analysis set.
  Trace trace;
  TraceReport report;
};

// Analyses `trace` (taken over) with the built-in settings. Fails with the
// analyser's error unchanged.
Result<AnalysedTrace> analyse_with_defaults(Trace trace);

struct AnalysedPair {
  AnalysedTrace first;
  AnalysedTrace second;
};

// Reads and parses the file `first`, then `second` (parse errors bare), then
// analyses the first trace and the second; the first failure ends it.
Result<AnalysedPair> analyse_trace_pair(const std::string& first, const std::string& second);

}  // namespace kf::cli
