// The fallback report: a complete, well-formed report for a trace that was
// not analysed (too short, or its analysis failed). Every metric carries
// neutral values, the TAS is 0 and graded Poor, and the summary says the
// trace was below the minimum for analysis.
// Thread-safety: pure function; the trace is only read.
#pragma once

#include "core/model/report.h"
#include "core/model/trace.h"

namespace kf {

// The fallback report of `trace`. Never fails.
TraceReport build_fallback_report(const Trace& trace);

}  // namespace kf
