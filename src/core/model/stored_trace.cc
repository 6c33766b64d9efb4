/*
 * Reads and writes store rows in which a normalisation record may stand beside the trace instead
 * of inside its metadata. Reading fills a RowText, moves its members into the StoredTrace and
 * packs the separate record back under the metadata key. write_row_json goes the other way, and
 * falls back to write_json when the metadata holds no such record or the record has no row form.
 */
#include "core/model/stored_trace.h"

#include <memory>
#include <utility>

namespace kf {
namespace {

constexpr std::string_view kOtlpMetadataKey = "otlp";

// A row's text: the row's members and, beside the trace, its normalisation
// record in the row form when the writer kept it there.
struct RowText {
  std::string stored_at;
  Trace trace;
  std::optional<TraceReport> report;
  std::optional<RowNormalizationRecord> otlp_record;
};

}  // namespace
}  // namespace kf

namespace kf::json {

KF_JSON_RECORD_NAMED(RowText, "StoredTrace", KF_REQUIRED(stored_at), KF_REQUIRED(trace),
                     KF_OPTIONAL(report), KF_DEFAULTED(otlp_record, Omit::WhenAbsent));

namespace {

// A row's array form holds the three members of a StoredTrace.
struct RowTextRules : RecordReadRules<RowText> {
  static std::string length_text() { return record_length_text("StoredTrace", 3); }
};

}  // namespace

Status Codec<StoredTrace>::read(Reader& r, StoredTrace& v) {
  RowText row;
  // Parsing into a local row first leaves `v` untouched when the text is bad.
  if (auto s = read_record<RowText, RowTextRules>(r, row); !s) return s;
  v.stored_at = std::move(row.stored_at);
  v.trace = std::move(row.trace);
  v.report = std::move(row.report);
  // The record beside the trace wins: put_packed replaces a member of the same key that the
  // trace's own metadata text brought along.
  if (row.otlp_record) {
    v.trace.metadata.put_packed(std::string(kOtlpMetadataKey),
                                std::make_shared<const PackedRecord<NormalizationRecord>>(
                                    whole_record(std::move(*row.otlp_record))));
  }
  return {};
}

}  // namespace kf::json

namespace kf {

Result<StoredTrace> StoredTrace::read_json(json::Reader& r) {
  StoredTrace row;
  if (auto s = json::Codec<StoredTrace>::read(r, row); !s) return fail(s.error());
  return row;
}

Result<StoredTrace> StoredTrace::from_json_text(std::string_view text) {
  return json::from_json_text<StoredTrace>(text);
}

void StoredTrace::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void StoredTrace::write_row_json(std::string& out) const {
  const auto* record = trace.metadata.packed_record<NormalizationRecord>(kOtlpMetadataKey);
  // Empty in two cases, no record packed under the key or one that row_form gives nothing for;
  // both are written whole.
  const std::optional<RowNormalizationRecord> apart = record ? row_form(*record) : std::nullopt;
  if (!apart) {
    write_json(out);
    return;
  }
  json::ObjectWriter w(json::Out{out});
  json::Codec<std::string>::write(w.key("stored_at"), stored_at);
  {
    // The block ends the scope right after the trace, so what this thread writes next has its
    // metadata whole again.
    const MetadataMemberApart written_apart(kOtlpMetadataKey);
    json::Codec<Trace>::write(w.key("trace"), trace);
  }
  json::Codec<std::optional<TraceReport>>::write(w.key("report"), report);
  json::Codec<RowNormalizationRecord>::write(w.key("otlp_record"), *apart);
  w.end();
}

}  // namespace kf
