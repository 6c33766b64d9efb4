#include "core/analysis/fixes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/metrics/format_ids.h"
#include "core/metrics/step_text.h"
#include "core/model/token_math.h"
#include "core/results/rda_result.h"
#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "core/text/unicode.h"

namespace kf {
namespace {

constexpr std::string_view kPromptMarker = "Add to system prompt: \"";
constexpr std::size_t kGoalPhraseChars = 120;

std::string join_ids(std::span<const std::uint32_t> ids) {
  return text::join(u32s_to_strings(ids), ", ");
}

// A step id with an amount of tokens: a share of a saving, or a weight by
// which one is spread.
struct StepShare {
  std::uint32_t id = 0;
  std::uint64_t tokens = 0;
};

// Lookups of "the step with id X" and "the steps in list L", built once so
// that the per-loop sums stay linear in the list sizes.
class StepLookup {
 public:
  explicit StepLookup(std::span<const TraceStep> steps) : steps_(steps) {
    by_id_.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto it = by_id_.try_emplace(steps[i].id, IdEntry{i, 0}).first;
      it->second.tokens = tokens::add(it->second.tokens, steps[i].tokens);
    }
  }

  // The tokens of the first step with `id`, or none.
  std::optional<std::uint32_t> tokens_of(std::uint32_t id) const {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return steps_[it->second.first].tokens;
  }

  // Calls `fn` for each step, in trace order, whose id occurs in `ids`; each
  // step once however often its id occurs.
  template <class Fn>
  void for_steps_in(std::span<const std::uint32_t> ids, Fn&& fn) const {
    if (ids.empty()) return;
    const std::unordered_set<std::uint32_t> wanted(ids.begin(), ids.end());
    for (const TraceStep& step : steps_) {
      if (wanted.contains(step.id)) fn(step);
    }
  }

  // The tokens of every step bearing `id`, saturated; 0 for no such step.
  std::uint32_t id_tokens(std::uint32_t id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? 0 : it->second.tokens;
  }

  // The position of the first step bearing `id`; past the end for none.
  std::size_t position_of(std::uint32_t id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? steps_.size() : it->second.first;
  }

  // Each distinct id of `ids` that a step bears, with its tokens, in the
  // order given.
  std::vector<StepShare> weights_of(std::span<const std::uint32_t> ids) const {
    std::unordered_set<std::uint32_t> seen;
    std::vector<StepShare> out;
    for (std::uint32_t id : ids) {
      if (!seen.insert(id).second) continue;
      if (by_id_.contains(id)) out.push_back({id, id_tokens(id)});
    }
    return out;
  }

  // Every distinct step id with its tokens, in trace order.
  std::vector<StepShare> all_weights() const {
    std::vector<StepShare> out;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const auto it = by_id_.find(steps_[i].id);
      if (it->second.first == i) out.push_back({steps_[i].id, it->second.tokens});
    }
    return out;
  }

  // The summed tokens of the steps in `ids` (every step bearing one of the
  // distinct ids, once), saturated.
  std::uint32_t tokens_in(std::span<const std::uint32_t> ids) const {
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t sum = 0;
    for (std::uint32_t id : ids) {
      if (!seen.insert(id).second) continue;
      if (const auto it = by_id_.find(id); it != by_id_.end()) {
        sum = tokens::add(sum, it->second.tokens);
      }
    }
    return sum;
  }

 private:
  struct IdEntry {
    std::size_t first = 0;     // position of the first step with the id
    std::uint32_t tokens = 0;  // tokens of all steps with the id, saturated
  };
  std::span<const TraceStep> steps_;
  std::unordered_map<std::uint32_t, IdEntry> by_id_;
};

// `total` spread over `weights` in proportion (largest remainders take the
// tokens the rounding down leaves), so that the shares sum to `total` when
// the weights do not sum to 0.
// g++ takes the 128-bit integer as an extension.
__extension__ using Wide = unsigned __int128;

