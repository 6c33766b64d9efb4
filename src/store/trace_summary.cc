/*
 * Builds a listing row from a stored trace and leaves its JSON to the record functions, which take
 * the keys from the KF_JSON_RECORD list in the header.
 */
#include "store/trace_summary.h"

#include <utility>

#include "core/analysis/tas.h"

namespace kf {

TraceSummary TraceSummary::from_stored(const StoredTrace& stored) {
  TraceSummary s;
  s.trace_id = stored.trace.trace_id;
  s.agent_name = stored.trace.agent_name;
  s.framework = stored.trace.framework;
  s.total_steps = stored.trace.steps.size();
  s.total_tokens = kf::total_tokens(stored.trace);
  if (stored.report) {
    s.tas_score = stored.report->score.score;
    // The grade's text is copied into a string of the row's own, so the row stays valid after
    // `stored` is gone.
    s.grade = std::string(display(stored.report->score.grade));
    s.tokens_saved = stored.report->savings.tokens_saved;
  }
  s.stored_at = stored.stored_at;
  return s;
}

void TraceSummary::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void TraceSummary::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue TraceSummary::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf
