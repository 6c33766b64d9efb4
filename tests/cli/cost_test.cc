// The cost command: prices, the text projection, skipped traces, refusals
// and the JSON form end to end.
#include "cli/cost.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

// The tests follow the money from options to report: cost_pricing settles the prices,
// build_cost_projection turns token counts and a monthly run count into amounts, and
// print_cost_text lays them out with agent names that are passed separately. The command tests
// then write small generated traces and run them through run_cli, checking standard output and
// standard error apart. That split matters because skipped files and ignored options are reported
// only on standard error.
const double kInf = std::numeric_limits<double>::infinity();

// One options object is changed step by step, so each expectation depends on the assignments
// before it.
TEST(CostPricing, PresetUnlessBothPricesAreGiven) {
  CliCommand::Cost c;
  // With nothing set, the prices are those of the Claude 3.5 Sonnet preset.
  EXPECT_EQ(cost_pricing(c), (CostPricing{0.003, 0.015, 0.25}));
  c.input_cost = kInf;  // alone it has no effect, whatever its value
  EXPECT_EQ(cost_pricing(c), (CostPricing{0.003, 0.015, 0.25}));
  // The lone infinite input price is still set here, yet both prices follow the new provider.
  c.provider = ProviderPreset::OpenaiGpt4oMini;
  EXPECT_EQ(cost_pricing(c), (CostPricing{0.00015, 0.0006, 0.25}));
  // With both prices given, the provider no longer decides them; the third value stays at 0.25, as
  // in every preset.
  c.input_cost = 0.5;
  c.output_cost = 2.0;
  EXPECT_EQ(cost_pricing(c), (CostPricing{0.5, 2.0, 0.25}));
  EXPECT_EQ(preset_pricing(ProviderPreset::OpenaiGpt4o), (CostPricing{0.005, 0.015, 0.25}));
  EXPECT_EQ(preset_pricing(ProviderPreset::AnthropicClaude3Haiku),
            (CostPricing{0.00025, 0.00125, 0.25}));
  EXPECT_EQ(preset_pricing(ProviderPreset::GoogleGemini15Flash),
            (CostPricing{0.000075, 0.0003, 0.25}));
}

TEST(CostText, SingleAgentExample) {
  const CostPricing sonnet = preset_pricing(ProviderPreset::AnthropicClaude35Sonnet);
  // Each entry is a total token count and the part of it that could be saved.
  const std::vector<AgentCostInput> entries = {{10000, 2000}};
  Console console;
  // The names are matched to the entries by position, so the list needs one name for each entry,
  // in the same order.
  print_cost_text(console, build_cost_projection(entries, 50000, sonnet), sonnet, {"planner"});
  const std::string rule(54, '-');
  // The amounts can be followed by hand. With a quarter of the tokens priced as output, a run
  // costs 7.5 x 0.003 + 2.5 x 0.015 = $0.06, and 50000 runs make $3000. Saving 2000 of 10000
  // tokens takes off a fifth, $600 a month, and twelve months make $7200.
  EXPECT_EQ(console.captured_out(), "KESTRELFIN COST PROJECTION\n" + rule +
                                        "\n"
                                        "Provider:  $0.0030/1K in  $0.0150/1K out\n"
                                        "Volume:         50000 runs/month\n" +
                                        rule +
                                        "\n"
                                        "  [1] planner - 10000 tokens, 2000 saved (20% waste)\n" +
                                        rule +
                                        "\n"
                                        "Current monthly:   $3000.00\n"
                                        "Optimised monthly: $2400.00\n"
                                        "Monthly savings:   $600.00\n"
                                        "Annual savings:    $7200.00\n"
                                        "Overall waste:     20.0%\n"
                                        "Worst offender:    planner (20% waste)\n" +
                                        rule + "\n");
}

