// The optimize (context-policy road) and replay commands through the whole
// command line: road choice, option checks, outputs, the policy file and
// its failures, and replay of written and edited policies.
#include "cli/trice_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "core/json/json_record.h"
#include "core/json/json_value.h"
#include "core/trice/policy.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

struct TriceCommandsCommandRun {
  CommandOutcome outcome;
  std::string out;
  std::string err;

  // Success is turned into the text "<ok>", so a table of cases can hold one expected string for
  // both results. An exit code set by the command is not visible here; ok() checks that too.
  std::string error() const { return outcome ? "<ok>" : outcome.error().chained(); }
  // Stricter than error(): the command must have succeeded and also have asked for no exit code.
  bool ok() const { return outcome.has_value() && !outcome->has_value(); }
};

// Each call gets a fresh console, so the captured streams belong to this one command. They are
// copied into the result, which outlives the console.
TriceCommandsCommandRun trice_commands_run(std::vector<std::string> args) {
  Console console;
  auto outcome = run_cli(args, console);
  return {std::move(outcome), console.captured_out(), console.captured_err()};
}

// One step is enough for the context-policy road but too short for the legacy road, which asks for
// five. RoadChoiceAndOptionChecks uses this to tell which of the two ran.
const std::string kOneStep =
    R"({"trace_id":"one","agent_name":"a","framework":"native",)"
    R"("steps":[{"id":1,"type":"reasoning","content":"Plan the refund for order 42","tokens":500}]})";

// A lookup that times out and the same lookup succeeding afterwards, between two reasoning steps:
// 300 + 900 + 700 + 120 = 2020 tokens. Replay later masks the first of the four decisions.
const std::string kTriceCommandsFourSteps =
    R"({"trace_id":"four","agent_name":"a","framework":"native","steps":[)"
    R"({"id":1,"type":"reasoning","content":"Find order ORD-7 status","tokens":300},)"
    R"({"id":2,"type":"tool_call","content":"lookup","tokens":900,"tool_name":"lookup_order",)"
    R"("tool_success":false,"tool_error":"timeout"},)"
    R"({"id":3,"type":"tool_call","content":"lookup","tokens":700,"tool_name":"lookup_order",)"
    R"("tool_success":true,"output":"ORD-7 shipped via /carrier/ups"},)"
    R"({"id":4,"type":"reasoning","content":"Tell the user ORD-7 has shipped","tokens":120}]})";

// An OTLP export whose only span carries no GenAI attributes: a trace
// without steps.
const std::string kNoSteps =
    R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0af7651916cd43dd8448eb211c80319c",)"
    R"("spanId":"b7ad6b7169203331","name":"query","startTimeUnixNano":"1",)"
    R"("endTimeUnixNano":"2","attributes":[{"key":"db.system","value":{"stringValue":"pg"}}]}]}]}]})";

class TriceCommands : public ::testing::Test {
 protected:
  // Returns the path, so a call can stand directly inside an argument list. A failed write is
  // reported, but the test goes on.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text).has_value());
    return path;
  }
  std::string read(const std::string& path) {
    auto text = platform::read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    // An unreadable file yields an empty string after the failure is recorded, so the comparison
    // that follows fails too instead of dereferencing an error.
    return text ? *text : std::string();
  }

  test::TempDir dir_;
};

