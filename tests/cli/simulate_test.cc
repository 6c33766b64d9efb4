// The simulate command: merge pairs, the text result's layout and direction
// words, the usage hint and the failures end to end.
#include "cli/simulate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace kf::cli {
namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Ids are taken left to right in twos, so {6, 7, 9} gives one pair and the 9 vanishes without an
// error. merge_pairs reports nothing itself: the refusal of a lone id, tested further down through
// the command line, has to happen outside it. Equal ids are not filtered, so {3, 3} becomes a pair
// of 3 with itself.
TEST(MergePairs, TwoAtATimeDroppingALoneLastId) {
  struct Case {
    std::vector<std::uint32_t> ids;
    Pairs expected;
  } cases[] = {
      {{}, {}},           {{4}, {}}, {{6, 7, 9}, {{6, 7}}}, {{6, 7, 9, 10}, {{6, 7}, {9, 10}}},
      {{3, 3}, {{3, 3}}},
  };
  // The id lists have the lengths 0, 1, 3, 4 and 2, so the printed size tells which case failed; a
  // second case of the same length would lose that.
  for (const auto& c : cases) EXPECT_EQ(merge_pairs(c.ids), c.expected) << c.ids.size();
}

// Request and result are filled by hand, so the printer is checked without running a simulation.
// The deltas left unset rely on starting at zero, which the last four metric rows show as =+0.000.
TEST(SimulationText, LayoutAndDirectionWords) {
  SimulationRequest request;
  request.remove = {3, 3};
  request.merge = {{6, 7}};
  SimulationResult r;
  r.original_tas = 70.04;
  // 72.25 is exact in binary and lies halfway between 72.2 and 72.3, so the expected 72.2 pins a
  // tie going to the even digit.
  r.projected_tas = 72.25;
  r.tas_delta = 2.2;
  r.original_tokens = 900;
  r.projected_tokens = 900;
  r.token_delta = 0;
  r.original_steps = 10;
  r.projected_steps = 8;
  // 0.005 and 0.0051 both print as +0.005, yet the first gets "=" and the second "up": the
  // direction word is chosen from the unrounded delta. As -0.005 also gets "=", a change of 0.005
  // either way still counts as none.
  r.metric_deltas.srr = 0.005;
  r.metric_deltas.ldi = 0.0051;
  r.metric_deltas.tca = -0.2;
  r.metric_deltas.tur = -0.005;
  r.metric_deltas.vdi = 0.9;  // only in the JSON form
  Console console;
  print_simulation_text(console, request, r);
  const std::string rule(54, '-');
  EXPECT_EQ(console.captured_out(), "KESTRELFIN SIMULATION\n" + rule +
                                        "\n"
                                        "Remove steps:  3, 3\n"
                                        "Merge pairs:   6+7\n" +
                                        rule +
                                        "\n"
                                        "TAS:           70.0 -> 72.2  (+2.2)\n"
                                        "Steps:         10 -> 8\n"
                                        "Tokens:        900 -> 900  (+0)\n" +
                                        rule +
                                        "\n"
                                        "METRIC DELTAS (projected - original)\n"
                                        "  SRR    =+0.005\n"
                                        "  LDI    up+0.005\n"
                                        "  TCA    down-0.200\n"
                                        "  TUR    =-0.005\n"
                                        "  CCE    =+0.000\n"
                                        "  RDA    =+0.000\n"
                                        "  ISR    =+0.000\n"
                                        "  DBO    =+0.000\n" +
                                        rule + "\n");

  // Without removals the line is left out; a negative token delta keeps its
  // own sign.
  r.token_delta = -150;
  Console merged;
  // The braces fill the request by position, an empty remove list first and the merge pairs
  // second, so this line depends on the order of the struct's members.
  print_simulation_text(merged, SimulationRequest{{}, {{1, 2}, {4, 5}}}, r);
  EXPECT_EQ(merged.captured_out().find("Remove steps:"), std::string::npos);
  EXPECT_NE(merged.captured_out().find("Merge pairs:   1+2, 4+5\n"), std::string::npos);
  // The token counts are still 900 and 900, so -150 can come only from the token_delta field: the
  // printer does not subtract for itself.
  EXPECT_NE(merged.captured_out().find("(-150)\n"), std::string::npos);
}

class SimulateCommand : public ::testing::Test {
 protected:
  // Takes the arguments by value because it puts the command name in front of them; tests pass
  // only what follows "simulate". Going through run_cli puts option parsing under test as well.
  CommandOutcome run(std::vector<std::string> args, Console& console) {
    args.insert(args.begin(), "simulate");
    return run_cli(args, console);
  }
  // The expectations below rely on this trace having the eight steps 1-8; a change to the data
  // file breaks the step count and the refusal messages.
  std::string trace_ = test::test_data_path("analysis/small_trace.json");
  test::TempDir dir_;
};

