/*
 * Runs the whole trace analysis and checks its report together with the flags it writes back onto
 * the trace's steps. Because the analysis changes its input, tests that compare two runs give each
 * one its own copy or a freshly loaded trace. Durations are made predictable by a stepping clock,
 * or set to zero before reports are compared. The expected values come from golden files, from
 * small hand-made traces, or from calling the metric stages directly in the order the analysis
 * uses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/analysis/ingest_quality_assessment.h"
#include "core/analysis/run_manifest_builder.h"
#include "core/metrics/cce.h"
#include "core/metrics/ldi.h"
#include "core/metrics/srr.h"
#include "core/metrics/step_text.h"
#include "core/metrics/tca.h"
#include "core/metrics/tur.h"
#include "core/provenance/digest.h"
#include "support/golden.h"
#include "support/record_text.h"
#include "support/test_data.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::word_jaccard;

// Jaccard overlap of the two texts' sets of blank-separated words: a small,
// deterministic stand-in for the bag-of-words service.
const SimilarityFn kSimilarity = word_jaccard;

// A clock whose monotonic time moves on by a fixed step at every reading,
// so the analysis duration is known exactly.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::system_clock::time_point utc_now() override { return utc_; }
  // Returns the time before moving it on, so two consecutive readings differ by exactly one step.
  // UTC time is separate and stays where set_utc put it.
  std::chrono::steady_clock::time_point monotonic_now() override {
    const auto now = monotonic_;
    monotonic_ += step_;
    ++monotonic_reads_;
    return now;
  }
  void set_utc(std::chrono::system_clock::time_point t) { utc_ = t; }
  int monotonic_reads() const { return monotonic_reads_; }

 private:
  std::chrono::nanoseconds step_;
  std::chrono::system_clock::time_point utc_{};
  std::chrono::steady_clock::time_point monotonic_{};
  int monotonic_reads_ = 0;
};

// A load failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with an empty trace.
Trace fixture_trace() {
  auto trace = Trace::from_json_text(test::read_test_data("analysis/small_trace.json"));
  EXPECT_TRUE(trace) << trace.error().chained();
  return trace ? *trace : Trace{};
}

TraceStep plain_step(std::uint32_t id, std::uint32_t tokens, std::string content) {
  TraceStep s;
  s.id = id;
  s.step_type = StepType::Reasoning;
  s.content = std::move(content);
  s.tokens = tokens;
  return s;
}

TEST(Analyzer, FullReportOfTheFixtureIsGolden) {
  const std::string input = test::read_test_data("analysis/small_trace.json");
  Trace trace = fixture_trace();
  // Assessed before the analysis, which adds flags to this same trace.
  const IngestQuality quality = assess_trace_ingest_quality(trace);

  // One step is 1234.567 ms, so the expected 1234 also shows that the duration is cut down to
  // whole milliseconds, not rounded up to 1235.
  SteppingClock clock(std::chrono::microseconds(1'234'567));
  clock.set_utc(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                std::chrono::minutes(4) + std::chrono::seconds(5));
  const AnalysisOptions options;
  auto report = analyze_trace(trace, kSimilarity, options, clock);
  ASSERT_TRUE(report) << report.error().chained();
  // Two readings: the start and the end of the timed part.
  EXPECT_EQ(clock.monotonic_reads(), 2);
  EXPECT_EQ(report->analysis_duration_ms, 1234u);

  auto manifest = build_run_manifest(sha256_hex(input), "0.1.0", "bag_of_words", options, 2, true,
                                     quality, clock);
  ASSERT_TRUE(manifest) << manifest.error().chained();
  // The analysis leaves the manifest absent, so it has to be attached here before the report is
  // compared with the golden file.
  report->manifest = std::move(*manifest);
  test::expect_golden("analysis/small_report.pretty.json", test::pretty(*report));
  test::expect_golden("analysis/small_trace.analysed.pretty.json", test::pretty(trace));
}

TEST(Analyzer, SameTraceGivesTheSameBytes) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    // Trace and clock are made anew for each run. A reused trace would already carry the first
    // run's flags, and its bytes would differ.
    Trace trace = fixture_trace();
    SteppingClock clock(std::chrono::milliseconds(3));
    auto report = analyze_trace(trace, kSimilarity, AnalysisOptions{}, clock);
    ASSERT_TRUE(report) << report.error().chained();
    const std::string bytes = test::compact(*report) + test::compact(trace);
    if (run == 0) {
      first = bytes;
    } else {
      EXPECT_EQ(bytes, first);
    }
  }
}

// The fixture's steps repeated, with fresh ids, to `count` steps.
Trace repeated_fixture_trace(std::size_t count) {
  Trace trace = fixture_trace();
  const std::vector<TraceStep> steps = trace.steps;
  trace.steps.clear();
  // The check for an empty source stops both an endless loop and a modulo by zero when the fixture
  // failed to load. With three source steps, for example, the fifth copy is taken from index 4 % 3
  // = 1 and gets id 5.
  while (!steps.empty() && trace.steps.size() < count) {
    trace.steps.push_back(steps[trace.steps.size() % steps.size()]);
    trace.steps.back().id = static_cast<std::uint32_t>(trace.steps.size());
  }
  return trace;
}

// A caller that lets the step texts go gets the same report; the trace keeps
// its steps' ids, types, tokens, tool names and flags, and no text. A long
// trace's texts go a run of steps at a time, so it crosses a run's end.
TEST(Analyzer, ReleasingTheStepTextsKeepsTheReport) {
  for (const Trace& given : {fixture_trace(), repeated_fixture_trace(4096 + 5)}) {
    SCOPED_TRACE(given.steps.size());
    Trace kept = given;
    Trace released = given;
    AnalysisOptions options;
    SteppingClock clock(std::chrono::milliseconds(3));
    auto expected = analyze_trace(kept, kSimilarity, options, clock);
    ASSERT_TRUE(expected) << expected.error().chained();
    options.release_step_texts = true;
    // A second clock with the same step gives both reports the same duration, leaving the release
    // option as the only difference between the runs.
    SteppingClock same_clock(std::chrono::milliseconds(3));
    auto report = analyze_trace(released, kSimilarity, options, same_clock);
    ASSERT_TRUE(report) << report.error().chained();
    EXPECT_EQ(test::compact(*report), test::compact(*expected));

    ASSERT_EQ(released.steps.size(), kept.steps.size());
    // Records whether the kept trace had any optional text or flag detail at all. Without this,
    // the emptiness checks below could pass on a fixture that had nothing to release.
    bool had_texts = false;
    for (std::size_t i = 0; i < kept.steps.size(); ++i) {
      const TraceStep& before = kept.steps[i];
      const TraceStep& after = released.steps[i];
      had_texts = had_texts || before.output || before.tool_params || !before.flag_details.empty();
      EXPECT_EQ(after.id, before.id);
      EXPECT_EQ(after.step_type, before.step_type);
      EXPECT_EQ(after.tokens, before.tokens);
      EXPECT_EQ(after.tool_name, before.tool_name);
      EXPECT_EQ(after.flags, before.flags);
      EXPECT_TRUE(after.content.empty());
      EXPECT_FALSE(after.output || after.tool_params || after.input_context || after.tool_error);
      // Flags survive while their details go, so in a released trace the two lists no longer pair
      // up by index.
      EXPECT_TRUE(after.flag_details.empty());
    }
    EXPECT_TRUE(had_texts);
  }
}

TEST(Analyzer, InvalidWeightsFailBeforeAnyStage) {
  Trace trace = fixture_trace();
  const Trace before = trace;
  AnalysisOptions options;
  options.weights.cce = -0.5;
  SteppingClock clock(std::chrono::milliseconds(1));
  int calls = 0;
  // Counts its calls, so a total of zero shows that no stage reached the similarity function
  // before the weights were refused.
  const SimilarityFn counting = [&](std::string_view, std::string_view) {
    ++calls;
    return 0.0;
  };
  auto report = analyze_trace(trace, counting, options, clock);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().chained(), "weight 'cce' must be a finite value >= 0, got -0.5");
  EXPECT_EQ(trace, before);
  EXPECT_EQ(calls, 0);
  // The start is taken before validation.
  EXPECT_EQ(clock.monotonic_reads(), 1);
}

TEST(Analyzer, TotalsSavingsAndMvtg) {
  // A stated total of 0 means that none was given, and the step tokens are summed instead; any
  // other value wins over the sum. In the saturating case 4294967295 + 7 would wrap to 6 in 32
  // bits, so the total is held at the maximum.
  struct Case {
    const char* name;
    std::vector<TraceStep> steps;
    std::uint32_t stated;
    std::uint32_t total;
  };
  const Case cases[] = {
      {"sum of steps",
       {plain_step(1, 100, "alpha beta"), plain_step(2, 50, "gamma delta")},
       0,
       150},
      {"stated total wins",
       {plain_step(1, 100, "alpha beta"), plain_step(2, 50, "gamma delta")},
       400,
       400},
      {"empty, no total", {}, 0, 0},
      {"empty, stated 500", {}, 500, 500},
      {"step sum saturates",
       {plain_step(1, 4294967295u, "alpha beta"), plain_step(2, 7, "gamma delta")},
       0,
       4294967295u},
  };
  for (const Case& c : cases) {
    Trace trace;
    trace.trace_id = c.name;
    trace.steps = c.steps;
    trace.total_tokens = c.stated;
    auto report = analyze_trace(trace, kSimilarity, AnalysisOptions{});
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->total_tokens, c.total) << c.name;
    EXPECT_EQ(report->total_steps, c.steps.size()) << c.name;
    EXPECT_EQ(report->diff.size(), c.steps.size()) << c.name;
    // Summed in 64 bits because the kept tokens of several lines together can pass the 32-bit
    // range. When they reach or exceed the total, the saving is 0 rather than an unsigned
    // wrap-around.
    std::uint64_t kept = 0;
    for (const DiffLine& line : report->diff) kept += kept_tokens(line);
    EXPECT_EQ(report->savings.tokens_saved, kept >= c.total ? 0 : c.total - kept) << c.name;
    // The share of the total that was saved, at most 1. A total of 0 is handled apart to avoid
    // dividing by zero.
    const double mvtg =
        c.total == 0 ? 0.0
                     : std::min(1.0, static_cast<double>(report->savings.tokens_saved) / c.total);
    EXPECT_EQ(report->mvtg, mvtg) << c.name;
    EXPECT_TRUE(report->per_agent.empty()) << c.name;
    EXPECT_TRUE(report->anomalies.empty()) << c.name;
    EXPECT_FALSE(report->iar) << c.name;
    EXPECT_FALSE(report->manifest) << c.name;
    EXPECT_TRUE(report->agf) << c.name;
    EXPECT_EQ(report->schema_version, "kestrelfin-report/v1") << c.name;
  }
  // With no steps the whole stated total counts as saved.
  Trace empty;
  empty.total_tokens = 500;
  auto report = analyze_trace(empty, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->savings.tokens_saved, 500u);
  EXPECT_EQ(report->mvtg, 1.0);
  // The stated 400 feeds the savings while the steps hold 150.
  Trace stated;
  stated.steps = {plain_step(1, 100, "alpha beta"), plain_step(2, 50, "gamma delta")};
  stated.total_tokens = 400;
  report = analyze_trace(stated, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(report);
  // The steps can keep at most their 150 tokens, so at least 400 - 150 = 250 are saved; the diff
  // may save more by cutting steps.
  EXPECT_GE(report->savings.tokens_saved, 250u);
}

TEST(Analyzer, PerAgentRowsOnlyForTwoOrMoreAgents) {
  Trace trace;
  trace.trace_id = "t-1";
  for (std::uint32_t i = 1; i <= 4; ++i) {
    trace.steps.push_back(plain_step(i, 10, "step number " + std::to_string(i)));
    trace.steps.back().agent_id = "solo";
  }
  trace.steps.push_back(plain_step(5, 10, "no agent here"));
  // Analysed as a copy, so the original enters the second analysis without flags from the first.
  Trace one = trace;
  auto report = analyze_trace(one, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->per_agent.empty());

  // Leaves "solo" with three steps and "other" with one. Both still get a row, in order of first
  // appearance, since the number of agents decides this and not their step counts.
  trace.steps[2].agent_id = "other";
  auto two = analyze_trace(trace, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->per_agent.size(), 2u);
  EXPECT_EQ(two->per_agent[0].agent_id, "solo");
  EXPECT_EQ(two->per_agent[1].agent_id, "other");
}

// TUR runs after the SRR, LDI and TCA flags are on the steps but before
// CCE's CONTEXT_BLOAT: a step that CCE marks in the same analysis keeps its
// full weight for TUR.
TEST(Analyzer, TurSeesOnlyTheEarlierFlags) {
  // All three steps carry this same input context while their contents differ, which leads CCE to
  // mark a step as bloated.
  const std::string context =
      "the customer account holds three open orders and one pending refund for the damaged lamp";
  Trace trace;
  trace.trace_id = "bloat";
  trace.steps = {plain_step(1, 100, "first we read the account summary carefully"),
                 plain_step(2, 100, "then we compare every order against the refund policy"),
                 plain_step(3, 100, "finally we write down which refund applies here")};
  for (TraceStep& s : trace.steps) s.input_context = context;

  // Replays the early stages by hand on a copy. Each stage's flags are written before the next
  // metric is computed, so the order of these calls matters.
  Trace staged = trace;
  annotate_srr_flags(staged.steps, compute_srr(staged, kSimilarity));
  annotate_ldi_flags(staged.steps, compute_ldi(staged));
  annotate_tca_flags(staged.steps, compute_tca(staged));
  const TurResult expected = compute_tur(staged);

  auto report = analyze_trace(trace, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->score.tur, expected);
  // CCE did mark a step, and TUR over the final flags would differ.
  bool bloat = false;
  for (const TraceStep& s : trace.steps) bloat = bloat || has_flag(s, StepFlag::ContextBloat);
  ASSERT_TRUE(bloat) << test::pretty(trace);
  // Guards the comparison above: if the final flags gave the same TUR, the test could not tell
  // which flags the analysis had used.
  EXPECT_NE(compute_tur(trace), expected) << test::pretty(trace);
}

TEST(Analyzer, SecondAnalysisAppendsFlagsAgainButNotReformulation) {
  Trace trace = fixture_trace();
  ASSERT_TRUE(analyze_trace(trace, kSimilarity, AnalysisOptions{}));
  // Snapshot after the first analysis, used below to show that the second one only adds flags
  // behind the existing ones.
  const Trace once = trace;
  ASSERT_TRUE(analyze_trace(trace, kSimilarity, AnalysisOptions{}));
  std::size_t reformulations = 0;
  for (std::size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& a = once.steps[i];
    const TraceStep& b = trace.steps[i];
    // Each flag has its detail at the same index, and repeated analyses must keep the two lists
    // equally long.
    EXPECT_EQ(b.flags.size(), b.flag_details.size()) << i;
    for (const TraceStep* s : {&a, &b}) {
      std::size_t n = 0;
      for (StepFlag f : s->flags) n += f == StepFlag::Reformulation;
      EXPECT_LE(n, 1u) << i;
      if (s == &b) reformulations += n;
    }
    // The first analysis's flags stay in front.
    ASSERT_GE(b.flags.size(), a.flags.size()) << i;
    EXPECT_TRUE(std::equal(a.flags.begin(), a.flags.end(), b.flags.begin())) << i;
  }
  // Counts only the twice-analysed trace: the fixture yields one reformulation, and the second
  // analysis must not add another.
  EXPECT_EQ(reformulations, 1u);
}

TEST(Analyzer, WithBackendOwnsAndReleasesTheBackend) {
  // The only strong reference is moved into the backend, so the weak pointer expires exactly when
  // the last copy of the backend is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  struct Backend {
    std::shared_ptr<int> token;
    double operator()(std::string_view a, std::string_view b) const { return word_jaccard(a, b); }
  };
  Trace trace = fixture_trace();
  // Copied before the first analysis writes its flags, so both calls start from the same trace.
  Trace copy = trace;
  auto with_backend =
      analyze_trace_with_backend(trace, SimilarityFn(Backend{std::move(alive)}), AnalysisOptions{});
  ASSERT_TRUE(with_backend);
  EXPECT_TRUE(watch.expired());
  auto direct = analyze_trace(copy, kSimilarity, AnalysisOptions{});
  ASSERT_TRUE(direct);
  // No clock is passed in here, so the measured durations may differ and are zeroed before the
  // reports are compared.
  with_backend->analysis_duration_ms = direct->analysis_duration_ms = 0;
  EXPECT_EQ(*with_backend, *direct);

  // Released on failure too.
  auto again = std::make_shared<int>(0);
  watch = again;
  AnalysisOptions bad;
  // A bare Weights{} is refused, while the weights inside a default AnalysisOptions are accepted
  // by the calls above.
  bad.weights = Weights{};
  EXPECT_FALSE(analyze_trace_with_backend(copy, SimilarityFn(Backend{std::move(again)}), bad));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kf
