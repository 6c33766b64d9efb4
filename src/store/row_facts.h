// What the store keeps beside each stored trace so that listings, aggregates
// and history never decode the trace's text: its summary (TraceSummary) and
// its history facts (HistoryFacts), and a row's text prepared together with
// them on the caller's side.
// Thread-safety: plain values and pure functions (prepare_stored_row reads
// the calling thread's writer count, json::non_finite_written).
#pragma once

#include <optional>
#include <string>

#include "core/model/stored_trace.h"
#include "store/history.h"
#include "store/trace_summary.h"

namespace kf {

struct RowFacts {
  TraceSummary summary;
  HistoryFacts history;

  friend bool operator==(const RowFacts&, const RowFacts&) = default;
};

// The facts of a row as read back from its stored text; none when they may
// not be kept: a TAS that is not finite, which its text writes as null, so
// the row's reads must go on failing as they do.
std::optional<RowFacts> decoded_row_facts(const StoredTrace& row);

// A row's compact text, and its facts when the text reads back as the row
// it was written from (valid UTF-8, no non-finite number written as null);
// otherwise the store gives them from the text when it next needs them.
struct PreparedRow {
  std::string text;
  std::optional<RowFacts> facts;
};
PreparedRow prepare_stored_row(const StoredTrace& row);

}  // namespace kf
