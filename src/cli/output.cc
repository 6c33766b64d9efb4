#include "cli/output.h"

#include <string>

#include "core/json/json_writer.h"

namespace kf::cli {

void print_json(Console& console, std::string_view text) { console.out_line(text); }

void print_report_pretty(Console& console, const TraceReport& report) {
  std::string buf;
  const json::TextSink sink = [&console](std::string_view text) { console.out(text); };
  report.write_json_to(json::Out{buf, true, 0, &sink});
  console.out_line(buf);
}

}  // namespace kf::cli
