// optimize on its system-prompt road through the whole command line, against
// the loopback stub: the order of the checks, the requests sent, the loop's
// ends (cap, target, failed call), the outputs of both formats and the
// output file.
#include "cli/prompt_optimizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "core/analysis/prompt_optimization.h"
#include "platform/files.h"
#include "semantic/llm_client.h"
#include "support/golden.h"
#include "support/http_stub.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// What one command line left behind: its result and the text of both streams. The tests check the
// streams separately, since the prompt or the JSON goes to standard output while progress and the
// Markdown report go to standard error.
struct CommandRun {
  CommandOutcome outcome;
  std::string out;
  std::string err;

  // Gives a fixed text for a successful run, because error() may not be called on one. That makes
  // it usable in any assertion message.
  std::string error() const { return outcome ? "<ok>" : outcome.error().chained(); }
  // The outcome has two layers: it can hold an error, and when it does not, its value can itself
  // be filled or empty. Only a run with no error and an empty inner value counts as ok.
  bool ok() const { return outcome.has_value() && !outcome->has_value(); }
};

// Runs the command in this process with its own Console, so no text carries over from one run to
// the next. The captured text is read after run_cli has returned, when both streams are complete.
CommandRun prompt_optimizer_run(std::vector<std::string> args) {
  Console console;
  auto outcome = run_cli(args, console);
  return {std::move(outcome), console.captured_out(), console.captured_err()};
}

// TAS 82.0, 3420 tokens; the diff deletes step 3, which projects TAS 86.8
// and 500 tokens fewer.
const std::string kBilling = test::test_data_path("optimize/billing_trace.json");
// TAS 96.6: above the default target.
const std::string kClean = test::test_data_path("optimize/clean_trace.json");
// TAS 52.9; its projection (two steps left) falls to 0.0.
const std::string kRegressing = test::test_data_path("optimize/regressing_trace.json");

// A well-formed trace that is one step short of the minimum of five, so its length is the one
// thing that can get it refused.
const std::string kFourSteps =
    R"({"trace_id":"four","agent_name":"a","framework":"native","steps":[)"
    R"({"id":1,"type":"reasoning","content":"Find order ORD-7 status","tokens":300},)"
    R"({"id":2,"type":"tool_call","content":"lookup","tokens":900,"tool_name":"lookup_order"},)"
    R"({"id":3,"type":"tool_call","content":"lookup","tokens":700,"tool_name":"lookup_order"},)"
    R"({"id":4,"type":"reasoning","content":"Tell the user ORD-7 has shipped","tokens":120}]})";

// The message of the error without credentials; its hint lines follow it
// as the real executable prints them (refusals_test).
const std::string kNoCredentials = "No LLM credentials found.";

// The target of 90.0 matches the tests that pass --target-tas 90. The projection of 86.8 stays
// below it, so the loop goes on to its cap or to a failed call; with the default of 85.0 it would
// stop after one answer.
const std::string kBillingStart =
    "Optimizing 'billing-agent' (TAS 82.0 -> target 90.0) using gpt-4o-mini...\n";
// The differences follow from the trace's own figures: 86.8 - 82.0 = +4.8, and 2920 - 3420 = -500.
const std::string kBillingProjection = "projected TAS 86.8 (+4.8), tokens -500\n";

// The content is pasted into the JSON as it is, so it must not contain quotes, backslashes or line
// breaks, which would need escaping.
test::StubReply chat_answer(const std::string& content) {
  return {200, R"({"choices":[{"message":{"role":"assistant","content":")" + content + R"("}}]})"};
}

// The user message of a recorded chat request.
std::string user_message(const test::StubRequest& request) {
  // Uses EXPECT and a marker text instead of ASSERT, which cannot be used in a function that
  // returns a value. A request must hold exactly two messages, the fixed system prompt and then
  // the user's; anything else returns the marker, and the caller's comparison fails on it.
  auto body = json::from_json_text<OpenaiChatRequest>(request.body);
  EXPECT_TRUE(body.has_value()) << request.body;
  if (!body || body->messages.size() != 2) return "<no user message>";
  EXPECT_EQ(body->messages[0].content, OPTIMIZER_SYSTEM_PROMPT);
  return body->messages[1].content;
}

