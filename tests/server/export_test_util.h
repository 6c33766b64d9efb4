// Shared pieces of the export route tests: a three-step trace to audit, and
// a router over an in-memory store with JSON posts and audited rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "server/router.h"
#include "server_test_util.h"

namespace kf::test {

// Three steps: reasoning, a tool call that worked, one that failed.
inline constexpr std::string_view kThreeStepTrace =
    R"({"trace_id":"export-3","agent_name":"refund-bot","framework":"native","steps":[)"
    R"({"id":1,"type":"reasoning","content":"Find the refund policy for order 7","tokens":40},)"
    R"({"id":2,"type":"tool_call","content":"search the policy pages","tokens":25,)"
    R"("tool_name":"search","tool_success":true},)"
    R"({"id":3,"type":"tool_call","content":"fetch the order record","tokens":30,)"
    R"("tool_name":"fetch","tool_success":false,"tool_error":"timeout"}]})";

// The golden OTLP body of kThreeStepTrace, audited.
inline constexpr const char* kThreeStepOtlpGolden = "server/otel_export_three_steps.json";

// A two-step trace with a GOOD report of three anomalies: TAS 75.0, 80
// tokens, 12 saved, 0.25 USD per run, summary "fine".
struct SummaryRow {
  Trace trace;
  TraceReport report;
};

inline SummaryRow summary_row(const std::string& id) {
  SummaryRow row;
  row.trace.trace_id = id;
  row.trace.agent_name = "bot";
  row.trace.framework = "native";
  row.trace.steps.resize(2);
  row.report.total_tokens = 80;
  row.report.score.score = 75.0;
  row.report.score.grade = Grade::Good;
  row.report.savings.tokens_saved = 12;
  row.report.savings.cost_saved_per_run_usd = 0.25;
  row.report.summary = "fine";
  row.report.anomalies.resize(3);
  return row;
}

class ExportRouteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *TraceStore::open_in_memory().wait();
    router_.emplace(app_state(*store_), server::Router::Options{});
  }
  server::Response post(const std::string& target, std::string body) {
    server::Request r = request("POST", target, {{"Content-Type", "application/json"}});
    r.body = std::move(body);
    return handle(*router_, std::move(r));
  }
  // The stored row of a trace audited through POST /api/audit.
  StoredTrace audited(std::string_view trace_text) {
    const server::Response r = post("/api/audit", "{\"trace\":" + std::string(trace_text) + "}");
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string id = parse_json(std::string(trace_text))["trace_id"].get<std::string>();
    auto row = store_->get_trace(id).wait();
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : StoredTrace{};
  }

  std::optional<TraceStore> store_;
  std::optional<server::Router> router_;
};

}  // namespace kf::test
