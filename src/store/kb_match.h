// Knowledge-base matching and capture: the task hint of a trace, the search
// for the stored entry of the same agent whose task hint is most like it,
// and the building of a new entry from an audit that scored well.
// Thread-safety: pure functions, except that build_kb_entry reads the clock
// and the system's random source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metrics/similarity.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"
#include "store/kb_entry.h"

namespace kf {

// The least similarity that makes an entry a match (inclusive).
inline constexpr double kKbMatchThreshold = 0.45;
// Characters of the first reasoning step that make up a task hint.
inline constexpr std::size_t kTaskHintChars = 300;
// Characters of a diff line's description kept in a path step.
inline constexpr std::size_t kContentSummaryChars = 200;

// The task text of a trace: the first 300 characters (Unicode scalar values)
// of the content of its first reasoning step; the agent name when it has no
// reasoning step.
std::string kb_task_hint(const Trace& trace);
// The same text under the name the server's handlers use for it.
inline std::string kb_task_text(const Trace& trace) { return kb_task_hint(trace); }

// The search for the best match among the entries of one agent, offered in
// the store's order: an entry captured from the audited trace_id is passed
// over, a similarity below 0.45 is no match, and a later entry replaces the
// best so far unless that one is strictly more similar.
class KbMatchSearch {
 public:
  // `query` is the audited trace's task hint; `similarity` is called with it
  // first and an entry's task hint second.
  KbMatchSearch(std::string trace_id, std::string query, SimilarityFn similarity)
      : trace_id_(std::move(trace_id)),
        query_(std::move(query)),
        similarity_(std::move(similarity)) {}
  // Whether the entry captured from `source_trace_id` with `task_hint` is
  // the best so far.
  bool offer(std::string_view source_trace_id, std::string_view task_hint);
  // The best similarity so far; none before a match.
  std::optional<double> best() const { return best_; }

 private:
  std::string trace_id_;
  std::string query_;
  SimilarityFn similarity_;
  std::optional<double> best_;
};

// The entry of the trace's agent (exact name) whose task hint is most like
// the trace's when the similarity reaches 0.45: `similarity` is called with
// the trace's task hint first and an entry's second (the caller passes the
// bag-of-words measure). Entries captured from the same trace_id never
// match; among equal best similarities the one that comes last in `entries`
// wins. Cannot fail.
std::optional<KbMatch> best_kb_match(const Trace& trace, const std::vector<KgpEntry>& entries,
                                     const SimilarityFn& similarity);

// A new entry from an audited trace and its report, with the id and capture
// time given: the path holds one step per keep or trim line of the report's
// diff, in diff order. Cannot fail.
KgpEntry build_kb_entry_with(const Trace& trace, const TraceReport& report, std::string kb_id,
                             std::string captured_at);

// The same with a new random version-4 UUID as kb_id and the current UTC
// time as captured_at. Fails only when the system gives no random bytes.
Result<KgpEntry> build_kb_entry(const Trace& trace, const TraceReport& report);

}  // namespace kf