TEST(CostText, RoundedPricesAndTheLaterOfEqualOffenders) {
  const CostPricing mini = preset_pricing(ProviderPreset::OpenaiGpt4oMini);
  // 162 of 1000 and 324 of 2000 are the same fraction and divide to the same double, so a and b
  // truly tie at 16.2%.
  const std::vector<AgentCostInput> entries = {{1000, 162}, {2000, 324}, {500, 0}};
  Console console;
  print_cost_text(console, build_cost_projection(entries, 10, mini), mini, {"a", "b", "c"});
  const std::string& out = console.captured_out();
  // Four decimals cannot show 0.00015, which prints as 0.0001. The Gemini input price further
  // down, 0.000075, also prints as 0.0001, so the figure is rounded and not cut off.
  EXPECT_NE(out.find("Provider:  $0.0001/1K in  $0.0006/1K out\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [2] b - 2000 tokens, 324 saved (16.2% waste)\n"), std::string::npos);
  EXPECT_NE(out.find("  [3] c - 500 tokens, 0 saved (0% waste)\n"), std::string::npos);
  // On a tie the later entry is named, so b is expected here although a comes first.
  EXPECT_NE(out.find("Worst offender:    b (16.2% waste)\n"), std::string::npos) << out;
  const CostPricing flash = preset_pricing(ProviderPreset::GoogleGemini15Flash);
  Console gemini;
  print_cost_text(gemini, build_cost_projection(entries, 10, flash), flash, {"a", "b", "c"});
  EXPECT_NE(gemini.captured_out().find("Provider:  $0.0001/1K in  $0.0003/1K out\n"),
            std::string::npos);
}

// A native trace of `steps` steps.
std::string cost_native_trace(const std::string& id, const std::string& agent, int steps) {
  // The JSON is put together as plain text and nothing is escaped, so id and agent must not
  // contain quotes or backslashes.
  std::string out = R"({"trace_id": ")" + id + R"(", "agent_name": ")" + agent +
                    R"(", "framework": "native", "steps": [)";
  // Ids count from 1, and a comma goes before every step but the first. Each step has 100 tokens,
  // so a trace of 7 steps totals 700.
  for (int i = 1; i <= steps; ++i) {
    if (i > 1) out += ",";
    out += R"({"id": )" + std::to_string(i) + R"(, "type": "reasoning", "tokens": 100, )" +
           R"("content": "step )" + std::to_string(i) + R"( reads the next part of the log"})";
  }
  return out + "]}";
}

class CostCommand : public ::testing::Test {
 protected:
  // Returns the full path, so a test can pass it as an argument and also expect it in a message. A
  // function with a return value cannot use ASSERT, hence EXPECT.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, text));
    return path;
  }
  CommandOutcome run(std::vector<std::string> args, Console& console) {
    args.insert(args.begin(), "cost");
    return run_cli(args, console);
  }
  test::TempDir dir_;
};

TEST_F(CostCommand, ShortTracesAreSkippedWithANotice) {
  const std::string small = test::test_data_path("analysis/small_trace.json");
  // Four steps are too few to analyse; the other tests use six and seven, which are enough.
  const std::string short_one = write("short.json", cost_native_trace("s", "tiny", 4));
  Console console;
  // The skipped file comes first on purpose: the analysed one must still be numbered [1], so
  // numbers count analysed traces and not arguments.
  auto outcome = run({short_one, small}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(console.captured_err(), "Notice: " + short_one + " has too few steps for analysis.\n");
  const std::string& out = console.captured_out();
  EXPECT_NE(out.find("  [1] support-bot - 635 tokens, "), std::string::npos) << out;
  EXPECT_EQ(out.find("[2]"), std::string::npos);
  EXPECT_EQ(out.find("tiny"), std::string::npos);

  // Every file skipped: the notice, then the message, nothing on standard
  // output, exit 0.
  Console none;
  auto skipped = run({short_one}, none);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::nullopt);
  EXPECT_EQ(none.captured_out(), "");
  EXPECT_EQ(none.captured_err(), "Notice: " + short_one +
                                     " has too few steps for analysis.\nNo analysable traces "
                                     "found.\n");
}

