// One row of the trace store: when it was stored, the analysed trace and its
// audit report. The store's data column holds the compact text of this record;
// rows have no pretty form and no value tree.
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_record.h"
#include "core/model/normalization_record.h"
#include "core/model/report.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf {

struct StoredTrace {
  // RFC 3339 UTC with the offset +00:00 as built; any text on read.
  std::string stored_at;
  Trace trace;
  // Every saving path stores one; a row without one still reads.
  std::optional<TraceReport> report;

  // Reads one row (object form, or an array of all three values with null
  // for no report); a normalisation record kept beside the trace (see
  // write_row_json) goes back into the trace's metadata.
  static Result<StoredTrace> read_json(json::Reader& r);
  // Reads a whole row text; only whitespace may follow.
  static Result<StoredTrace> from_json_text(std::string_view text);
  // Appends the compact text: stored_at, trace and report (null when none);
  // trace and report exactly as their own compact writers write them.
  void write_json(std::string& out) const;
  // Appends the text of a store row: that of write_json, but that a
  // normalisation record packed in the trace's metadata (key "otlp") that
  // has a row form is left out of the metadata and written in that form
  // beside the trace, as otlp_record.
  void write_row_json(std::string& out) const;

  friend bool operator==(const StoredTrace&, const StoredTrace&) = default;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(StoredTrace, KF_REQUIRED(stored_at), KF_REQUIRED(trace), KF_OPTIONAL(report));

// Written whole, as a reply holds it; read as a row is (StoredTrace::read_json).
template <>
struct Codec<StoredTrace> {
  static Status read(Reader& r, StoredTrace& v);
  static void write(Out o, const StoredTrace& v) { write_record(o, v); }
  static JsonValue to_value(const StoredTrace& v) { return record_to_value(v); }
};

}  // namespace kf::json