// GoogleTest builds a new fixture for each test, so recorded requests, queued replies and files do
// not leak between tests. Within one test they do add up, which the loops over several cases have
// to allow for.
class PromptOptimizer : public ::testing::Test {
 protected:
  PromptOptimizer() : env_(test::llm_env_names()) {}

  // Points the settings at the stub: an OpenAI-compatible provider.
  void use_stub() { env_.set("KESTRELFIN_LLM_BASE_URL", stub_.base_url()); }
  // Returns the path even when the write failed: the failure is recorded here, and the test goes
  // on to fail where the file is read.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text).has_value());
    return path;
  }

  test::ScopedEnv env_;
  test::HttpStub stub_;
  test::TempDir dir_;
};

// Several cases have two faults at once, and the message shows which check runs first. The bad
// trace and the four-step trace also lack credentials, yet the trace is what gets reported; with a
// missing prompt file and no credentials, the credentials win. The order is therefore trace
// argument, reading, parsing, step count, settings, prompt file.
TEST_F(PromptOptimizer, ChecksBeforeAnyRequestInTheirOrder) {
  const std::string four = write("four.json", kFourSteps);
  const std::string bad = write("bad.json", "{ not json");
  const std::string missing = dir_.file("absent.txt");
  struct Case {
    const char* name;
    bool credentials;
    std::vector<std::string> args;
    std::string error;  // the outermost message; causes may follow
  } cases[] = {
      {"no trace argument", true, {"optimize"}, "legacy optimize needs a TRACE argument"},
      {"unreadable trace", true, {"optimize", missing}, "Cannot read trace: " + missing},
      {"unparsable trace", false, {"optimize", bad}, "Failed to parse trace: " + bad},
      {"four steps, read before the settings",
       false,
       {"optimize", four},
       "Trace 'four' has 4 steps (minimum 5 required for analysis)."},
      {"no credentials, read before the prompt file",
       false,
       {"optimize", kBilling, "--system-prompt", missing},
       kNoCredentials},
      {"missing prompt file",
       true,
       {"optimize", kBilling, "--system-prompt", missing},
       "Cannot read system prompt: " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.credentials) {
      use_stub();
    } else {
      // The cases share one fixture, so the address set by an earlier case has to be taken out
      // again.
      env_.unset("KESTRELFIN_LLM_BASE_URL");
    }
    const CommandRun r = prompt_optimizer_run(c.args);
    ASSERT_FALSE(r.outcome.has_value());
    // Compares the outermost message alone, which keeps the system's or the JSON parser's wording
    // of the cause out of the table.
    EXPECT_EQ(r.outcome.error().message(), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // Checked once after the loop, because the stub records over all cases: none of them, even with
  // credentials present, may have sent a request.
  EXPECT_TRUE(stub_.requests().empty());
}

// Without settings, a provider variable that is wrong is the error, in place
// of the message that no credentials were found.
TEST_F(PromptOptimizer, AWrongProviderVariableIsNamed) {
  // The first value is an unknown name, the second a known one that lacks the address it depends
  // on; use_stub is deliberately not called, as it would supply that address. The trace must lie
  // below the target, since one that meets it ends the run before the settings matter.
  const struct {
    const char* provider;
    std::string error;
  } cases[] = {
      {"opneai",
       "KESTRELFIN_LLM_PROVIDER \"opneai\" names no provider (openai, anthropic or "
       "openai-compatible)"},
      {"openai-compatible",
       "KESTRELFIN_LLM_PROVIDER \"openai-compatible\" needs KESTRELFIN_LLM_BASE_URL, the "
       "endpoint's API root (such as http://127.0.0.1:8000/v1)"},
  };
  for (const auto& c : cases) {
    env_.set("KESTRELFIN_LLM_PROVIDER", c.provider);
    const CommandRun r = prompt_optimizer_run({"optimize", kBilling});
    ASSERT_FALSE(r.outcome.has_value()) << c.provider;
    EXPECT_EQ(r.outcome.error().message(), c.error);
    EXPECT_EQ(r.out, "");
  }
}

// Meeting the target ends the run successfully before the settings or the prompt file are looked
// at: the prompt file named here does not exist, and the first round has no credentials. Even with
// JSON asked for, standard output stays empty and no output file is created.
TEST_F(PromptOptimizer, TraceAtTheTargetNeedsNothingElse) {
  const std::string out_file = dir_.file("never.txt");
  // The round without credentials has to come first, because use_stub changes the environment for
  // the rest of the test.
  for (bool credentials : {false, true}) {
    SCOPED_TRACE(credentials ? "with credentials" : "without credentials");
    if (credentials) use_stub();
    const CommandRun r =
        prompt_optimizer_run({"optimize", kClean, "--system-prompt", dir_.file("absent.txt"),
                              "--output", out_file, "-f", "json"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "TAS 96.6 already meets target 85.0. Nothing to do.\n");
  }
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_FALSE(platform::read_file(out_file).has_value());
}

// With a cap of zero the loop body is never entered, so the figures before and after are equal and
// the iteration table has a header but no rows. Credentials are still set up, since the opening
// line names the model.
TEST_F(PromptOptimizer, NoIterationsPrintsTheStartingPrompt) {
  use_stub();
  const std::string prompt = write("prompt.txt", "  Be helpful.\n");
  const CommandRun r =
      prompt_optimizer_run({"optimize", kBilling, "--iterations", "0", "--system-prompt", prompt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(stub_.requests().empty());
  // The file's text untrimmed, and a line feed.
  EXPECT_EQ(r.out, "  Be helpful.\n\n");
  const std::string start =
      "Optimizing 'billing-agent' (TAS 82.0 -> target 85.0) using gpt-4o-mini...\n"
      "#  KestrelFin Optimize - billing-agent\n\n"
      "| | Before | After (projected) | Delta |\n"
      "|---|---:|---:|---:|\n"
      "| TAS | 82.0 | 82.0 | +0.0 |\n"
      "| Tokens | 3420 | 3420 | +0 |\n"
      "| Est. waste removed | - | - | 0% |\n\n"
      "## Iteration log\n\n"
      "| Iter | Projected TAS | Projected tokens | Token delta |\n"
      "|---:|---:|---:|---:|\n\n"
      "## Waste patterns addressed (4)\n\n";
  // Only the start is compared, which leaves the list of fixes free to change. If the output is
  // shorter than expected, substr returns what there is and the comparison fails without throwing.
  EXPECT_EQ(r.err.substr(0, start.size()), start);
}

// The stub hands out queued replies in order, so each answer can be told apart in the request that
// follows it. The target of 90 keeps the projection of 86.8 from ending the loop after the first
// call. Standard output gets the last answer.
TEST_F(PromptOptimizer, RequestsCarryTheSummaryAndTheLatestAnswer) {
  use_stub();
  stub_.queue_reply("/chat/completions", chat_answer("Answer one"));
  stub_.queue_reply("/chat/completions", chat_answer("Answer two"));
  const std::string prompt = write("prompt.txt", "Be helpful.\n");
  const CommandRun r = prompt_optimizer_run(
      {"optimize", kBilling, "--system-prompt", prompt, "--iterations", "2", "--target-tas", "90"});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<test::StubRequest> requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  test::expect_golden("optimize/billing_request_1.txt", user_message(requests[0]));
  test::expect_golden("optimize/billing_request_2.txt", user_message(requests[1]));
  EXPECT_EQ(r.out, "Answer two\n");
  // Every row shows the same projection: it does not read the answers.
  const std::string progress = kBillingStart + "  Iteration 1/2 - calling LLM... " +
                               kBillingProjection + "  Iteration 2/2 - calling LLM... " +
                               kBillingProjection + "#  KestrelFin Optimize - billing-agent\n";
  EXPECT_EQ(r.err.substr(0, progress.size()), progress);
  EXPECT_NE(r.err.find("| 1 | 86.8 | 2920 | -500 |\n| 2 | 86.8 | 2920 | -500 |\n\n"),
            std::string::npos)
      << r.err;
}

// The queued empty answer is served first, and the stub's default reply serves the second call. An
// empty answer counts as a success and the loop goes on, but the next request must not show a
// blank prompt section, so the placeholder stands in for it.
TEST_F(PromptOptimizer, EmptyAnswerSendsThePlaceholderNext) {
  use_stub();
  stub_.set_llm_defaults();
  stub_.queue_reply("/chat/completions", chat_answer(""));
  const std::string prompt = write("prompt.txt", "Be helpful.");
  const CommandRun r = prompt_optimizer_run(
      {"optimize", kBilling, "--system-prompt", prompt, "--iterations", "2", "--target-tas", "90"});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<test::StubRequest> requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(user_message(requests[0]).find("## Current system prompt\nBe helpful.\n## Task\n"),
            std::string::npos);
  EXPECT_NE(user_message(requests[1])
                .find("## Current system prompt\n" + std::string(NO_SYSTEM_PROMPT_PLACEHOLDER) +
                      "\n## Task\n"),
            std::string::npos);
  EXPECT_EQ(r.out, "stub reply\n");
}

TEST_F(PromptOptimizer, TargetReachedStopsEarly) {
  use_stub();
  stub_.set_llm_defaults();
  const CommandRun r = prompt_optimizer_run({"optimize", kBilling});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(r.out, "stub reply\n");
  const std::string head =
      "Optimizing 'billing-agent' (TAS 82.0 -> target 85.0) using gpt-4o-mini...\n"
      "  Iteration 1/3 - calling LLM... " +
      kBillingProjection +
      "  Target reached - stopping early.\n"
      "#  KestrelFin Optimize - billing-agent\n\n"
      "| | Before | After (projected) | Delta |\n"
      "|---|---:|---:|---:|\n"
      "| TAS | 82.0 | 86.8 | +4.8 |\n"
      "| Tokens | 3420 | 2920 | -500 |\n"
      "| Est. waste removed | - | - | 15% |\n\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  // The report ends with its last fix line and the line feed written after it.
  EXPECT_TRUE(r.err.ends_with(" *(est. 143 tokens/run)*\n\n")) << r.err;
}

// A projection of 0.0 cannot replace the original 52.9, so the projected figures in the JSON stay
// at 52.9 and 4220 with zero deltas. The prompt is still the latest answer, and both calls count
// as iterations. The progress lines show the raw projection, 4220 - 2920 = 1300 tokens left.
TEST_F(PromptOptimizer, LowerProjectionKeepsTheOriginalAsBest) {
  use_stub();
  stub_.set_llm_defaults();
  const CommandRun r =
      prompt_optimizer_run({"optimize", kRegressing, "--iterations", "2", "-f", "json"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stub_.requests().size(), 2u);
  // The whole text is compared here: in JSON format no Markdown report follows the progress lines.
  EXPECT_EQ(r.err,
            "Optimizing 'refund-agent' (TAS 52.9 -> target 85.0) using gpt-4o-mini...\n"
            "  Iteration 1/2 - calling LLM... projected TAS 0.0 (-52.9), tokens -2920\n"
            "  Iteration 2/2 - calling LLM... projected TAS 0.0 (-52.9), tokens -2920\n");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"agent_name\": \"refund-agent\",\n"
            "  \"fixes_addressed\": 7,\n"
            "  \"iterations\": 2,\n"
            "  \"model\": \"gpt-4o-mini\",\n"
            "  \"optimized_prompt\": \"stub reply\",\n"
            "  \"original_tas\": 52.9,\n"
            "  \"original_tokens\": 4220,\n"
            "  \"output_path\": null,\n"
            "  \"projected_tas\": 52.9,\n"
            "  \"projected_tokens\": 4220,\n"
            "  \"tas_delta\": 0.0,\n"
            "  \"token_delta\": 0\n"
            "}\n");
}

// A failed call is reported on its progress line and ends the loop, but the command itself still
// succeeds and prints its report.
TEST_F(PromptOptimizer, FailedCallsEndTheLoopButNotTheRun) {
  const std::string failing = "  Iteration 1/3 - calling LLM... FAILED (";
  {
    SCOPED_TRACE("status 500 on the first call");
    use_stub();
    stub_.set_reply("/chat/completions", {500, R"({"error":"boom"})"});
    const CommandRun r = prompt_optimizer_run({"optimize", kBilling});
    ASSERT_TRUE(r.ok()) << r.error();
    // No prompt file was given and no answer arrived, so the prompt is empty and only the closing
    // line feed is printed.
    EXPECT_EQ(r.out, "\n");
    const std::string head =
        "Optimizing 'billing-agent' (TAS 82.0 -> target 85.0) using gpt-4o-mini...\n" + failing +
        R"(LLM API error 500 Internal Server Error: {"error":"boom"}))" +
        "\n#  KestrelFin Optimize - billing-agent\n";
    EXPECT_EQ(r.err.substr(0, head.size()), head);
  }
  {
    SCOPED_TRACE("closed port: the outermost message alone");
    std::string closed;
    {
      // The stub lives just inside this block. Its address is copied out before it is destroyed,
      // which leaves a local address that no stub serves any more.
      test::HttpStub gone;
      closed = gone.base_url();
    }
    env_.set("KESTRELFIN_LLM_BASE_URL", closed);
    const CommandRun r = prompt_optimizer_run({"optimize", kBilling});
    ASSERT_TRUE(r.ok()) << r.error();
    // The closing parenthesis directly after the message, followed by the report's heading, shows
    // that no underlying cause is appended.
    EXPECT_NE(r.err.find(failing + "chat request to " + closed + "/chat/completions failed)\n#"),
              std::string::npos)
        << r.err;
  }
}

// A queued reply is used before the one fixed with set_reply, so the first call succeeds and the
// second gets the 503. Two requests in total mean that the failed call is neither repeated nor
// followed by the third iteration. The JSON counts one iteration, the one that brought an answer,
// and keeps its prompt and figures.
TEST_F(PromptOptimizer, FailureInTheSecondCallKeepsTheFirstAnswer) {
  use_stub();
  stub_.queue_reply("/chat/completions", chat_answer("Answer one"));
  stub_.set_reply("/chat/completions", {503, "overloaded"});
  const CommandRun r =
      prompt_optimizer_run({"optimize", kBilling, "--target-tas", "90", "-f", "json"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stub_.requests().size(), 2u);
  EXPECT_EQ(r.err, kBillingStart + "  Iteration 1/3 - calling LLM... " + kBillingProjection +
                       "  Iteration 2/3 - calling LLM... FAILED (LLM API error 503 Service "
                       "Unavailable: overloaded)\n");
  EXPECT_NE(r.out.find("\"iterations\": 1,\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"optimized_prompt\": \"Answer one\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"projected_tas\": 86.8,\n  \"projected_tokens\": 2920,\n"),
            std::string::npos)
      << r.out;
}

// The file gets the prompt without the line feed that printing adds. The JSON then holds null for
// the prompt and names the path instead, so the text is in one place only.
TEST_F(PromptOptimizer, OutputFileHoldsThePromptAlone) {
  use_stub();
  stub_.set_llm_defaults();
  const std::string out_file = dir_.file("out.txt");
  const CommandRun r =
      prompt_optimizer_run({"optimize", kBilling, "--target-tas", "90", "--iterations", "2",
                            "--output", out_file, "-f", "json"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(platform::read_file(out_file).value_or("<unreadable>"), "stub reply");
  EXPECT_TRUE(r.err.ends_with("\nWrote optimised prompt -> " + out_file + "\n")) << r.err;
  EXPECT_NE(r.out.find("\"iterations\": 2,\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"optimized_prompt\": null,\n"), std::string::npos) << r.out;
  // The path is compared without escaping, which works as long as the temporary directory's name
  // has no quotes or backslashes.
  EXPECT_NE(r.out.find("\"output_path\": \"" + out_file + "\",\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("stub reply"), std::string::npos) << r.out;

  // Markdown with an output file prints no prompt either.
  const CommandRun md = prompt_optimizer_run({"optimize", kBilling, "--output", out_file});
  ASSERT_TRUE(md.ok()) << md.error();
  EXPECT_EQ(md.out, "");

  // The parent directory does not exist, so the write fails once the loop is over. Unlike a failed
  // model call, this makes the whole command fail.
  const std::string unwritable = dir_.file("no-such-dir/out.txt");
  const CommandRun failed = prompt_optimizer_run({"optimize", kBilling, "--output", unwritable});
  ASSERT_FALSE(failed.outcome.has_value());
  EXPECT_EQ(failed.outcome.error().chained(),
            "Cannot write output: " + unwritable + ": No such file or directory");
  // Nothing follows the failed write: no report.
  EXPECT_EQ(failed.err.find("#  KestrelFin Optimize"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
}

}  // namespace
}  // namespace kf::cli