TEST_F(CostCommand, JsonHasNeitherPricesNorNames) {
  const std::string a = write("a.json", cost_native_trace("t-a", "alpha-agent", 6));
  const std::string b = write("b.json", cost_native_trace("t-b", "beta-agent", 7));
  Console console;
  // Both prices are given so that they are really in use when the output is checked for not
  // mentioning them.
  auto outcome =
      run({a, b, "-f", "json", "--runs", "10", "--input-cost", "1", "--output-cost", "2"}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  const std::string& out = console.captured_out();
  // The keys are in the order they are written, which is not alphabetical: the totals come first,
  // then the fields of each agent.
  const char* keys[] = {"runs_per_month",
                        "current_monthly_usd",
                        "optimised_monthly_usd",
                        "savings_monthly_usd",
                        "savings_annual_usd",
                        "overall_waste_pct",
                        "worst_offender_index",
                        "worst_offender_waste_pct",
                        "per_agent",
                        "agent_index",
                        "total_tokens",
                        "tokens_saved",
                        "waste_pct",
                        "current_cost_per_run_usd",
                        "optimised_cost_per_run_usd"};
  std::size_t last = 0;
  for (const char* key : keys) {
    // The opening quote is part of the search, so "waste_pct" does not match inside
    // "overall_waste_pct". Each search starts from the beginning and finds the first agent's
    // fields, which is why one rising sequence covers both levels.
    const std::size_t at = out.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key << "\n" << out;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(out.find("\"runs_per_month\": 10,"), std::string::npos);
  // Indexes in the JSON count from 0, unlike the [1] of the text report, so index 1 is the second
  // trace, with 7 x 100 = 700 tokens.
  EXPECT_NE(out.find("\"agent_index\": 1,"), std::string::npos);
  EXPECT_NE(out.find("\"total_tokens\": 700,"), std::string::npos);
  // The last entry ends in a quote so that it matches a key ending in "cost" but not
  // "current_cost_per_run_usd".
  for (const char* absent : {"alpha", "beta", "price", "cost\""}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(out.ends_with("}\n"));
}

TEST_F(CostCommand, RefusalsAndFailures) {
  const std::string good = write("good.json", cost_native_trace("g", "agent", 6));
  // This is well-formed JSON with the wrong type for "steps", so it can be read but not parsed as
  // a trace.
  const std::string bad = write("bad.json", "{\"steps\": 5}");
  const std::string missing = dir_.file("absent.json");
  struct Case {
    std::vector<std::string> args;
    std::string error_start;
  } cases[] = {
      {{missing, "--input-cost", "inf", "--output-cost", "1"},
       "--input-cost must be a finite number"},
      {{missing, "--input-cost", "1", "--output-cost", "NaN"},
       "--output-cost must be a finite number"},
      {{good, missing}, "Cannot read " + missing + ": No such file or directory"},
      {{good, bad, missing}, "Failed to parse " + bad + ": "},
  };
  for (const auto& c : cases) {
    Console console;
    auto outcome = run(c.args, console);
    ASSERT_FALSE(outcome) << c.error_start;
    EXPECT_TRUE(outcome.error().chained().starts_with(c.error_start)) << outcome.error().chained();
    // A good file ahead of the failing one prints nothing either, so no partial report appears.
    EXPECT_EQ(console.captured_out(), "");
  }
}

// A lone price is not used and not checked, and a warning says so and names
// the prices used instead.
TEST_F(CostCommand, ALonePriceIsIgnoredWithAWarning) {
  const std::string good = write("good.json", cost_native_trace("g", "agent", 6));
  // A lone infinite price is accepted with a warning, although the same value is refused when both
  // prices are given.
  struct Case {
    std::vector<std::string> args;
    std::string provider_line;
    std::string warning;
  } cases[] = {
      {{"--input-cost", "inf"},
       "Provider:  $0.0030/1K in  $0.0150/1K out",
       "Warning: --input-cost is ignored without --output-cost: both prices come from "
       "--provider anthropic-claude-3-5-sonnet ($0.0030/1K in, $0.0150/1K out).\n"},
      {{"--output-cost", "0.5", "--provider", "openai-gpt4o"},
       "Provider:  $0.0050/1K in  $0.0150/1K out",
       "Warning: --output-cost is ignored without --input-cost: both prices come from "
       "--provider openai-gpt4o ($0.0050/1K in, $0.0150/1K out).\n"},
      {{"--input-cost", "0.5", "--output-cost", "1"},
       "Provider:  $0.5000/1K in  $1.0000/1K out",
       ""},
  };
  for (auto& c : cases) {
    // The trace goes in front of the options, which makes args[1] the price flag that labels a
    // failure.
    c.args.insert(c.args.begin(), good);
    Console console;
    auto outcome = run(c.args, console);
    ASSERT_TRUE(outcome) << outcome.error().chained();
    EXPECT_NE(console.captured_out().find(c.provider_line + "\n"), std::string::npos) << c.args[1];
    // The whole of standard error is compared, so the case with both prices also proves that no
    // warning is printed.
    EXPECT_EQ(console.captured_err(), c.warning) << c.args[1];
  }
}

}  // namespace
}  // namespace kf::cli
