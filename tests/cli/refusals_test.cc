// What the real executable prints and refuses: error lines that escape the
// names and texts taken from input while an error's own hint lines stay
// lines, the chat-log advice, short traces that export skips as audit does,
// negative prices, URLs without an http or https scheme, and write failures
// that name their file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/child_process.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// A native trace of `steps` reasoning steps with id `id`.
std::string refusal_trace(const std::string& id, int steps) {
  std::string out =
      R"({"trace_id":")" + id + R"(","agent_name":"a","framework":"native","steps":[)";
  for (int i = 1; i <= steps; ++i) {
    if (i != 1) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"type":"reasoning","content":"look up order )" +
           std::to_string(i) + R"( and report it","tokens":)" + std::to_string(40 + i) + "}";
  }
  return out + "]}";
}

struct RefusalRun {
  int status = -1;
  std::string out, err;
};

// One run of the executable and the exit status and standard error it
// must end with.
struct MessageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

class Refusals : public ::testing::Test {
 protected:
  // The executable in the test's folder, with a home of its own and no LLM,
  // signing or weights settings from the environment.
  RefusalRun run(std::vector<std::string> args) {
    args.insert(args.begin(), KF_KESTRELFIN_BINARY);
    test::ChildProcess child({args,
                              dir_.path(),
                              {{"HOME", home_.path()},
                               {"OPENAI_API_KEY", std::nullopt},
                               {"ANTHROPIC_API_KEY", std::nullopt},
                               {"KESTRELFIN_LLM_API_KEY", std::nullopt},
                               {"KESTRELFIN_LLM_BASE_URL", std::nullopt},
                               {"KESTRELFIN_LLM_MODEL", std::nullopt},
                               {"KESTRELFIN_LLM_PROVIDER", std::nullopt},
                               {"KESTRELFIN_SIGNING_KEY", std::nullopt},
                               {"KESTRELFIN_WEIGHTS", std::nullopt}}});
    const auto status = child.wait_exit(std::chrono::seconds(60));
    return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
  }
  void expect_runs(const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
      SCOPED_TRACE(c.name);
      const RefusalRun r = run(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
    }
  }
  std::string put(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::create_dirs(dir_.file(name.substr(0, name.rfind('/') + 1))));
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  bool exists(const std::string& path) { return *platform::path_exists(path); }

  test::TempDir home_, dir_;
};