TEST_F(TriceCommands, OneStepReport) {
  const TriceCommandsCommandRun r =
      trice_commands_run({"optimize", "--trace", write("t.json", kOneStep)});
  ASSERT_TRUE(r.ok()) << r.error();
  // The only step is a locked anchor, so its 500 tokens stay although the requested budget is 200,
  // which is 40 percent of the baseline. Locks therefore win over the budget: the policy keeps 500
  // of 500 tokens, the saving is 0.00%, and the note explains the excess.
  EXPECT_EQ(r.out,
            "# TRICE optimize - one\n\n"
            "Baseline input tokens: 500 | Policy tokens: 500 | Projected savings: 0.00%\n"
            "Budget note: locked anchors force 500 tokens, above requested budget 200.\n\n"
            "| Step | State | Action | Tokens | Rationale |\n"
            "|---:|---|---|---:|---|\n"
            "| 1 | essential | anchor_prefix | 500 -> 500 | locked anchor kept byte-for-byte |\n"
            "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(TriceCommands, TraceWithoutSteps) {
  // An export with no model or tool span gives no trace to optimise: the
  // reader names the cause, and nothing is written.
  const std::string trace = write("otlp.json", kNoSteps);
  const std::string policy = dir_.file("p.json");
  const TriceCommandsCommandRun r =
      trice_commands_run({"optimize", "--trace", trace, "--out", policy});
  ASSERT_FALSE(r.ok());
  // Only the cause is searched for, so the wording around it may change without breaking this
  // test.
  EXPECT_NE(r.error().find("no GenAI or LLM spans"), std::string::npos) << r.error();
  // The failure comes before the output is touched, so no empty or partial policy file is left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(policy));
}

// Either --trace or --out selects the context-policy road; a bare positional, with or without
// --output, goes to the legacy one. With --out the positional serves as the trace, but where both
// are given --trace is the one read: that case passes a missing file as the positional and still
// succeeds.
TEST_F(TriceCommands, RoadChoiceAndOptionChecks) {
  const std::string trace = write("t.json", kOneStep);
  // This file is never created. Paired with a bad ratio it shows the order of checks: the range
  // error must appear and not the read error, so the ratio is judged before the trace is opened.
  const std::string missing = dir_.file("absent.json");
  // The legacy road refuses the one-step trace; a ratio check would come first.
  const std::string legacy = "Trace 'one' has 1 steps (minimum 5 required for analysis).";
  const std::string no_trace = "optimize needs --trace <TRACE> (or legacy positional TRACE)";
  // Both ends belong to the range: 0.05 and 1.0 pass, 0.049 and 1.01 do not. NaN needs its own
  // case because it compares false with both limits, so a test for "too small or too large" alone
  // would let it through.
  const std::string range = "--budget-ratio must be between 0.05 and 1.0";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // "<ok>" when the command succeeds
  } cases[] = {
      {"positional only", {"optimize", trace}, legacy},
      {"no argument", {"optimize"}, "legacy optimize needs a TRACE argument"},
      {"positional and --output", {"optimize", trace, "--output", dir_.file("o.json")}, legacy},
      {"legacy ignores the ratio", {"optimize", trace, "--budget-ratio", "7"}, legacy},
      {"--out without a trace", {"optimize", "--out", dir_.file("p.json")}, no_trace},
      {"--out with the positional", {"optimize", trace, "--out", dir_.file("p2.json")}, "<ok>"},
      {"ratio 0.049", {"optimize", "--trace", missing, "--budget-ratio", "0.049"}, range},
      {"ratio 1.01", {"optimize", "--trace", missing, "--budget-ratio", "1.01"}, range},
      {"ratio NaN", {"optimize", "--trace", missing, "--budget-ratio", "NaN"}, range},
      {"ratio 0.05", {"optimize", "--trace", trace, "--budget-ratio", "0.05"}, "<ok>"},
      {"ratio 1.0", {"optimize", "--trace", trace, "--budget-ratio", "1.0"}, "<ok>"},
      {"--trace wins over the positional", {"optimize", missing, "--trace", trace}, "<ok>"},
      {"missing trace",
       {"optimize", "--trace", missing},
       "Cannot read trace: " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const TriceCommandsCommandRun r = trice_commands_run(c.args);
    // The whole chained message is compared, which also proves the road: the same one-step trace
    // gives "<ok>" on one and the legacy refusal on the other.
    EXPECT_EQ(r.error(), c.error) << c.name;
    if (c.error != "<ok>") {
      // A refused command must leave the output stream empty, so that a pipe receives no half
      // result.
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
  const TriceCommandsCommandRun bad =
      trice_commands_run({"optimize", "--trace", write("bad.json", "{\"trace_id\": 1}")});
  // rfind with position 0 can match only at the very start, so this is a prefix test; the parser's
  // own detail after the colon is left open.
  EXPECT_EQ(bad.error().rfind("Failed to parse trace: " + dir_.file("bad.json") + ": ", 0), 0u)
      << bad.error();
}

TEST_F(TriceCommands, PolicyFile) {
  const std::string trace = write("t.json", kTriceCommandsFourSteps);
  const std::string p = dir_.file("p.json");
  const TriceCommandsCommandRun as_json =
      trice_commands_run({"optimize", "--trace", trace, "-f", "json", "--out", p});
  ASSERT_TRUE(as_json.ok()) << as_json.error();
  // The file and the printed JSON are the same bytes, including the final line feed.
  EXPECT_EQ(read(p), as_json.out);
  EXPECT_EQ(as_json.out.back(), '\n');
  // The notice goes to the error stream, which keeps the output parseable when it is redirected.
  EXPECT_EQ(as_json.err, "Wrote TRICE context policy -> " + p + "\n");
  auto policy = TricePolicy::read_json(as_json.out);
  ASSERT_TRUE(policy) << policy.error().chained();
  // One decision for each of the trace's four steps, including the ones that change nothing.
  EXPECT_EQ(policy->decisions.size(), 4u);

  // --output serves when --out is absent; the Markdown road writes the same JSON.
  const std::string o = dir_.file("o.json");
  // Here --trace picks the road, so --output names the policy file; without --trace the same
  // option belongs to the legacy road.
  const TriceCommandsCommandRun md =
      trice_commands_run({"optimize", "--trace", trace, "--output", o});
  ASSERT_TRUE(md.ok()) << md.error();
  EXPECT_EQ(md.out.rfind("# TRICE optimize - four\n", 0), 0u);
  // This also needs two separate runs on one trace to give identical policies; anything that
  // varies by run, such as a time stamp, would break it.
  EXPECT_EQ(read(o), as_json.out);

  // A folder that does not exist: the result is printed, then the write fails.
  const std::string nowhere = dir_.file("no/such/dir/p.json");
  const TriceCommandsCommandRun fail =
      trice_commands_run({"optimize", "--trace", trace, "--out", nowhere});
  EXPECT_EQ(fail.error().rfind("Cannot write " + nowhere + ": ", 0), 0u) << fail.error();
  // The report equals the one from the successful run, so it is complete before the write is tried
  // and a bad path does not cost the user the result.
  EXPECT_EQ(fail.out, md.out);
  // The "Wrote" notice must not appear when nothing was written.
  EXPECT_EQ(fail.err, "");
}

TEST_F(TriceCommands, Replay) {
  const std::string trace = write("t.json", kTriceCommandsFourSteps);
  const std::string p = dir_.file("p.json");
  ASSERT_TRUE(trice_commands_run({"optimize", "--trace", trace, "--out", p}).ok());

  const TriceCommandsCommandRun md =
      trice_commands_run({"replay", "--trace", trace, "--policy", p});
  ASSERT_TRUE(md.ok()) << md.error();
  // The compared text stops just before the savings figure, so the algorithm's name is pinned but
  // its numbers are not.
  EXPECT_EQ(md.out.rfind("# TRICE replay - four\n\nPolicy: trice-v0.1-multi-choice-knapsack | "
                         "projected savings ",
                         0),
            0u)
      << md.out;
  EXPECT_NE(md.out.find("| pass_noninferior | true |\n\n"), std::string::npos) << md.out;
  EXPECT_EQ(md.err, "");

  const TriceCommandsCommandRun js =
      trice_commands_run({"replay", "--trace", trace, "--policy", p, "--format", "json"});
  ASSERT_TRUE(js.ok()) << js.error();
  auto value = json::from_json_text<JsonValue>(js.out);
  ASSERT_TRUE(value) << js.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->items()) keys.push_back(k);
  // The exact list also catches an extra key at the top level.
  EXPECT_EQ(keys, (std::vector<std::string>{"policy", "replay", "trace_id"}));
  EXPECT_EQ((*value)["trace_id"], "four");
  EXPECT_EQ((*value)["replay"]["pass_noninferior"], true);

  // The array form of the same policy replays alike.
  auto policy = TricePolicy::read_json(read(p));
  ASSERT_TRUE(policy);
  JsonValue arr = JsonValue::array();
  const JsonValue obj = json::from_json_text<JsonValue>(read(p)).value();
  // In the array form a field is known only by its position, so these names must stand in the
  // order in which the policy record reads them. trace_id is not among the ten, which leaves this
  // policy without the name of its trace.
  for (const char* key : {"algorithm", "budget_ratio", "bucket_size", "baseline_input_tokens",
                          "budget_tokens", "policy_tokens", "projected_input_savings_pct",
                          "budget_exceeded", "constraints", "decisions"}) {
    arr.push_back(obj[key]);
  }
  const std::string array_path = write("array.json", json::to_compact_text(arr));
  const TriceCommandsCommandRun from_array =
      trice_commands_run({"replay", "--trace", trace, "--policy", array_path});
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  // Equal Markdown means that both forms were read into the same figures.
  EXPECT_EQ(from_array.out, md.out);

  // The policy names the trace it was built for: replayed against another,
  // the figures come with a warning; a policy without the name (the array
  // above) cannot tell.
  std::string renamed = kTriceCommandsFourSteps;
  // The six characters replaced include both quotes, so only a whole JSON string can match. The
  // steps stay the same; only the trace's name differs from the policy's.
  renamed.replace(renamed.find("\"four\""), 6, "\"other\"");
  const std::string other = write("other.json", renamed);
  EXPECT_EQ(policy->trace_id, "four");
  const struct {
    std::string policy;
    std::string err;
  } cases[] = {
      {p,
       "Warning: the policy was built for trace \"four\", not \"other\": its figures do not "
       "describe this trace.\n"},
      {array_path, ""},
  };
  for (const auto& c : cases) {
    const TriceCommandsCommandRun r =
        trice_commands_run({"replay", "--trace", other, "--policy", c.policy});
    // A policy for another trace is a warning and not an error: the command still succeeds and
    // prints its table.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.err, c.err) << c.policy;
    // Whether the verdict is true or false is left open here; only the row must be present.
    EXPECT_NE(r.out.find("| pass_noninferior |"), std::string::npos);
  }

  // The first locked decision masked, and also marked unlocked: both fail.
  TricePolicy edited = *policy;
  edited.decisions[0].action = "mask_with_receipt";
  // The file has to be written before the next edit, because both files come from the same object:
  // masked.json keeps the lock flag, unlocked.json carries both changes.
  const std::string masked = write("masked.json", edited.write_json_pretty());
  edited.decisions[0].locked = false;
  const std::string unlocked = write("unlocked.json", edited.write_json_pretty());
  for (const std::string& path : {masked, unlocked}) {
    const TriceCommandsCommandRun r =
        trice_commands_run({"replay", "--trace", trace, "--policy", path});
    // A failed comparison is a finding in the report and not a failure of the command, so a script
    // has to read pass_noninferior rather than the exit code.
    ASSERT_TRUE(r.ok()) << r.error();
    // The unlocked file must fail as well, so the verdict cannot rest on the policy's own lock
    // flag alone.
    EXPECT_NE(r.out.find("| pass_noninferior | false |"), std::string::npos) << path;
  }
}

TEST_F(TriceCommands, ReplayFailures) {
  const std::string trace = write("t.json", kOneStep);
  const std::string missing = dir_.file("absent.json");
  // Valid JSON of the wrong shape. The 3 is the 15th character of the text, which is the column
  // the expected message names.
  const std::string not_policy = write("np.json", "{\"algorithm\": 3}");
  struct Case {
    const char* name;
    std::string trace, policy;
    std::string prefix;
  } cases[] = {
      {"no trace", missing, not_policy, "Cannot read trace: " + missing + ": "},
      {"no policy", trace, missing, "Cannot read policy: " + missing + ": "},
      {"not a policy", trace, not_policy,
       "Failed to parse policy JSON: " + not_policy +
           ": invalid type: integer `3`, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const TriceCommandsCommandRun r =
        trice_commands_run({"replay", "--trace", c.trace, "--policy", c.policy});
    // A prefix test: the system's reason after the last colon is not compared for the two missing
    // files.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(r.out, "") << c.name;
  }
}

}  // namespace
}  // namespace kf::cli