std::vector<StepShare> spread_saving(std::uint64_t total, std::span<const StepShare> weights) {
  Wide sum = 0;
  for (const StepShare& w : weights) sum += w.tokens;
  std::vector<StepShare> shares;
  if (sum == 0 || total == 0) return shares;
  std::vector<std::pair<Wide, std::size_t>> remainders;
  shares.reserve(weights.size());
  remainders.reserve(weights.size());
  std::uint64_t given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const Wide scaled = static_cast<Wide>(total) * weights[i].tokens;
    const auto share = static_cast<std::uint64_t>(scaled / sum);
    shares.push_back({weights[i].id, share});
    remainders.emplace_back(scaled % sum, i);
    given += share;
  }
  std::ranges::stable_sort(remainders,
                           [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; given < total && k < remainders.size(); ++k, ++given) {
    ++shares[remainders[k].second].tokens;
  }
  return shares;
}

// Sets the fix's step shares from `shares`: one per step id (shares of one
// id added), in trace order, none above its step's tokens, none zero; the
// estimate is their sum. A step is never saved more than it holds.
void set_step_savings(Fix& fix, const StepLookup& lookup, std::vector<StepShare> shares) {
  // Into trace order, stably; each share's position is looked up once, and
  // shares already in trace order (as all_weights gives them) stay as they are.
  std::vector<std::size_t> positions(shares.size());
  for (std::size_t i = 0; i < shares.size(); ++i) positions[i] = lookup.position_of(shares[i].id);
  if (!std::ranges::is_sorted(positions)) {
    std::vector<std::size_t> order(shares.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(
        order, [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
    std::vector<StepShare> sorted;
    sorted.reserve(shares.size());
    for (const std::size_t i : order) sorted.push_back(shares[i]);
    shares = std::move(sorted);
  }
  fix.step_savings.clear();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < shares.size();) {
    const std::uint32_t id = shares[i].id;
    std::uint64_t tokens = 0;
    for (; i < shares.size() && shares[i].id == id; ++i) tokens += shares[i].tokens;
    tokens = std::min<std::uint64_t>(tokens, lookup.id_tokens(id));
    if (tokens == 0) continue;
    fix.step_savings.emplace_back(id, static_cast<std::uint32_t>(tokens));
    sum += tokens;
  }
  fix.estimated_token_savings = tokens::from_u64(sum);
}

Fix prompt_fix(FixType type, std::string patch, const StepLookup& lookup,
               std::vector<StepShare> shares) {
  Fix fix{type, std::string(kSystemPromptTarget), std::move(patch), 0, FixRisk::Safe, {}};
  set_step_savings(fix, lookup, std::move(shares));
  return fix;
}

// Tool schema: one fix per misfire.
void add_tool_schema_fixes(const StepLookup& lookup, const TcaResult& tca, std::vector<Fix>& out) {
  for (const ToolMisfire& m : tca.misfires) {
    const std::string_view error = m.error ? std::string_view(*m.error) : std::string_view();
    std::string patch;
    if (error.empty()) {
      patch = fmt::format(
          "Tool \"{0}\" failed at step {1} with no recorded error. Log tool errors into the trace "
          "(tool_error) so failures are diagnosable, and add a retry-once-with-validation policy "
          "for \"{0}\".",
          m.tool_name, m.failed_step);
    } else {
      const std::string lowered = text::lower_case(error);
      if (lowered.find("required") != std::string::npos ||
          lowered.find("missing") != std::string::npos) {
        patch = fmt::format(
            "Tool \"{}\" failed at step {} with: \"{}\". Mark the missing parameter(s) as required "
            "in the tool schema so the model cannot omit them.",
            m.tool_name, m.failed_step, error);
      } else {
        patch = fmt::format(
            "Tool \"{0}\" failed at step {1} with: \"{2}\". Add a pre-call check for this "
            "condition to the system prompt (e.g.recompute derived values such as totals/fees and "
            "validate identifiers against prior observations before calling \"{0}\").",
            m.tool_name, m.failed_step, error);
      }
    }
    Fix fix{FixType::ToolSchema, m.tool_name, std::move(patch), 0, FixRisk::NeedsReview, {}};
    set_step_savings(fix, lookup, {{m.failed_step, lookup.tokens_of(m.failed_step).value_or(0)}});
    out.push_back(std::move(fix));
  }
}

// Context compression: one fix when any step carried duplicated context.
void add_context_compression_fix(const StepLookup& lookup, const CceResult& cce,
                                 std::vector<Fix>& out) {
  if (cce.bloated_steps.empty()) return;
  std::vector<StepShare> shares;
  for (const ContextBloatStep& b : cce.bloated_steps) {
    if (const auto t = lookup.tokens_of(b.step_id)) {
      shares.push_back({b.step_id, tokens::from_decimal(b.duplicate_pct * *t / 100.0)});
    }
  }
  out.push_back(prompt_fix(FixType::ContextCompression,
                           "Before each tool call, summarise the conversation to the last three "
                           "relevant facts. Do not re-include information that has already been "
                           "established earlier in this session.",
                           lookup, std::move(shares)));
}

// Termination guard: one per loop that names steps. Keeping one of every n
// looping steps (at least half) is what the guard saves.
void add_termination_guards(const StepLookup& lookup, const LdiResult& ldi, std::vector<Fix>& out) {
  for (const DetectedLoop& loop : ldi.loops) {
    if (loop.step_ids.empty()) continue;
    const std::uint32_t sum = lookup.tokens_in(loop.step_ids);
    const std::uint64_t n = std::max<std::uint64_t>(loop.step_ids.size(), 2);
    const auto saving = static_cast<std::uint32_t>(sum - sum / n);
    Fix fix{FixType::TerminationGuard,
            std::string(kSystemPromptTarget),
            fmt::format("Add termination condition for steps [{}]: once the action at "
                        "these steps succeeds, do not repeat it. Proceed directly to "
                        "the next distinct task step.",
                        join_ids(loop.step_ids)),
            0,
            FixRisk::Dangerous,
            {}};
    set_step_savings(fix, lookup, spread_saving(saving, lookup.weights_of(loop.step_ids)));
    out.push_back(std::move(fix));
  }
}

// Prompt insert: a step budget when the run took more steps than its task
// needs.
// (The over-depth steps' shares, else the steps beyond the expected count at
// the mean step's tokens, spread over every step.)
void add_prompt_insert_fix(const Trace& trace, const StepLookup& lookup, const RdaResult& rda,
                           std::uint32_t step_tokens, std::vector<Fix>& out) {
  const std::uint64_t expected = tokens::whole_u64(rda.expected_steps);
  if (rda.pass || trace.steps.empty() || rda.actual_steps <= expected) return;
  std::vector<StepShare> shares;
  for (const TraceStep& step : trace.steps) {
    const std::uint64_t share = std::uint64_t{step.tokens} * 3 / 4;
    if (has_flag(step, StepFlag::OverDepth) && share > 0) shares.push_back({step.id, share});
  }
  if (shares.empty()) {
    shares =
        spread_saving(tokens::mul(rda.actual_steps - expected, step_tokens / trace.steps.size()),
                      lookup.all_weights());
  }
  Fix fix = prompt_fix(
      FixType::PromptInsert,
      fmt::format("Task complexity classified as {} (expected ~{} steps, used {} steps). Add to "
                  "system prompt: \"Complete this task in {} steps or fewer. Do not re-verify "
                  "results that have already been confirmed.\"",
                  as_str(rda.classified_complexity), text::format_fixed(rda.expected_steps, 0),
                  rda.actual_steps, text::format_fixed(rda.expected_steps + 1.0, 0)),
      lookup, std::move(shares));
  if (fix.estimated_token_savings == 0) return;
  out.push_back(std::move(fix));
}

// Verbosity: cut filler from the low-density steps.
void add_verbosity_fix(const StepLookup& lookup, const VdiResult& vdi, std::vector<Fix>& out) {
  if (vdi.pass) return;
  std::vector<StepShare> shares;
  lookup.for_steps_in(vdi.low_density_steps, [&](const TraceStep& step) {
    shares.push_back({step.id, tokens::from_rounded(step.tokens * (1.0 - vdi.score))});
  });
  const std::string offenders = text::join(format_term_counts(vdi.top_offenders, 3), ", ");
  const std::string filler =
      offenders.empty()
          ? std::string("filler adverbs and vague qualifiers")
          : fmt::format("the highest-frequency filler patterns observed in this trace: {}",
                        offenders);
  Fix fix = prompt_fix(
      FixType::VerbosityReduction,
      fmt::format("Add to system prompt: \"Every reasoning step must consist of substantive "
                  "content only. In particular, eliminate {}. Steps [{}] had VDI below target.\"",
                  filler, join_ids(vdi.low_density_steps)),
      lookup, std::move(shares));
  if (fix.estimated_token_savings == 0) return;
  out.push_back(std::move(fix));
}

// Hedging: no preambles, one hedge per sentence at most; the saving spread
// over every step.
void add_hedge_fix(const StepLookup& lookup, const ShlResult& shl, std::uint32_t step_tokens,
                   std::vector<Fix>& out) {
  if (shl.pass) return;
  const std::uint32_t saving = tokens::from_rounded(step_tokens * shl.score) / 5;
  out.push_back(prompt_fix(
      FixType::HedgeReduction,
      fmt::format("Add to system prompt: \"Do not begin responses with preamble phrases (let me, "
                  "I'd be happy to, certainly, absolutely, of course). Do not use more than one "
                  "hedging phrase per sentence (might, could, perhaps, possibly). State "
                  "conclusions directly.\" ({}% of sentences were flagged as sycophantic or "
                  "over-hedged.)",
                  text::format_fixed(shl.score * 100.0, 0)),
      lookup, spread_saving(saving, lookup.all_weights())));
}

// Concision: maximal concision when the wording is compressible; the saving
// spread over the steps by their cuttable words (by their tokens when no
// step's words were measured).
void add_concision_fix(const StepLookup& lookup, const CcrResult& ccr, std::vector<Fix>& out) {
  if (ccr.pass || ccr.total_cuttable_tokens == 0) return;
  std::vector<StepShare> cuttable;
  for (const CcrStepResult& step : ccr.step_results) {
    if (step.original_tokens > step.compressed_tokens) {
      cuttable.push_back({step.step_id, step.original_tokens - step.compressed_tokens});
    }
  }
  if (cuttable.empty()) cuttable = lookup.all_weights();
  Fix fix = prompt_fix(
      FixType::CavemanPromptInsert,
      fmt::format("Add to system prompt: \"Be maximally concise. Output only the information "
                  "necessary for the next step. Skip re-stating context, avoid throat-clearing "
                  "sentences, and omit preamble sentences entirely. ~{} tokens of your current "
                  "output are estimated to be compressible without information loss.\"",
                  ccr.total_cuttable_tokens),
      lookup, spread_saving(ccr.total_cuttable_tokens, cuttable));
  out.push_back(std::move(fix));
}

// Reformulation guard: no restating of the request.
void add_reformulation_fix(const Trace& trace, const StepLookup& lookup, std::vector<Fix>& out) {
  const std::vector<std::uint32_t> ids = reformulation_step_ids(trace.steps);
  if (ids.empty()) return;
  std::vector<StepShare> shares;
  lookup.for_steps_in(ids, [&](const TraceStep& step) {
    shares.push_back({step.id, step.tokens / 3});
  });
  out.push_back(prompt_fix(
      FixType::ReformulationGuard,
      fmt::format("Add to system prompt: \"Do not re-state, paraphrase, or summarise the user's "
                  "request at the start of your reasoning. Proceed directly to your analysis or "
                  "first action.\" (Steps [{}] were detected as reformulating their input "
                  "context.)",
                  join_ids(ids)),
      lookup, std::move(shares)));
}

std::string_view drift_label(const TpeResult& tpe) {
  if (tpe.focus_score >= 0.75) return "focused";
  if (tpe.focus_score >= 0.5) return "wandering";
  if (tpe.directedness < -0.1) return "regressing";
  return "scattered";
}

// Goal anchor: anchor the run on its goal when it drifted or did not advance.
void add_goal_anchor_fix(const Trace& trace, const StepLookup& lookup, const GarResult& gar,
                         const TpeResult& tpe, std::vector<Fix>& out) {
  if (!tpe.high_drift && gar.pass) return;
  std::uint32_t base = lookup.tokens_in(gar.low_advancement_steps);
  std::vector<StepShare> weights = lookup.weights_of(gar.low_advancement_steps);
  if (base == 0 && tpe.regresses > 0 && !trace.steps.empty()) {
    weights = lookup.all_weights();
    std::uint32_t all = 0;
    std::uint32_t reasoning = 0;
    for (const TraceStep& step : trace.steps) {
      all = tokens::add(all, step.tokens);
      if (step.step_type == StepType::Reasoning) ++reasoning;
    }
    base = tokens::mul(tpe.regresses, all / std::max<std::uint32_t>(reasoning, 1));
  }
  const std::uint32_t saving = tokens::from_rounded(base * 0.25);

  std::string goal_phrase = "the task objective established at the start of the trace";
  if (const std::optional<std::string> goal = task_goal_text(trace)) {
    goal_phrase = fmt::format("the stated task objective (\"{}\")",
                              text::trim_white_space(text::cut_scalars(*goal, kGoalPhraseChars)));
  }
  const std::string drift =
      tpe.goal_origin == GoalOrigin::NotApplicable
          ? fmt::format("goal advancement is below target ({})", text::format_fixed(gar.score, 2))
          : fmt::format("trajectory path entropy {} / focus {} ({})",
                        text::format_fixed(tpe.path_entropy, 2),
                        text::format_fixed(tpe.focus_score, 2), drift_label(tpe));
  out.push_back(prompt_fix(
      FixType::GoalAnchor,
      fmt::format("Add to system prompt: \"Keep {} as your working objective. Before acting, "
                  "check that the action moves measurably closer to it; if it does not, skip it "
                  "and take the next concrete action instead. Do not restate the objective or "
                  "summarise progress unless explicitly asked.\" (Detected drift: {}.)",
                  goal_phrase, drift),
      lookup, spread_saving(saving, weights)));
}

}  // namespace

std::vector<Fix> generate_fixes(const Trace& trace, const TasScore& score,
                                const TpeResult& path_entropy) {
  const StepLookup lookup(trace.steps);
  std::uint32_t step_tokens = 0;
  for (const TraceStep& step : trace.steps) step_tokens = tokens::add(step_tokens, step.tokens);

  std::vector<Fix> fixes;
  add_tool_schema_fixes(lookup, score.tca, fixes);
  add_context_compression_fix(lookup, score.cce, fixes);
  add_termination_guards(lookup, score.ldi, fixes);
  add_prompt_insert_fix(trace, lookup, score.rda, step_tokens, fixes);
  if (score.avs > kVerbosityFixAvs) {
    add_verbosity_fix(lookup, score.vdi, fixes);
    add_hedge_fix(lookup, score.shl, step_tokens, fixes);
    add_concision_fix(lookup, score.ccr, fixes);
  }
  add_reformulation_fix(trace, lookup, fixes);
  add_goal_anchor_fix(trace, lookup, score.gar, path_entropy, fixes);
  return fixes;
}

std::string system_prompt_text(const Fix& fix) {
  const std::string_view patch = fix.patch;
  const std::size_t marker = patch.find(kPromptMarker);
  if (marker == std::string_view::npos) return fix.patch;
  const std::string_view rest = patch.substr(marker + kPromptMarker.size());
  const std::size_t close = rest.rfind('"');
  if (close == std::string_view::npos) return fix.patch;
  const std::string_view inner = text::trim_white_space(rest.substr(0, close));
  return inner.empty() ? fix.patch : std::string(inner);
}

std::vector<std::uint32_t> reformulation_step_ids(std::span<const TraceStep> steps) {
  std::vector<std::uint32_t> ids;
  for (const TraceStep& step : steps) {
    if (has_flag(step, StepFlag::Reformulation)) ids.push_back(step.id);
  }
  return ids;
}

std::vector<std::string> format_term_counts(std::span<const TextCount> entries, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entries.size() && i < n; ++i) {
    out.push_back(fmt::format("\"{}\" ({}x)", entries[i].first, entries[i].second));
  }
  return out;
}

}  // namespace kf
