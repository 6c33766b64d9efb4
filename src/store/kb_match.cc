/*
 * Picks the stored entry closest to a trace and builds new entries from audit reports. The query
 * and the stored hints both come from kb_task_hint, so they are cut by the same rule and stay
 * comparable. best_kb_match filters by agent and feeds the entries in order to one KbMatchSearch,
 * which keeps only the best score; the caller remembers the entry it belongs to. build_kb_entry
 * draws the id and the time, then leaves the rest to build_kb_entry_with.
 */
#include "store/kb_match.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/analysis/tas.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace kf {

std::string kb_task_hint(const Trace& trace) {
  for (const auto& step : trace.steps) {
    if (step.step_type == StepType::Reasoning) {
      return std::string(text::cut_scalars(step.content, kTaskHintChars));
    }
  }
  return trace.agent_name;
}

bool KbMatchSearch::offer(std::string_view source_trace_id, std::string_view task_hint) {
  if (source_trace_id == trace_id_) return false;
  const double s = similarity_(query_, task_hint);
  // The negated >= also refuses a NaN similarity, which a plain s < kKbMatchThreshold test would
  // let through.
  if (!(s >= kKbMatchThreshold)) return false;
  // A later candidate wins unless the best so far is strictly higher.
  if (best_ && *best_ > s) return false;
  best_ = s;
  return true;
}

std::optional<KbMatch> best_kb_match(const Trace& trace, const std::vector<KgpEntry>& entries,
                                     const SimilarityFn& similarity) {
  const KgpEntry* best = nullptr;
  std::optional<KbMatchSearch> search;  // the query is built only when the agent has entries
  for (const auto& entry : entries) {
    if (entry.agent_name != trace.agent_name) continue;
    if (!search) search.emplace(trace.trace_id, kb_task_hint(trace), similarity);
    if (search->offer(entry.source_trace_id, entry.task_hint)) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  // best is set only after an accepted offer, so the search exists and holds a score here.
  return KbMatch{*best, *search->best()};
}

KgpEntry build_kb_entry_with(const Trace& trace, const TraceReport& report, std::string kb_id,
                             std::string captured_at) {
  KgpEntry e;
  e.kb_id = std::move(kb_id);
  e.source_trace_id = trace.trace_id;
  e.agent_name = trace.agent_name;
  e.task_hint = kb_task_hint(trace);
  e.tas_score = report.score.score;
  e.grade = std::string(display(report.score.grade));
  e.total_steps = report.total_steps;
  e.total_tokens = report.total_tokens;
  std::uint64_t optimal = 0;
  for (const auto& line : report.diff) {
    if (line.action == DiffAction::Delete) continue;
    KgpStep step;
    step.step_id = line.step_id;
    step.step_type = line.step_type;
    step.content_summary = std::string(text::cut_scalars(line.description, kContentSummaryChars));
    step.tokens_actual = line.tokens_actual;
    step.tokens_optimal = line.tokens_suggested;
    // A line without a suggestion counts at its actual tokens: one cut from 100 to 60 and one of
    // 40 without a suggestion add up to 100.
    optimal += step.tokens_optimal.value_or(step.tokens_actual);
    e.path.push_back(std::move(step));
  }
  e.optimal_steps = e.path.size();
  // The sum is kept in 64 bits and capped, so 4294967296 is stored as 4294967295 instead of
  // wrapping to 0.
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  e.optimal_tokens = static_cast<std::uint32_t>(optimal > cap ? cap : optimal);
  e.captured_at = std::move(captured_at);
  return e;
}

Result<KgpEntry> build_kb_entry(const Trace& trace, const TraceReport& report) {
  auto id = platform::uuid_v4();
  if (!id) return fail(Error::with_cause("cannot draw a kb_id", std::move(id.error())));
  auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now());
  return build_kb_entry_with(trace, report, std::move(*id), text::format_rfc3339_utc(now));
}

}  // namespace kf
