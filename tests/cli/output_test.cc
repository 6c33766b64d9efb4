// The pretty JSON writers of command output and the atomic file write.
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

TEST(OutputTest, GenericValuesSortKeysAndNullNonFinite) {
  EXPECT_EQ(write_json_values_pretty({}), "[]");
  JsonValue row = JsonValue::object();
  row["zeta"] = 1;
  row["alpha"] = JsonValue::array();
  row["mid"] = JsonValue::object();
  row["nan"] = std::nan("");
  row["text"] = "caf\xC3\xA9 \"q\"";
  EXPECT_EQ(write_json_values_pretty({row, JsonValue(2.5)}),
            "[\n"
            "  {\n"
            "    \"alpha\": [],\n"
            "    \"mid\": {},\n"
            "    \"nan\": null,\n"
            "    \"text\": \"caf\xC3\xA9 \\\"q\\\"\",\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  2.5\n"
            "]");
  EXPECT_EQ(write_json_value_pretty(JsonValue(1e16)), "1e16");
}

TEST(OutputTest, FixesKeepDeclaredKeyOrderInsideTheList) {
  Fix fix;
  fix.target = "system_prompt";
  fix.patch = "Be brief.";
  fix.estimated_token_savings = 12;
  const std::string text = write_fixes_pretty({fix});
  std::string expected_inner;
  fix.write_json_pretty(expected_inner, 1);
  EXPECT_EQ(text, "[\n  " + expected_inner + "\n]");
  EXPECT_LT(text.find("\"fix_type\""), text.find("\"target\""));
  EXPECT_EQ(write_fixes_pretty({}), "[]");
}

TEST(OutputTest, RecordWritersMatchTheRecordsPrettyForm) {
  Trace trace;
  trace.trace_id = "t-1";
  std::string expected;
  trace.write_json_pretty(expected);
  EXPECT_EQ(write_trace_pretty(trace), expected);

  TraceReport report;
  std::string report_expected;
  report.write_json_pretty(report_expected);
  EXPECT_EQ(write_report_pretty(report), report_expected);
}

TEST(OutputTest, PrintAndWrite) {
  Console console;
  print_json(console, "{}");
  EXPECT_EQ(console.captured_out(), "{}\n");

  test::TempDir dir;
  ASSERT_TRUE(write_output_file(dir.file("out.json"), "[]\n"));
  EXPECT_EQ(platform::read_file(dir.file("out.json")), "[]\n");
  auto failed = write_output_file(dir.file("missing/out.json"), "[]");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace kf::cli