TEST_F(SimulateCommand, WithoutMutationsOnlyTheHint) {
  const std::string hint =
      "No mutations specified. Use --remove or --merge.\n"
      "Example: kestrelfin simulate trace.json --remove 3,8,9 --merge 6,7\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{trace_}}) {
    Console console;
    auto outcome = run(args, console);
    ASSERT_TRUE(outcome) << outcome.error().chained();
    // An empty optional inside a successful outcome means that the command asks for no exit code
    // of its own, so giving no mutations is not a failure.
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(console.captured_out(), "");
    EXPECT_EQ(console.captured_err(), hint);
  }
}

TEST_F(SimulateCommand, JsonInRecordOrder) {
  Console console;
  // The repeated 3 is accepted by --remove; only ids the trace lacks are refused.
  auto outcome = run({trace_, "--remove", "3,3", "--merge", "6,7", "-f", "json"}, console);
  ASSERT_TRUE(outcome) << outcome.error().chained();
  const std::string& out = console.captured_out();
  // Zero works as the start for the strict comparison below because the opening brace holds
  // position 0, so even the first key is found later than that.
  std::size_t last = 0;
  for (const char* key : {"original_tas",
                          "projected_tas",
                          "tas_delta",
                          "original_tokens",
                          "projected_tokens",
                          "token_delta",
                          "original_steps",
                          "projected_steps",
                          "metric_deltas",
                          "srr",
                          "ldi",
                          "tca",
                          "tur",
                          "cce",
                          "rda",
                          "isr",
                          "dbo",
                          "vdi",
                          "shl",
                          "ccr",
                          "gar",
                          "csd",
                          "simulated_step_ids"}) {
    // The quotes and the colon make a short name such as "srr" match only as a whole key. The
    // search starts at the beginning each time, so a key that also appeared earlier would fail the
    // order check.
    const std::size_t at = out.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key << "\n" << out;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(out.find("\"original_steps\": 8,"), std::string::npos) << out;
  // The array's bracket directly before the closing brace shows that simulated_step_ids is the
  // last key.
  EXPECT_TRUE(out.ends_with("]\n}\n"));
  EXPECT_EQ(console.captured_err(), "");
}

// An unpaired --merge id and an id no step has are refused, naming the ids
// the trace has; nothing is printed.
TEST_F(SimulateCommand, StepIdsThatCannotBeSimulatedAreRefused) {
  // The text stays open after the bracket; "]}" is added when the file is written. The ids form a
  // run, a lone id and a pair, which the message must shorten to 1-3, 5, 8-9.
  std::string gaps = R"({"trace_id": "g", "agent_name": "a", "framework": "native", "steps": [)";
  for (int id : {1, 2, 3, 5, 8, 9}) {
    // The comma test works because the list starts with id 1; another first id would put a comma
    // before the first step.
    if (id > 1) gaps += ",";
    gaps += R"({"id": )" + std::to_string(id) +
            R"(, "type": "reasoning", "tokens": 50, "content": "looks at part )" +
            std::to_string(id) + R"("})";
  }
  const std::string gapped = dir_.file("gaps.json");
  ASSERT_TRUE(platform::write_file_atomic(gapped, gaps + "]}"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{trace_, "--merge", "6"},
       "--merge takes step ids in pairs: 6 has no partner (the trace's step ids: 1-8)"},
      {{trace_, "--merge", "6,7,9"},
       "--merge takes step ids in pairs: 9 has no partner (the trace's step ids: 1-8)"},
      {{trace_, "--remove", "2,99"},
       "--remove: the trace has no step 99 (the trace's step ids: 1-8)"},
      {{gapped, "--remove", "4"},
       "--remove: the trace has no step 4 (the trace's step ids: 1-3, 5, 8-9)"},
      {{gapped, "--remove", "1", "--merge", "5,6"},
       "--merge: the trace has no step 6 (the trace's step ids: 1-3, 5, 8-9)"},
  };
  for (const auto& c : cases) {
    Console console;
    auto outcome = run(c.args, console);
    ASSERT_FALSE(outcome) << c.error;
    // The full text is compared, so the message must name the option at fault and only the
    // offending id: "2,99" complains about 99 and not about 2.
    EXPECT_EQ(outcome.error().chained(), c.error);
    EXPECT_EQ(console.captured_out(), "");
  }
}

TEST_F(SimulateCommand, ReadAndParseFailures) {
  const std::string bad = dir_.file("bad.json");
  ASSERT_TRUE(platform::write_file_atomic(bad, "not json"));
  const std::string missing = dir_.file("absent.json");
  struct Case {
    std::string path;
    // Only the start is compared, since the parser's own detail follows the colon.
    std::string error_start;
  } cases[] = {
      {bad, "Failed to parse " + bad + ": "},
      {missing, "Cannot read " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // The failure comes before the check for missing mutations.
    Console console;
    auto outcome = run({c.path}, console);
    ASSERT_FALSE(outcome) << c.path;
    EXPECT_TRUE(outcome.error().chained().starts_with(c.error_start)) << outcome.error().chained();
    EXPECT_EQ(console.captured_out(), "");
    // The failure travels in the outcome; the command prints nothing about it itself.
    EXPECT_EQ(console.captured_err(), "");
  }
}

}  // namespace
}  // namespace kf::cli
