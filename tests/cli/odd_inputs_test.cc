// Inputs a user should not send but may: files larger than the input limit,
// FIFOs among the traces of a batch, file names with control characters or
// bytes that are not UTF-8, and a command that runs out of memory. None of
// them aborts the process, blocks it, or splits or corrupts its output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/text/unicode.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

// A native trace of six reasoning steps.
std::string six_step_trace(const std::string& id) {
  std::string steps;
  for (int i = 1; i <= 6; ++i) {
    if (i != 1) steps += ",\n";
    steps += "{\"id\": " + std::to_string(i) + ", \"type\": \"reasoning\", \"content\": \"step " +
             std::to_string(i) + " of the order lookup\", \"tokens\": " + std::to_string(40 + i) +
             "}";
  }
  return "{\"trace_id\": \"" + id +
         "\", \"agent_name\": \"a\", \"framework\": \"native\", \"steps\": [\n" + steps + "\n]}\n";
}

struct OddInputsCliRun {
  int status;
  std::string out, err;
};

class OddInputs : public ::testing::Test {
 protected:
  OddInputs() : env_({"HOME", "USERPROFILE", "KESTRELFIN_WEIGHTS", "KESTRELFIN_SIGNING_KEY"}) {
    env_.set("HOME", home_.path());
  }
  OddInputsCliRun run(std::vector<std::string> args) {
    Console console;
    const int status = run_main(args, console);
    return {status, console.captured_out(), console.captured_err()};
  }
  std::string put(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  test::ScopedEnv env_;
  test::TempDir home_, dir_;
};

TEST_F(OddInputs, FilesOverTheInputLimitAreRefusedBeforeReading) {
  const std::string huge = put("huge.json", "");
  ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{100} << 30), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"audit", huge}, {"verify", huge, huge}}) {
    SCOPED_TRACE(args[0]);
    const OddInputsCliRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string what = args[0] == "audit" ? "read file: " : "read report: ";
    EXPECT_EQ(r.err,
              "Error: Cannot " + what + huge + ": file is larger than the 1 GiB input limit\n");
  }
}

TEST_F(OddInputs, AFifoInABatchFolderIsSkipped) {
  put("a.json", six_step_trace("a"));
  put("b.json", six_step_trace("b"));
  ASSERT_EQ(::mkfifo(dir_.file("c.json").c_str(), 0600), 0);
  const OddInputsCliRun r = run({"audit", dir_.path(), "--format", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = json::from_json_text<JsonValue>(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  EXPECT_EQ((*v)["n_files"], 2);
}

TEST_F(OddInputs, OddFileNamesStayOnTheirLineAndJsonStaysUtf8) {
  put("a.json", six_step_trace("a"));
  put("b.json", six_step_trace("b"));
  put("bad\nname\x1b[31m.json", "not json");
  put("latin\xe9.json", "not json");
  const OddInputsCliRun text = run({"audit", dir_.path()});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string d = dir_.path();
  EXPECT_NE(text.err.find("skip " + d + "/bad\\nname\\x1b[31m.json: parse failed: "),
            std::string::npos)
      << text.err;
  EXPECT_NE(text.err.find("skip " + d + "/latin\xe9.json: parse failed: "), std::string::npos);
  for (std::size_t at = 0; (at = text.err.find('\n', at)) != std::string::npos; ++at) {
    EXPECT_TRUE(text.err.compare(at + 1, 5, "skip ") == 0 || at + 1 == text.err.size())
        << "every line is one skip line: " << text.err;
  }

  const OddInputsCliRun json = run({"audit", dir_.path(), "--format", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(text::is_valid_utf8(json.out));
  auto v = json::from_json_text<JsonValue>(json.out);
  ASSERT_TRUE(v.has_value()) << json.out;
  std::vector<std::string> traces;
  for (const auto& row : (*v)["per_file"]) {
    if (row.contains("trace")) traces.push_back(row["trace"].get<std::string>());
  }
  EXPECT_EQ(traces, (std::vector<std::string>{d + "/bad\nname\x1b[31m.json",
                                              d + "/latin\xEF\xBF\xBD.json"}));

  // The error line of a missing file keeps its name on the one line.
  const OddInputsCliRun missing = run({"audit", d + "/gone\n.json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "Error: Cannot read file: " + d + "/gone\\n.json: No such file or directory\n");
}

TEST_F(OddInputs, RunningOutOfMemoryIsAnErrorNotAnAbort) {
  // Under a 512 MB address-space limit, a 900 MB file (sparse, under the
  // input limit) cannot be held: the allocation fails inside the command.
  const std::string big = put("big.json", "");
  ASSERT_EQ(::truncate(big.c_str(), std::int64_t{900} << 20), 0);
  test::ChildProcess child(
      {{"/bin/sh", "-c", "ulimit -v 524288 && exec \"$0\" audit \"$1\"", KF_KESTRELFIN_BINARY, big},
       dir_.path(),
       {{"HOME", home_.path()}}});
  const auto status = child.wait_exit(std::chrono::seconds(60));
  EXPECT_EQ(status, 2) << child.stderr_text();
  EXPECT_EQ(child.stderr_text(), "Error: out of memory\n");
}

}  // namespace
}  // namespace kf::cli
