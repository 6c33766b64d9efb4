// Printing command results on standard output: a text from the pretty JSON
// writers (pipeline/output.h, included here for the commands that print and
// write them) or a report handed to the console as it is written.
// Thread-safety: writes to the given console.
#pragma once

#include <string_view>

#include "cli/console.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "pipeline/output.h"

namespace kf::cli {

// Prints `text` and a line feed on standard output.
void print_json(Console& console, std::string_view text);
// Prints the report's pretty JSON and a line feed, as print_json of
// write_report_pretty would, handing the text to the console in pieces as it
// is written instead of building it whole first.
void print_report_pretty(Console& console, const TraceReport& report);
// The same for a trace (write_trace_pretty).
void print_trace_pretty(Console& console, const Trace& trace);

}  // namespace kf::cli
