/*
 * Sends JSON to standard output, either as one finished text or piecemeal through a sink.
 */
#include "cli/output.h"

#include <string>

#include "core/json/json_writer.h"

namespace kf::cli {

void print_json(Console& console, std::string_view text) { console.out_line(text); }

namespace {

template <class Record>
void print_record_pretty(Console& console, const Record& record) {
  std::string buf;
  // The writer gets only a pointer to this sink, so it has to outlive the call below.
  const json::TextSink sink = [&console](std::string_view text) { console.out(text); };
  record.write_json_to(json::Out{buf, true, 0, &sink});
  // Text still in `buf` has not gone through the sink; it is printed last to keep the order.
  console.out_line(buf);
}

}  // namespace

void print_report_pretty(Console& console, const TraceReport& report) {
  print_record_pretty(console, report);
}

void print_trace_pretty(Console& console, const Trace& trace) {
  print_record_pretty(console, trace);
}

}  // namespace kf::cli
