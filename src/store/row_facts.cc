/*
 * Writes a trace's row text first, then derives its facts from the trace itself, and only if that
 * text lost nothing.
 */
#include "store/row_facts.h"

#include <cmath>

#include "core/json/json_writer.h"
#include "core/text/unicode.h"

namespace kf {

std::optional<RowFacts> decoded_row_facts(const StoredTrace& row) {
  TraceSummary summary = TraceSummary::from_stored(row);
  if (summary.tas_score && !std::isfinite(*summary.tas_score)) return std::nullopt;
  return RowFacts{std::move(summary), history_facts(row)};
}

PreparedRow prepare_stored_row(const StoredTrace& row) {
  PreparedRow out;
  // Taken before the write because the thread's count carries over from earlier rows; only a
  // change marks this one.
  const auto non_finite = json::non_finite_written();
  row.write_row_json(out.text);
  if (json::non_finite_written() == non_finite && text::is_valid_utf8(out.text)) {
    out.facts = decoded_row_facts(row);
  }
  return out;
}

}  // namespace kf
