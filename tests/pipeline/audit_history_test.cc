// An audit with history makes the same report whether the store answers from
// the facts it keeps beside its rows or has to decode the rows: the same
// rows, saved by the store into one file and written behind the store's back
// into another (read through a reader, which decodes them), give reports
// equal to the byte but for the audit's own time fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "pipeline/audit_trace.h"
#include "store/sqlite.h"
#include "store/trace_store.h"
#include "support/temp_dir.h"

namespace kf {
namespace {

// A run of `agent` whose tools, wording and length vary with `n`.
Trace history_run(const std::string& agent, int n) {
  Trace t;
  t.trace_id = agent + "-run-" + std::to_string(n);
  t.agent_name = agent;
  t.framework = "raw";
  const char* const tools[] = {"search", "read_file", "run_tests", "edit"};
  const int steps = 4 + n % 5;
  for (int i = 0; i < steps; ++i) {
    TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    if (i % 2 == 0) {
      s.step_type = StepType::Reasoning;
      s.content = "Think about case " + std::to_string((n + i) % 7) + " of the failing test";
    } else {
      s.step_type = StepType::ToolCall;
      s.tool_name = tools[(n + i) % (n % 3 == 0 ? 2 : 4)];
      s.content = "call " + *s.tool_name + " on module " + std::to_string(i);
      s.tool_success = (n + i) % 5 != 0;
    }
    s.tokens = static_cast<std::uint32_t>(40 + (n * 37 + i * 11) % 300);
    t.steps.push_back(s);
  }
  return t;
}

StoredTrace audited_row(const Trace& t) {
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  auto out = audit_parsed_trace(t, "{}", settings);
  EXPECT_TRUE(out);
  return StoredTrace{"2025-01-01T00:00:00+00:00", out->trace, out->report};
}

std::string quoted_sql(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The report of auditing `t` against `store`, its time fields cleared.
std::string report_with_history(const TraceStore& store, const Trace& t) {
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  settings.history = AuditHistory::GivenStore;
  settings.store = &store;
  auto out = audit_parsed_trace(t, "{}", settings);
  EXPECT_TRUE(out);
  TraceReport report = *out->report;
  report.analysis_duration_ms = 0;
  if (report.manifest) report.manifest->created_at.clear();
  std::string text;
  json::write_record(json::Out{text}, report);
  return text;
}

TEST(AuditHistory, ReportsAreTheSameFromKeptFactsAndFromDecodedRows) {
  test::TempDir dir;
  auto kept = TraceStore::open(dir.file("kept.db")).wait();
  ASSERT_TRUE(kept);
  std::string behind;
  for (int n = 0; n < 12; ++n) {
    for (const char* agent : {"Planner", "Coder"}) {
      const StoredTrace row = audited_row(history_run(agent, n));
      ASSERT_TRUE(kept->save_trace(row.trace, row.report).wait());
      std::string text;
      row.write_json(text);
      behind += "INSERT INTO traces (id, data) VALUES (" + quoted_sql(row.trace.trace_id) + ", " +
                quoted_sql(text) + ");";
    }
  }

  for (int n : {3, 20, 21}) {
    // A new file each time: once read, a reader hands the missing facts to
    // the writer, and the next read would use them.
    const std::string decoded_path = dir.file("decoded-" + std::to_string(n) + ".db");
    StoreOptions with_reader;
    with_reader.readers = 1;
    auto decoded = TraceStore::open(decoded_path, with_reader).wait();
    ASSERT_TRUE(decoded);
    {
      auto db = sqlite::Database::open(decoded_path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute_batch(behind));
    }
    const Trace t = history_run("Planner", n);
    const std::string from_facts = report_with_history(*kept, t);
    const std::string from_rows = report_with_history(*decoded, t);
    EXPECT_EQ(from_facts, from_rows) << n;
    // History took part: the manifest counts the agent's twelve runs.
    EXPECT_NE(from_facts.find("\"n_historical_sequences\":12"), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace kf