TEST_F(Refusals, InputTextIsEscapedAndHintLinesStayLines) {
  const std::string d = dir_.path();
  const std::string chat = put("chat\x1b[2J\n.json", test::read_test_data("ingest/chat_log.json"));
  const std::string short_trace = put("short.json", refusal_trace("s\\u001b[2J", 4));
  expect_runs({
      {"missing file named with an escape and a line feed",
       {"audit", d + "/gone\x1b[31m\n.json"},
       2,
       "Error: Cannot read file: " + d + "/gone\\x1b[31m\\n.json: No such file or directory\n"},
      {"chat log: its name escaped, the advice on lines of its own",
       {"audit", chat},
       2,
       "Error: Failed to parse trace: " + d +
           "/chat\\x1b[2J\\n.json: this looks like an OpenAI/Anthropic chat log (a \"messages\" "
           "array), not a KestrelFin trace.\n"
           "Write the run as a native trace: one JSON object with trace_id, agent_name, "
           "framework and steps (docs/trace-format.md).\n"
           "LangSmith and OTel GenAI exports are read directly: -F langsmith, -F otel.\n"},
      {"notice of a short trace whose id holds an escape",
       {"audit", short_trace, "--hermetic"},
       0,
       "Notice: Trace 's\\x1b[2J' has 4 steps (minimum 5 required). Use --min-steps to audit "
       "short traces.\n"},
      {"no LLM credentials: three lines",
       {"optimize", test::test_data_path("optimize/billing_trace.json")},
       2,
       "Error: No LLM credentials found.\n"
       "Set one of: OPENAI_API_KEY, ANTHROPIC_API_KEY, or KESTRELFIN_LLM_* env vars.\n"
       "Example: OPENAI_API_KEY=sk-your-key-here kestrelfin optimize trace.json\n"},
      {"usage error: the value escaped, its own line feed kept",
       {"audit", "--format", "\x1b[31mred\r", "x.json"},
       2,
       "error: invalid value '\\x1b[31mred\\r' for '--format <FORMAT>'\n"
       "  [possible values: text, markdown, json]\n\nFor more information, try '--help'.\n"},
      {"unknown subcommand with a C1 control",
       {"\xc2\x9b" "31m"},
       2,
       "error: unrecognized subcommand '\\u{9b}31m'\n\nUsage: kestrelfin <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
  });
}

TEST_F(Refusals, ExportSkipsAShortTraceAsAuditDoes) {
  const std::string four = put("four.json", refusal_trace("four", 4));
  const std::string five = put("five.json", refusal_trace("five", 5));
  test::HttpStub stub;
  stub.set_reply("/v1/traces", test::StubReply(200, "{}"));
  const std::string notice = "Notice: Trace 'four' has 4 steps (minimum 5 required).";
  expect_runs({
      {"audit", {"audit", four, "--hermetic"}, 0,
       notice + " Use --min-steps to audit short traces.\n"},
      {"export to every target",
       {"export", four, "--bundle", "b.zip", "--otel", stub.base_url(), "--print"},
       0,
       notice + " Nothing was exported.\n"},
  });
  EXPECT_FALSE(exists(dir_.file("b.zip")));
  EXPECT_TRUE(stub.requests().empty());
  // With a JSON print the skip record goes to standard output, as audit's.
  const RefusalRun json = run({"export", four, "--print", "-f", "json", "--bundle", "b.zip"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "{\n  \"min_steps\": 5,\n  \"reason\": \"below_min_steps\",\n"
                      "  \"status\": \"skipped\",\n  \"steps_found\": 4,\n  \"trace\": \"" +
                          four + "\"\n}\n");
  EXPECT_FALSE(exists(dir_.file("b.zip")));

  // At the floor the bundle is written, and verify accepts it.
  const RefusalRun written = run({"export", five, "--bundle", "b.zip"});
  ASSERT_EQ(written.status, 0) << written.err;
  const RefusalRun verified = run({"verify", "b.zip"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(Refusals, NegativePricesAreBadOptions) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  put("batch/a.json", refusal_trace("a", 6));
  put("batch/b.json", refusal_trace("b", 6));
  expect_runs({
      {"audit", {"audit", trace, "--cost-per-million=-3"}, 2,
       "Error: --cost-per-million must not be negative\n"},
      {"batch audit", {"audit", dir_.file("batch"), "--cost-per-million=-0.5"}, 2,
       "Error: --cost-per-million must not be negative\n"},
      {"cost input price", {"cost", trace, "--input-cost=-1", "--output-cost", "0.015"}, 2,
       "Error: --input-cost must not be negative\n"},
      {"cost output price", {"cost", trace, "--input-cost", "0.003", "--output-cost=-1e-9"}, 2,
       "Error: --output-cost must not be negative\n"},
      {"negative zero, which would show as $-0.00",
       {"cost", trace, "--input-cost=-0", "--output-cost", "1"},
       2,
       "Error: --input-cost must not be negative\n"},
      {"not finite, as before",
       {"cost", trace, "--input-cost=-inf", "--output-cost", "1"},
       2,
       "Error: --input-cost must be a finite number\n"},
  });

  // Zero is a price: nothing to pay, nothing saved.
  const RefusalRun zero = run({"cost", trace, "--input-cost", "0", "--output-cost", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_NE(zero.out.find("Current monthly:   $0.00\n"), std::string::npos) << zero.out;
}

TEST_F(Refusals, ExportUrlsNeedAnHttpScheme) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  test::HttpStub stub;
  const std::string port = std::to_string(stub.port());
  const std::string no_scheme = ": it has no scheme; start it with http:// or https://\n";
  expect_runs({
      {"collector address alone",
       {"export", trace, "--otel", "127.0.0.1:" + port},
       2,
       "Error: Invalid --otel URL 127.0.0.1:" + port + no_scheme},
      {"host name and port, before the bundle",
       {"export", trace, "--otel", "localhost:" + port, "--bundle", "b.zip"},
       2,
       "Error: Invalid --otel URL localhost:" + port + no_scheme},
      {"webhook host and path, its path kept secret",
       {"export", trace, "--webhook", "127.0.0.1:" + port + "/hook/T0/secret"},
       2,
       "Error: Invalid --webhook URL 127.0.0.1:" + port + "/***" + no_scheme},
      {"another scheme",
       {"export", trace, "--otel", "ftp://127.0.0.1:" + port},
       2,
       "Error: Invalid --otel URL ftp://127.0.0.1:" + port + ": URL scheme is not http or https\n"},
      {"a good collector and a bad webhook",
       {"export", trace, "--otel", stub.base_url(), "--webhook", "hooks.example/x"},
       2,
       "Error: Invalid --webhook URL hooks.example/***" + no_scheme},
  });
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_FALSE(exists(dir_.file("b.zip")));
}

TEST_F(Refusals, WriteFailuresNameTheirFile) {
  const std::string trace = put("t.json", refusal_trace("t", 6));
  const std::string file = put("file.txt", "x");
  const std::string fixes = put("fixes.json", R"([{"fix_type": "goal_anchor", "target":
      "system_prompt", "patch": "Restate the goal.", "estimated_token_savings": 5,
      "risk": "safe"}])");
  const std::string reason = ": No such file or directory\n";
  expect_runs({
      {"import", {"import", trace, "--out", "/proc/x.json"}, 2,
       "Error: Cannot write /proc/x.json" + reason},
      {"import into a folder that is a file", {"import", trace, "--out", file + "/x.json"}, 2,
       "Error: Cannot create folder " + file + ": Not a directory\n"},
      // A command whose message says what the file was for keeps it, with the
      // path once.
      {"export bundle", {"export", trace, "--bundle", "/proc/b.zip"}, 2,
       "Error: Cannot create bundle: /proc/b.zip" + reason},
      {"apply", {"apply", fixes, "--to", "/proc/prompt.md"}, 2,
       "Error: Cannot write to /proc/prompt.md" + reason},
  });

  // The context policy is printed before its file fails.
  const RefusalRun policy = run({"optimize", "--trace", trace, "--out", "/proc/p.json"});
  EXPECT_EQ(policy.status, 2);
  EXPECT_NE(policy.out, "");
  EXPECT_EQ(policy.err, "Error: Cannot write /proc/p.json" + reason);
}

}  // namespace
}  // namespace kf::cli
