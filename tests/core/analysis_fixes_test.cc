/*
 * Checks how a trace and its scores are turned into fixes, down to the exact patch text, risk and
 * token saving. Tests start from clean_score, under which no rule fires, then spoil the fields a
 * rule reads and call generate_fixes with a small trace and a TpeResult. The rules append their
 * fixes in a fixed order, so results can be picked by index. The closing tests cover
 * system_prompt_text, which takes the instruction out of a patch, and format_term_counts, which
 * words the filler counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/fixes.h"
#include "core/json/json_value.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

using test::trace_of;

// A score in which nothing calls for a fix.
TasScore clean_score() {
  // These five flags hold back the rules that react to a failed score. The other rules react to
  // lists, such as misfires, bloated steps and loops, or to the trace's own flags, and the lists
  // are left empty here.
  TasScore s;
  s.rda.pass = true;
  s.vdi.pass = true;
  s.shl.pass = true;
  s.ccr.pass = true;
  s.gar.pass = true;
  return s;
}

// The type defaults to Reasoning because the goal-anchor saving divides by the number of reasoning
// steps; tests pass ToolCall to keep a step out of that count.
TraceStep step(std::uint32_t id, std::uint32_t tokens, StepType type = StepType::Reasoning) {
  TraceStep s;
  s.id = id;
  s.step_type = type;
  s.content = "content";
  s.tokens = tokens;
  return s;
}

std::vector<FixType> types_of(const std::vector<Fix>& fixes) {
  std::vector<FixType> out;
  for (const Fix& f : fixes) out.push_back(f.fix_type);
  return out;
}

TEST(FixGeneration, CleanScoreGivesNoFixes) {
  EXPECT_TRUE(generate_fixes(Trace{}, clean_score(), TpeResult{}).empty());
  EXPECT_TRUE(
      generate_fixes(trace_of({step(1, 10), step(2, 20)}), clean_score(), TpeResult{}).empty());
}

// The error text picks one of three templates. An absent and an empty error share the first;
// "missing" or "required" in any letter case selects the schema advice; anything else gets the
// pre-call check.
TEST(FixGeneration, ToolSchemaTemplates) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::string patch;
  };
  const Case cases[] = {
      {"absent error", std::nullopt,
       "Tool \"pay\" failed at step 2 with no recorded error. Log tool errors into the trace "
       "(tool_error) so failures are diagnosable, and add a retry-once-with-validation policy "
       "for \"pay\"."},
      {"empty error", std::string(),
       "Tool \"pay\" failed at step 2 with no recorded error. Log tool errors into the trace "
       "(tool_error) so failures are diagnosable, and add a retry-once-with-validation policy "
       "for \"pay\"."},
      {"missing, any case", std::string("MiSSing field 'amount'"),
       "Tool \"pay\" failed at step 2 with: \"MiSSing field 'amount'\". Mark the missing "
       "parameter(s) as required in the tool schema so the model cannot omit them."},
      {"required, upper case", std::string("AMOUNT IS REQUIRED"),
       "Tool \"pay\" failed at step 2 with: \"AMOUNT IS REQUIRED\". Mark the missing "
       "parameter(s) as required in the tool schema so the model cannot omit them."},
      {"other error", std::string("fee mismatch"),
       "Tool \"pay\" failed at step 2 with: \"fee mismatch\". Add a pre-call check for this "
       "condition to the system prompt (e.g.recompute derived values such as totals/fees and "
       "validate identifiers against prior observations before calling \"pay\")."},
  };
  for (const Case& c : cases) {
    TasScore s = clean_score();
    // The misfire names step 2, so the saving is that step's 70 tokens and the 5 of step 1 play no
    // part.
    s.tca.misfires = {ToolMisfire{2, std::nullopt, "pay", c.error, 0}};
    const std::vector<Fix> fixes =
        generate_fixes(trace_of({step(1, 5), step(2, 70, StepType::ToolCall)}), s, TpeResult{});
    ASSERT_EQ(fixes.size(), 1u) << c.name;
    EXPECT_EQ(fixes[0].patch, c.patch) << c.name;
    EXPECT_EQ(fixes[0].fix_type, FixType::ToolSchema) << c.name;
    EXPECT_EQ(fixes[0].target, "pay") << c.name;
    EXPECT_EQ(fixes[0].risk, FixRisk::NeedsReview) << c.name;
    EXPECT_EQ(fixes[0].estimated_token_savings, 70u) << c.name;
    // These patches have no "Add to system prompt" marker, so the whole patch comes back
    // unchanged.
    EXPECT_EQ(system_prompt_text(fixes[0]), c.patch) << c.name;
  }
  // A failed step that is not in the trace saves nothing.
  TasScore s = clean_score();
  // The fix is still made, with a saving of 0; indexing the result with [0] depends on that. The
  // step-budget rule differs and makes no fix when it would save nothing.
  s.tca.misfires = {ToolMisfire{9, std::nullopt, "pay", std::nullopt, 0}};
  EXPECT_EQ(generate_fixes(trace_of({step(1, 5)}), s, TpeResult{})[0].estimated_token_savings, 0u);
}

TEST(FixGeneration, ContextCompressionAndTerminationGuards) {
  TasScore s = clean_score();
  // 57% of 300 = 171, 33.3% of 100 = 33.3 -> 33; step 99 is missing.
  s.cce.bloated_steps = {{1, 57.0, 0}, {2, 33.3, 0}, {99, 50.0, 0}};
  // All bloated steps share one compression fix, while each loop gets a guard of its own. The loop
  // without step ids makes none, so four loops give three guards and four fixes in all.
  s.ldi.loops = {
      DetectedLoop{{1, 2}, 2, LoopType::StateHash},
      DetectedLoop{{}, 0, LoopType::ToolRepeat},
      DetectedLoop{{2}, 1, LoopType::ToolRepeat},
      DetectedLoop{{2, 3, 4}, 3, LoopType::CycleDetect},
  };
  const Trace t = trace_of({step(1, 300), step(2, 100), step(3, 100), step(4, 100)});
  const std::vector<Fix> fixes = generate_fixes(t, s, TpeResult{});
  ASSERT_EQ(fixes.size(), 4u);

  EXPECT_EQ(fixes[0].fix_type, FixType::ContextCompression);
  EXPECT_EQ(fixes[0].target, "system_prompt");
  EXPECT_EQ(fixes[0].risk, FixRisk::Safe);
  // 171 + 33 from the two steps found; the entry for step 99 is skipped without affecting the
  // others.
  EXPECT_EQ(fixes[0].estimated_token_savings, 204u);
  EXPECT_EQ(fixes[0].patch,
            "Before each tool call, summarise the conversation to the last three relevant facts. "
            "Do not re-include information that has already been established earlier in this "
            "session.");

  // Two ids of 300 + 100: 400 - 200; one id: 100 - 50; three ids: 300 - 100.
  const std::uint32_t savings[] = {200, 50, 200};
  const char* ids[] = {"1, 2", "2", "2, 3, 4"};
  for (int i = 0; i < 3; ++i) {
    // Index 0 is the compression fix, so the guards start at 1, in the order of the loops.
    const Fix& f = fixes[1 + i];
    EXPECT_EQ(f.fix_type, FixType::TerminationGuard) << i;
    // Being Dangerous, a guard is selected for apply only when both all and force are given.
    EXPECT_EQ(f.risk, FixRisk::Dangerous) << i;
    EXPECT_EQ(f.estimated_token_savings, savings[i]) << i;
    EXPECT_EQ(f.patch, std::string("Add termination condition for steps [") + ids[i] +
                           "]: once the action at these steps succeeds, do not repeat it. "
                           "Proceed directly to the next distinct task step.")
        << i;
  }
}

// "The steps in list L": every step bearing a listed id counts, once, while
// "the step with id X" is the first one only.
TEST(FixGeneration, RepeatedStepIds) {
  TasScore s = clean_score();
  s.ldi.loops = {DetectedLoop{{5, 5}, 2, LoopType::ToolRepeat}};
  s.tca.misfires = {ToolMisfire{5, std::nullopt, "x", std::nullopt, 0}};
  // Two steps share id 5, with the 1000 tokens of step 6 between them, so a saving that picked up
  // the wrong step would stand out.
  const std::vector<Fix> fixes =
      generate_fixes(trace_of({step(5, 30), step(6, 1000), step(5, 70)}), s, TpeResult{});
  ASSERT_EQ(types_of(fixes),
            (std::vector<FixType>{FixType::ToolSchema, FixType::TerminationGuard}));
  EXPECT_EQ(fixes[0].estimated_token_savings, 30u);
  // S = 30 + 70 over n = 2 entries: 100 - 50.
  EXPECT_EQ(fixes[1].estimated_token_savings, 50u);
  // The ids are printed as the loop lists them: the repeat is not removed from the text, although
  // each step's tokens are added once.
  EXPECT_NE(fixes[1].patch.find("steps [5, 5]"), std::string::npos);
}

// Expected steps count as a whole number in the decision: 4.9 is taken as 4, so 5 steps are one
// too many and 4 are not. The text rounds instead and prints ~5. The budget is a separate figure,
// 6 for the same 4.9.
TEST(FixGeneration, PromptInsertStepBudget) {
  struct Case {
    const char* name;
    double expected;
    std::uint64_t actual;
    bool made;
    std::string numbers;  // "expected ~E steps, used A steps" and the budget
    std::string budget;
  };
  const Case cases[] = {
      {"1.5 vs 2 prints 2 twice", 1.5, 2, true, "expected ~2 steps, used 2 steps", "2"},
      {"4.9 vs 5 is considered", 4.9, 5, true, "expected ~5 steps, used 5 steps", "6"},
      {"4.9 vs 4 is not", 4.9, 4, false, "", ""},
      {"NaN expected counts as 0", std::nan(""), 1, true, "expected ~NaN steps, used 1 steps",
       "NaN"},
  };
  for (const Case& c : cases) {
    TasScore s = clean_score();
    // The failed flag alone is not enough. In the row with 4 steps against 4.9 it is set as well,
    // yet nothing is saved and no fix is made.
    s.rda.pass = false;
    s.rda.classified_complexity = Complexity::Moderate;
    s.rda.expected_steps = c.expected;
    s.rda.actual_steps = c.actual;
    const std::vector<Fix> fixes =
        generate_fixes(trace_of({step(1, 90), step(2, 31)}), s, TpeResult{});
    ASSERT_EQ(fixes.size(), c.made ? 1u : 0u) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(fixes[0].fix_type, FixType::PromptInsert);
    EXPECT_EQ(fixes[0].patch, "Task complexity classified as moderate (" + c.numbers +
                                  "). Add to system prompt: \"Complete this task in " + c.budget +
                                  " steps or fewer. Do not re-verify results that have already "
                                  "been confirmed.\"")
        << c.name;
    // The remark about complexity stands before the marker, so the extracted instruction holds the
    // budget sentence but neither the classification nor the step numbers.
    EXPECT_EQ(system_prompt_text(fixes[0]),
              "Complete this task in " + c.budget +
                  " steps or fewer. Do not re-verify results that have already been confirmed.")
        << c.name;
  }

  // Saving: (actual - E) x floor(121 / 2) = 1 x 60 for 1.5 vs 2; with an
  // OVER_DEPTH step the sum of floor(3/4 of its tokens) instead.
  TasScore s = clean_score();
  s.rda.pass = false;
  s.rda.expected_steps = 1.5;
  s.rda.actual_steps = 2;
  Trace t = trace_of({step(1, 90), step(2, 31)});
  // 1.5 counts as 1 here, leaving one step too many. The average is 121 / 2 rounded down to 60, so
  // the saving is 60 and not half of that.
  EXPECT_EQ(generate_fixes(t, s, TpeResult{})[0].estimated_token_savings, 60u);
  // A flagged step changes the basis of the saving: three quarters of its 90 tokens is 67.5,
  // rounded down to 67. Step 2 has no flag and adds nothing.
  t.steps[0].flags = {StepFlag::OverDepth};
  t.steps[0].flag_details = {"deep"};
  EXPECT_EQ(generate_fixes(t, s, TpeResult{})[0].estimated_token_savings, 67u);
  // No steps: no prompt fix, whatever the score says.
  EXPECT_TRUE(generate_fixes(Trace{}, s, TpeResult{}).empty());
  // A saving of 0 makes no fix.
  EXPECT_TRUE(generate_fixes(trace_of({step(1, 0), step(2, 0)}), s, TpeResult{}).empty());
}

// Fails three checks at once, so that avs alone decides whether the three wording rules may fire.
// Steps 2 and 3 are the listed low-density steps, and tests choose their traces around those ids.
TasScore verbose_score(double avs) {
  TasScore s = clean_score();
  s.avs = avs;
  s.vdi.pass = false;
  s.vdi.score = 0.25;
  s.vdi.low_density_steps = {2, 3};
  s.shl.pass = false;
  s.shl.score = 0.125;
  s.ccr.pass = false;
  s.ccr.total_cuttable_tokens = 42;
  return s;
}

TEST(FixGeneration, VerbosityRulesNeedAvsAboveTheBound) {
  const Trace t = trace_of({step(1, 100), step(2, 100), step(3, 10)});
  // The bound is exclusive: at exactly 0.4 nothing is made even though all three checks fail, and
  // 0.41 lets all three rules through.
  EXPECT_TRUE(generate_fixes(t, verbose_score(0.4), TpeResult{}).empty());

  const std::vector<Fix> fixes = generate_fixes(t, verbose_score(0.41), TpeResult{});
  ASSERT_EQ(types_of(fixes),
            (std::vector<FixType>{FixType::VerbosityReduction, FixType::HedgeReduction,
                                  FixType::CavemanPromptInsert}));
  // 100 x 0.75 = 75 and 10 x 0.75 = 7.5 -> 8.
  EXPECT_EQ(fixes[0].estimated_token_savings, 83u);
  // No offenders are recorded in this score, so the patch falls back to the general wording about
  // filler adverbs and vague qualifiers.
  EXPECT_EQ(fixes[0].patch,
            "Add to system prompt: \"Every reasoning step must consist of substantive content "
            "only. In particular, eliminate filler adverbs and vague qualifiers. Steps [2, 3] had "
            "VDI below target.\"");
  // round(210 x 0.125) = 26 (26.25), / 5 = 5.
  EXPECT_EQ(fixes[1].estimated_token_savings, 5u);
  EXPECT_EQ(fixes[1].patch,
            "Add to system prompt: \"Do not begin responses with preamble phrases (let me, I'd "
            "be happy to, certainly, absolutely, of course). Do not use more than one hedging "
            "phrase per sentence (might, could, perhaps, possibly). State conclusions directly.\" "
            "(12% of sentences were flagged as sycophantic or over-hedged.)");
  EXPECT_EQ(system_prompt_text(fixes[1]),
            "Do not begin responses with preamble phrases (let me, I'd be happy to, certainly, "
            "absolutely, of course). Do not use more than one hedging phrase per sentence "
            "(might, could, perhaps, possibly). State conclusions directly.");
  // Taken from total_cuttable_tokens and repeated in the patch text; the trace's 210 tokens are
  // enough that no cap applies.
  EXPECT_EQ(fixes[2].estimated_token_savings, 42u);
  EXPECT_EQ(fixes[2].patch,
            "Add to system prompt: \"Be maximally concise. Output only the information necessary "
            "for the next step. Skip re-stating context, avoid throat-clearing sentences, and "
            "omit preamble sentences entirely. ~42 tokens of your current output are estimated "
            "to be compressible without information loss.\"");
  for (const Fix& f : fixes) {
    EXPECT_EQ(f.target, "system_prompt");
    EXPECT_EQ(f.risk, FixRisk::Safe);
  }
}

TEST(FixGeneration, VerbosityOffendersAndEmptyTraces) {
  TasScore s = verbose_score(0.9);
  // Four offenders are given and the patch names the first three with their counts, so "basically"
  // must not appear.
  s.vdi.top_offenders = {{"really", 7}, {"very", 5}, {"just", 3}, {"basically", 1}};
  // Step 3 is absent from this trace but still listed in the patch: the text takes its ids from
  // the score, while the saving needs the steps themselves.
  const Trace t = trace_of({step(2, 100)});
  const std::vector<Fix> fixes = generate_fixes(t, s, TpeResult{});
  ASSERT_FALSE(fixes.empty());
  EXPECT_EQ(fixes[0].patch,
            "Add to system prompt: \"Every reasoning step must consist of substantive content "
            "only. In particular, eliminate the highest-frequency filler patterns observed in "
            "this trace: \"really\" (7x), \"very\" (5x), \"just\" (3x). Steps [2, 3] had VDI "
            "below target.\"");

  // Without steps: no verbosity fix (saving 0), the hedge fix with saving 0,
  // the concision fix from the score alone.
  EXPECT_EQ(types_of(generate_fixes(Trace{}, s, TpeResult{})),
            (std::vector<FixType>{FixType::HedgeReduction, FixType::CavemanPromptInsert}));
  // With nothing to cut the concision rule makes no fix, whereas the hedge rule still makes one on
  // an empty trace.
  s.ccr.total_cuttable_tokens = 0;
  EXPECT_EQ(types_of(generate_fixes(Trace{}, s, TpeResult{})),
            (std::vector<FixType>{FixType::HedgeReduction}));
}

// This rule reads the flags on the steps and not the score, so it fires even with clean_score.
TEST(FixGeneration, ReformulationGuard) {
  Trace t = trace_of({step(1, 100), step(2, 50), step(3, 301)});
  for (std::size_t i : {0u, 2u}) {
    t.steps[i].flags = {StepFlag::Reformulation};
    t.steps[i].flag_details = {"reformulates"};
  }
  EXPECT_EQ(reformulation_step_ids(t.steps), (std::vector<std::uint32_t>{1, 3}));
  const std::vector<Fix> fixes = generate_fixes(t, clean_score(), TpeResult{});
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].fix_type, FixType::ReformulationGuard);
  // A third of each flagged step, rounded down: 100 / 3 = 33 and 301 / 3 = 100. The 50 tokens of
  // step 2 are left out because it has no flag.
  EXPECT_EQ(fixes[0].estimated_token_savings, 33u + 100u);
  EXPECT_EQ(fixes[0].patch,
            "Add to system prompt: \"Do not re-state, paraphrase, or summarise the user's request "
            "at the start of your reasoning. Proceed directly to your analysis or first "
            "action.\" (Steps [1, 3] were detected as reformulating their input context.)");
  // The note about steps 1 and 3 follows the closing quote and is dropped, so ids of one
  // particular trace do not end up in the system prompt.
  EXPECT_EQ(system_prompt_text(fixes[0]),
            "Do not re-state, paraphrase, or summarise the user's request at the start of your "
            "reasoning. Proceed directly to your analysis or first action.");
}

TEST(FixGeneration, GoalAnchorDriftPhrases) {
  struct Case {
    const char* name;
    GoalOrigin origin;
    double focus;
    double directedness;
    std::string drift;
  };
  const Case cases[] = {
      {"not applicable", GoalOrigin::NotApplicable, 0.1, -1.0,
       "goal advancement is below target (0.12)"},
      {"focused at 0.75", GoalOrigin::TaskGoal, 0.75, 0.0,
       "trajectory path entropy 0.46 / focus 0.75 (focused)"},
      {"wandering", GoalOrigin::FinalStep, 0.6, 0.0,
       "trajectory path entropy 0.46 / focus 0.60 (wandering)"},
      {"scattered at -0.1", GoalOrigin::TaskGoal, 0.2, -0.1,
       "trajectory path entropy 0.46 / focus 0.20 (scattered)"},
      {"regressing at -0.11", GoalOrigin::TaskGoal, 0.2, -0.11,
       "trajectory path entropy 0.46 / focus 0.20 (regressing)"},
  };
  for (const Case& c : cases) {
    TasScore s = clean_score();
    // A failed check is enough to trigger the rule; high_drift is not set here. The trace has no
    // task in its metadata, so the patch speaks of the objective "established at the start of the
    // trace" and quotes no goal.
    s.gar.pass = false;
    s.gar.score = 0.123;
    TpeResult tpe;
    tpe.goal_origin = c.origin;
    tpe.focus_score = c.focus;
    tpe.directedness = c.directedness;
    // Figures are printed with two decimals, so 0.456 reads 0.46 and the score 0.123 reads 0.12.
    tpe.path_entropy = 0.456;
    const std::vector<Fix> fixes = generate_fixes(trace_of({step(1, 10)}), s, tpe);
    ASSERT_EQ(fixes.size(), 1u) << c.name;
    EXPECT_EQ(fixes[0].patch,
              "Add to system prompt: \"Keep the task objective established at the start of the "
              "trace as your working objective. Before acting, check that the action moves "
              "measurably closer to it; if it does not, skip it and take the next concrete action "
              "instead. Do not restate the objective or summarise progress unless explicitly "
              "asked.\" (Detected drift: " +
                  c.drift + ".)")
        << c.name;
  }
}

TEST(FixGeneration, GoalAnchorSavingAndGoalPhrase) {
  Trace t = trace_of({step(1, 100), step(2, 41), step(3, 60, StepType::ToolCall)});
  // A 300-character goal with a two-byte character as its 119th and a blank
  // as its 120th character: cut by characters, then trimmed.
  const std::string goal = std::string(118, 'g') + "\u00e9 " + std::string(180, 'x');
  t.metadata["task"] = JsonValue(goal);

  TpeResult tpe;
  // The second way into the rule: gar passes in this score, so the drift flag alone causes the
  // fix.
  tpe.high_drift = true;
  tpe.goal_origin = GoalOrigin::TaskGoal;
  tpe.focus_score = 0.3;
  tpe.path_entropy = 0.9;
  tpe.regresses = 2;
  TasScore s = clean_score();

  // No low-advancement steps: 2 regresses x floor(201 / 2 reasoning) = 200;
  // x 0.25 = 50.
  std::vector<Fix> fixes = generate_fixes(t, s, tpe);
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].fix_type, FixType::GoalAnchor);
  EXPECT_EQ(fixes[0].estimated_token_savings, 50u);
  const std::string expected_goal = std::string(118, 'g') + "\u00e9";
  // The goal stands in quotes inside the quoted instruction. It survives because extraction runs
  // to the last quote of the patch and does not stop at the first one after the marker.
  EXPECT_EQ(system_prompt_text(fixes[0]),
            "Keep the stated task objective (\"" + expected_goal +
                "\") as your working objective. Before acting, check that the action moves "
                "measurably closer to it; if it does not, skip it and take the next concrete "
                "action instead. Do not restate the objective or summarise progress unless "
                "explicitly asked.");

  // Low-advancement steps win: (41 + 60) x 0.25 = 25.25 -> 25; repeated
  // ids count once.
  s.gar.low_advancement_steps = {2, 3, 2};
  EXPECT_EQ(generate_fixes(t, s, tpe)[0].estimated_token_savings, 25u);
  // Neither: saving 0, the fix is still made.
  s.gar.low_advancement_steps = {};
  tpe.regresses = 0;
  EXPECT_EQ(generate_fixes(t, s, tpe)[0].estimated_token_savings, 0u);
  // The regress product saturates, and the saving stops at the steps'
  // tokens.
  tpe.regresses = 4000000000ULL;
  // 4000000000 x 100 is far beyond 32 bits, and even a quarter of it dwarfs the trace. The saving
  // ends at 100 + 41 + 60 = 201, all the tokens there are.
  EXPECT_EQ(generate_fixes(t, s, tpe)[0].estimated_token_savings, 201u);
}

// Each fix records its saving step by step: the shares sum to the estimate,
// follow the steps the rule names (spread by tokens where it names none) and
// none exceeds its step.
TEST(FixGeneration, StepSharesOfEachRule) {
  using Shares = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The steps hold 501 tokens in all. Step 4 with its single token is there to show how rounding
  // treats a very small step.
  Trace t = trace_of({step(1, 300), step(2, 100, StepType::ToolCall), step(3, 100), step(4, 1)});
  t.steps[0].flags = {StepFlag::Reformulation};
  t.steps[0].flag_details = {"r"};
  TasScore s = verbose_score(0.9);
  s.tca.misfires = {ToolMisfire{2, std::nullopt, "a", std::nullopt, 0}};
  // Step 1 is listed twice on purpose: 57% and 80% of 300 would together save 411 tokens of a step
  // that has 300.
  s.cce.bloated_steps = {{1, 57.0, 0}, {2, 33.3, 0}, {1, 80.0, 0}};
  s.ldi.loops = {DetectedLoop{{1, 2}, 2, LoopType::StateHash}};
  s.rda.pass = false;
  s.rda.expected_steps = 1.0;
  s.rda.actual_steps = 4;
  s.ccr.step_results = {
      CcrStepResult{.step_id = 3, .original_tokens = 500, .compressed_tokens = 10}};
  s.ccr.total_cuttable_tokens = 490;
  s.gar.pass = false;
  // Given out of order so that the expected shares, step 1 before step 3, prove that the result
  // follows the trace and not this list.
  s.gar.low_advancement_steps = {3, 1};
  const std::vector<Fix> fixes = generate_fixes(t, s, TpeResult{});
  // For the step budget, 375 x 300 / 501 = 224.55, 74.85 for steps 2 and 3, and 0.75 for step 4.
  // Rounding down gives 224 + 74 + 74 + 0 = 372, and the three tokens left go to steps 2, 3 and 4,
  // whose remainders are the largest.
  const struct {
    FixType type;
    // A step with a share of 0 has no entry. The hedge saving of 12 spreads as 7.19, 2.40, 2.40
    // and 0.02; rounding down leaves one token, and of the equal remainders the earlier step 2
    // takes it, so step 4 is missing from that list.
    Shares shares;
  } expected[] = {
      {FixType::ToolSchema, {{2, 100}}},
      // 171 + 240 of step 1 stop at its 300 tokens; 33.3 of step 2.
      {FixType::ContextCompression, {{1, 300}, {2, 33}}},
      // 400 - 200 spread 3:1.
      {FixType::TerminationGuard, {{1, 150}, {2, 50}}},
      // (4 - 1) x floor(501 / 4) = 375 spread by tokens over every step, the
      // largest remainders taking what rounding down leaves.
      {FixType::PromptInsert, {{1, 224}, {2, 75}, {3, 75}, {4, 1}}},
      {FixType::VerbosityReduction, {{2, 75}, {3, 75}}},
      // round(501 x 0.125) / 5 = 12.
      {FixType::HedgeReduction, {{1, 7}, {2, 3}, {3, 2}}},
      // 490 cuttable words, all of step 3: no more than its 100 tokens.
      {FixType::CavemanPromptInsert, {{3, 100}}},
      {FixType::ReformulationGuard, {{1, 100}}},
      // (300 + 100) x 0.25 over steps 1 and 3, in trace order.
      {FixType::GoalAnchor, {{1, 75}, {3, 25}}},
  };
  // Stops the test on a different count, since the loop reads both lists by the same index and the
  // table is written in rule order.
  ASSERT_EQ(fixes.size(), std::size(expected));
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    EXPECT_EQ(fixes[i].fix_type, expected[i].type) << i;
    EXPECT_EQ(fixes[i].step_savings, expected[i].shares) << display(fixes[i].fix_type);
    // Summed in 64 bits so that the check itself cannot wrap and hide a mismatch with the
    // estimate.
    std::uint64_t sum = 0;
    for (const auto& [id, tokens] : fixes[i].step_savings) sum += tokens;
    EXPECT_EQ(fixes[i].estimated_token_savings, sum) << display(fixes[i].fix_type);
  }
}

// Makes every rule fire at once to pin their order, on which the tests that pick fixes by index
// rely.
TEST(FixGeneration, RulesAppendInOrder) {
  Trace t = trace_of({step(1, 100), step(2, 100, StepType::ToolCall)});
  t.steps[0].flags = {StepFlag::Reformulation};
  t.steps[0].flag_details = {"r"};
  TasScore s = verbose_score(0.9);
  // Two failed calls in one step give two separate ToolSchema fixes, one for each tool. Both claim
  // the tokens of step 2, which is the kind of overlap sum_fix_savings counts once.
  s.tca.misfires = {ToolMisfire{2, std::nullopt, "a", std::nullopt, 0},
                    ToolMisfire{2, std::nullopt, "b", std::nullopt, 0}};
  s.cce.bloated_steps = {{1, 50.0, 50}};
  s.ldi.loops = {DetectedLoop{{1, 2}, 2, LoopType::StateHash}};
  s.rda.pass = false;
  s.rda.expected_steps = 1.0;
  s.rda.actual_steps = 2;
  // No low-advancement steps and no regresses are given, so the goal anchor saves 0 but is still
  // expected as the last fix.
  s.gar.pass = false;
  EXPECT_EQ(types_of(generate_fixes(t, s, TpeResult{})),
            (std::vector<FixType>{FixType::ToolSchema, FixType::ToolSchema,
                                  FixType::ContextCompression, FixType::TerminationGuard,
                                  FixType::PromptInsert, FixType::VerbosityReduction,
                                  FixType::HedgeReduction, FixType::CavemanPromptInsert,
                                  FixType::ReformulationGuard, FixType::GoalAnchor}));
}

// The instruction runs from the quote that ends the first marker to the last quote of the patch,
// then is trimmed. If the marker or the closing quote is absent, or only blanks lie between them,
// the whole patch is returned, so a caller does not get an empty text from these patches.
TEST(SystemPromptText, MarkerAndQuotes) {
  struct Case {
    const char* name;
    std::string patch;
    std::string expected;
  };
  // In the "last quote wins" row the quotes in the remark extend the match, so part of the remark
  // comes along. A patch whose trailing note contains quotes is therefore cut in the wrong place,
  // which is why the generated notes above carry none.
  const Case cases[] = {
      {"no marker", "Tool \"x\" failed.", "Tool \"x\" failed."},
      {"no closing quote", "Add to system prompt: \"dangling", "Add to system prompt: \"dangling"},
      {"blank inside", "Add to system prompt: \"   \" (note)",
       "Add to system prompt: \"   \" (note)"},
      {"last quote wins", "Pre. Add to system prompt: \" Say \"hi\" now. \" (remark \"q\")",
       "Say \"hi\" now. \" (remark \"q"},
      {"first marker", "Add to system prompt: \"A\" Add to system prompt: \"B\"",
       "A\" Add to system prompt: \"B"},
  };
  for (const Case& c : cases) {
    Fix f;
    f.patch = c.patch;
    EXPECT_EQ(system_prompt_text(f), c.expected) << c.name;
  }
}

// The second argument is an upper limit: asking for 5 of 2 entries gives both, in input order, and
// an empty list gives nothing.
TEST(FormatTermCounts, FirstEntries) {
  const std::vector<TextCount> entries = {{"a", 1}, {"b", 22}};
  EXPECT_EQ(format_term_counts(entries, 1), (std::vector<std::string>{"\"a\" (1x)"}));
  EXPECT_EQ(format_term_counts(entries, 5),
            (std::vector<std::string>{"\"a\" (1x)", "\"b\" (22x)"}));
  EXPECT_TRUE(format_term_counts({}, 3).empty());
}

}  // namespace
}  // namespace kf
