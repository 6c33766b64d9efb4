/*
 * Reads the stored trace rows, narrows them by agent name in memory and prints what is left as a
 * table or as JSON. Warnings from opening the store go to standard error before the rows are read,
 * so standard output carries only the result. Whether the store was empty is noted before the
 * filter runs, which lets the text output tell an empty store from a filter that matched nothing.
 */
#include "cli/list.h"

#include <utility>

#include "cli/output.h"
#include "core/text/format.h"
#include "store/default_store.h"

namespace kf::cli {

namespace {

// The JSON row of one stored trace: agent, framework, grade (null without a
// report), steps, tas (null without a report), trace_id.
JsonValue list_trace_row_json(const TraceSummary& summary) {
  JsonValue row = JsonValue::object();
  row["agent"] = summary.agent_name;
  row["framework"] = summary.framework;
  row["grade"] = summary.grade ? JsonValue(*summary.grade) : JsonValue(nullptr);
  row["steps"] = summary.total_steps;
  row["tas"] = summary.tas_score ? JsonValue(*summary.tas_score) : JsonValue(nullptr);
  row["trace_id"] = summary.trace_id;
  return row;
}

// The rows whose agent name contains `agent` (byte-wise, case-sensitive; an
// empty text keeps every row), in their order; every row without a filter.
std::vector<TraceSummary> filter_rows_by_agent(std::vector<TraceSummary> rows,
                                               const std::optional<std::string>& agent) {
  if (!agent) return rows;
  // The match is a plain substring: "bot" keeps "chatbot" but drops "Bot".
  std::erase_if(rows, [&](const TraceSummary& row) {
    return row.agent_name.find(*agent) == std::string::npos;
  });
  return rows;
}

}  // namespace

std::string render_list_table(const std::vector<TraceSummary>& rows) {
  // The score starts after 36 + 1 + 22 + 1 + 10 + 1 + 8 + 1 = 80 characters, so the 90-dash rule
  // leaves ten for it, enough for "100.0 (A)".
  std::string out = text::align_left("TRACE ID", 36) + " " + text::align_left("AGENT", 22) + " " +
                    text::align_left("FRAMEWORK", 10) + " " + text::align_left("STEPS", 8) +
                    " TAS\n";
  out += std::string(90, '-') + "\n";
  for (const TraceSummary& row : rows) {
    // The score decides what is shown: a row with a grade but no score still reads "N/A".
    std::string score = "N/A";
    if (row.tas_score) {
      score = text::format_fixed(*row.tas_score, 1) + " (" + row.grade.value_or("?") + ")";
    }
    out += text::align_left(row.trace_id, 36) + " " + text::align_left(row.agent_name, 22) + " " +
           text::align_left(row.framework, 10) + " " +
           text::align_left(text::format_plain(row.total_steps), 8) + " " + score + "\n";
  }
  return out;
}

CommandOutcome run_list(const CliCommand::List& command, Console& console) {
  auto opened = open_default_store();
  if (!opened) return fail(std::move(opened.error()));
  for (const std::string& warning : opened->warnings) console.err_line(warning);
  auto listed = opened->store.list_traces().wait();
  if (!listed) return fail(std::move(listed.error()));
  // Must be read before the next statement moves the rows away.
  const bool store_is_empty = listed->empty();
  const std::vector<TraceSummary> rows = filter_rows_by_agent(std::move(*listed), command.agent);

  // Handled before the empty cases, so a JSON caller never gets one of the sentences below.
  if (command.format == ReportFormat::Json) {
    std::vector<JsonValue> values;
    values.reserve(rows.size());
    for (const TraceSummary& row : rows) values.push_back(list_trace_row_json(row));
    print_json(console, write_json_values_pretty(values));
    return std::nullopt;
  }
  // Rows can only have vanished through a filter, so `command.agent` holds a value here and may be
  // dereferenced.
  if (rows.empty() && !store_is_empty) {
    // The store holds traces: the filter is what matched none.
    console.out_line("No stored trace matches the agent " + text::debug_quoted(*command.agent) +
                     ".");
    console.out_line("Run `kestrelfin list` to see every stored trace.");
    return std::nullopt;
  }
  if (rows.empty()) {
    console.out_line("No traces stored in this session.");
    console.out_line("Run `kestrelfin audit <file>` to analyse and store a trace.");
    return std::nullopt;
  }
  console.out(render_list_table(rows));
  return std::nullopt;
}

}  // namespace kf::cli
