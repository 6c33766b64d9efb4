// The pretty JSON writers of command output and the atomic file write.
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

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

// Each record writer reproduces a golden pretty file from the record read
// back from it: indentation, key order and the missing final line break.
TEST(OutputTest, RecordWritersReproduceThePrettyGoldenFiles) {
  const std::string fixes_text = test::read_test_data("model/fixes.pretty.json");
  auto fixes = Fix::list_from_json_text(fixes_text);
  ASSERT_TRUE(fixes) << fixes.error().chained();
  EXPECT_EQ(write_fixes_pretty(*fixes), fixes_text);
  EXPECT_EQ(write_fixes_pretty({}), "[]");

  const std::string trace_text = test::read_test_data("analysis/small_trace.analysed.pretty.json");
  auto trace = Trace::from_json_text(trace_text);
  ASSERT_TRUE(trace) << trace.error().chained();
  EXPECT_EQ(write_trace_pretty(*trace), trace_text);

  const std::string report_text = test::read_test_data("report/complete_report.pretty.json");
  auto report = TraceReport::from_json_text(report_text);
  ASSERT_TRUE(report) << report.error().chained();
  EXPECT_EQ(write_report_pretty(*report), report_text);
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
  EXPECT_EQ(failed.error().chained(),
            "Cannot write " + dir.file("missing/out.json") + ": No such file or directory");
}

// A trace whose text is several of the writer's pieces long is written and
// printed byte for byte as the whole text, and the digest taken on the way
// is the digest of the file.
TEST(OutputTest, TraceWrittenInPiecesIsTheWholeText) {
  Trace trace;
  trace.trace_id = "pieces";
  for (std::uint32_t i = 1; i <= 6000; ++i) {
    TraceStep step;
    step.id = i;
    step.content = "step " + std::to_string(i) + " \"quoted\" caf\xC3\xA9 " + std::string(400, 'x');
    trace.steps.push_back(std::move(step));
  }
  const std::string whole = write_trace_pretty(trace);
  ASSERT_GT(whole.size(), 3 * json::kFlushBytes);

  test::TempDir dir;
  Sha256Stream digest;
  ASSERT_TRUE(write_trace_file_pretty(dir.file("t.json"), trace, &digest));
  EXPECT_EQ(platform::read_file(dir.file("t.json")), whole);
  EXPECT_EQ(digest.hex_digest(), sha256_hex(whole));
  ASSERT_TRUE(write_trace_file_pretty(dir.file("u.json"), trace));
  EXPECT_EQ(platform::read_file(dir.file("u.json")), whole);

  Console console;
  print_trace_pretty(console, trace);
  EXPECT_EQ(console.captured_out(), whole + "\n");

  auto failed = write_trace_file_pretty(dir.file("missing/t.json"), trace);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chained(),
            "Cannot write " + dir.file("missing/t.json") + ": No such file or directory");
}

}  // namespace
}  // namespace kf::cli
