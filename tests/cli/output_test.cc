// The pretty JSON writers of command output and the atomic file write.
#include "cli/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/provenance/digest.h"
#include "ingest/native_reader.h"
#include "pipeline/output.h"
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

// `levels` arrays nested in one another, the innermost empty.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A native trace copied one step at a time gets the bytes of the trace the
// whole reading gives, written out, in every shape the reader takes (fields
// in any order, unknown keys, the positional form, escapes, many pieces,
// nesting up to the reader's limit); what the reader refuses, the copy
// refuses without writing anything.
TEST(OutputTest, NativeTraceCopyWritesWhatTheWholeReadingWrites) {
  const std::string a =
      R"({"id":1,"type":"reasoning","content":"caf\u00e9 \"q\"\nnext","tokens":7})";
  const std::string b =
      R"({"tool_params":{"b":[1,2.50,{"z":null}],"a":"x"},"id":2,"type":"tool_call",)"
      R"("content":"look","tokens":3,"tool_name":"lookup","tool_success":false,"flags":[]})";
  const auto native = [](const std::string& steps, const std::string& more = "") {
    return R"({"trace_id":"t","agent_name":"agent","framework":"native","steps":[)" + steps + "]" +
           more + "}";
  };
  std::string many;
  for (int i = 1; i <= 3000; ++i) {
    if (i > 1) many += ",";
    many += R"({"id":)" + std::to_string(i) + R"(,"content":")" + std::string(500, 'x') +
            R"(","tokens":)" + std::to_string(i) + "}";
  }
  const auto deep = [&](int levels) {
    return native(R"({"id":1,"type":"tool_call","content":"c","tokens":1,"tool_params":)" +
                  nested_arrays(levels) + "}");
  };
  std::vector<std::string> readable = {
      native(a + "," + b),
      native(a, R"(,"total_tokens":9,"task_value_score":0.5,"metadata":{})"),
      R"({"steps":[)" + a +
          R"(],"extra":{"x":[[1]]},"framework":"f","agent_name":"g","trace_id":"t"})",
      R"(["t","agent","native",[)" + b + "," + a + R"(],4])",
      " \n\t" + native(b) + "\r\n ",
      native(many),
  };
  std::vector<std::string> refused = {
      native(""),
      native(a + "," + a),
      native(R"({"id":0,"content":"c","tokens":1})"),
      native(a + R"(,{"id":2,"type":"nope"})"),
      native(a + ",{"),
      native(a, R"(,"steps":[])"),
      native(a) + " x",
      R"({"trace_id":"","agent_name":"agent","framework":"native","steps":[)" + a + "]}",
      R"({"trace_id":"t","framework":"native","steps":[)" + a + "]}",
      R"({"trace_id":"t","agent_name":"agent","framework":"native","steps":5})",
  };
  // The reader's nesting limit falls among these; the copy agrees on each.
  for (int levels = 122; levels <= 126; ++levels) {
    (parse_native_trace(deep(levels)) ? readable : refused).push_back(deep(levels));
  }
  ASSERT_LT(readable.size(), 11u) << "the deepest case reads";
  ASSERT_GT(readable.size(), 6u) << "the shallowest case is refused";

  test::TempDir dir;
  for (const std::string& text : readable) {
    auto whole = parse_native_trace(text);
    ASSERT_TRUE(whole) << whole.error().chained() << "\n" << text.substr(0, 200);
    auto copy = NativeTraceCopy::open(text);
    ASSERT_TRUE(copy) << text.substr(0, 200);
    EXPECT_TRUE(copy->readable());
    ASSERT_TRUE(copy->write_pretty(dir.file("t.json")));
    EXPECT_EQ(platform::read_file(dir.file("t.json")), write_trace_pretty(*whole));
    EXPECT_EQ(copy->step_count(), whole->steps.size());
    EXPECT_EQ(copy->total_tokens(), total_tokens(*whole));
  }
  // A renamed trace is written under its new id.
  auto renamed = NativeTraceCopy::open(native(a));
  ASSERT_TRUE(renamed);
  renamed->trace_id() = "stem";
  ASSERT_TRUE(renamed->write_pretty(dir.file("r.json")));
  auto expected = parse_native_trace(native(a));
  expected->trace_id = "stem";
  EXPECT_EQ(platform::read_file(dir.file("r.json")), write_trace_pretty(*expected));

  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_native_trace(text)) << text.substr(0, 200);
    auto copy = NativeTraceCopy::open(text);
    if (!copy) continue;
    EXPECT_FALSE(copy->readable()) << text.substr(0, 200);
    EXPECT_FALSE(copy->write_pretty(dir.file("refused.json"))) << text.substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused.json")));
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"r.json", "t.json"})) << "no temporary file stays";
}

}  // namespace
}  // namespace kf::cli
