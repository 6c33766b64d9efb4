/*
 * Converts a normalisation record to its compact row form and back. row_form first checks that
 * each span entry's statuses can be recomputed from its counts and step, then cuts the entries;
 * whole_record runs the same derivations to fill the cut members in again. Both directions share
 * the small status helpers and counted_provenance, so changing one of those rules also changes how
 * rows already stored read back.
 */
#include "core/model/normalization_record.h"

#include <cstdint>
#include <utility>

namespace kf {
namespace {

UsageStatus status_of(const std::optional<std::uint64_t>& count) {
  return count ? UsageStatus::ProviderReported : UsageStatus::Missing;
}

// The content status an entry has unless it says otherwise.
ContentStatus usual_content_status(const std::optional<std::uint32_t>& step_id) {
  return step_id ? ContentStatus::Normalized : ContentStatus::NotApplicable;
}

NormalizationStatus normalization_status_of(const std::optional<std::uint32_t>& step_id) {
  return step_id ? NormalizationStatus::Normalized : NormalizationStatus::IgnoredNonGenaiSpan;
}

// Whether the row form restores `entry` as it is.
bool row_form_holds(const SpanEntry& entry) {
  const TokenUsage& usage = entry.token_usage;
  // The content status and total source need no check here, because the row form can carry an
  // unusual value of either explicitly.
  return usage.provenance == counted_provenance(usage) &&
         usage.estimate_status == status_of(usage.total_tokens) &&
         entry.normalization_status == normalization_status_of(entry.step_id);
}

RowSpanEntry row_entry(const SpanEntry& entry) {
  const TokenUsage& usage = entry.token_usage;
  RowSpanEntry row;
  // An entry with a step and SpanNameFallback keeps its status, while one with a step and
  // Normalized leaves it out.
  if (entry.content_status != usual_content_status(entry.step_id)) {
    row.content_status = entry.content_status;
  }
  row.issues = entry.issues;
  row.parent_span_id = entry.parent_span_id;
  row.span_id = entry.span_id;
  row.step_id = entry.step_id;
  // Input 120, output 30 and a derived total of 150 become the flag alone; a total of 151 with the
  // same source fails the check, so source and total are both kept.
  const bool derived = total_derived_from_counts(usage);
  std::optional<TotalSource> source;
  if (!derived && usage.total_source != TotalSource::Missing) source = usage.total_source;
  row.token_usage = {.cache_read_tokens = usage.cache_read_tokens,
                     .cache_write_tokens = usage.cache_write_tokens,
                     .input_tokens = usage.input_tokens,
                     .output_tokens = usage.output_tokens,
                     .reasoning_tokens = usage.reasoning_tokens,
                     .total_derived = derived,
                     .total_source = source,
                     .total_tokens = derived ? std::nullopt : usage.total_tokens};
  return row;
}

SpanEntry whole_entry(RowSpanEntry row) {
  SpanEntry entry;
  entry.content_status = row.content_status.value_or(usual_content_status(row.step_id));
  entry.issues = std::move(row.issues);
  entry.normalization_status = normalization_status_of(row.step_id);
  entry.parent_span_id = std::move(row.parent_span_id);
  entry.span_id = std::move(row.span_id);
  entry.step_id = row.step_id;
  const RowTokenUsage& counts = row.token_usage;
  TokenUsage& usage = entry.token_usage;
  usage.cache_read_tokens = counts.cache_read_tokens;
  usage.cache_write_tokens = counts.cache_write_tokens;
  usage.input_tokens = counts.input_tokens;
  usage.output_tokens = counts.output_tokens;
  usage.reasoning_tokens = counts.reasoning_tokens;
  usage.total_source = counts.total_source.value_or(TotalSource::Missing);
  usage.total_tokens = counts.total_tokens;
  // Must run before the two status lines below, which read total_tokens: a flagged row normally
  // carries no total, so both would come out as Missing.
  if (counts.total_derived) restore_derived_total(usage);
  usage.estimate_status = status_of(usage.total_tokens);
  usage.provenance = counted_provenance(usage);
  return entry;
}

// `record`'s own members (moved from when it is an rvalue) with `spans` for
// its entries.
template <class Entry, class Record>
BasicNormalizationRecord<Entry> with_entries(Record&& record, std::vector<Entry> spans) {
  // Each forward moves out only the one member it names, so forwarding the record twice is sound.
  // The record's own spans are never read, which lets whole_record pass a row whose entries are
  // already moved from.
  return {.content_coverage = record.content_coverage,
          .degraded = record.degraded,
          .degraded_ingest = record.degraded_ingest,
          .enforcement_eligible = record.enforcement_eligible,
          .estimate_status = record.estimate_status,
          .issues = std::forward<Record>(record).issues,
          .normalized_step_count = record.normalized_step_count,
          .provider_token_coverage = record.provider_token_coverage,
          .schema_version = std::forward<Record>(record).schema_version,
          .source_span_count = record.source_span_count,
          .spans = std::move(spans)};
}

}  // namespace

UsageProvenance counted_provenance(const TokenUsage& usage) {
  // The values are positional and share one type, so their order must match the declaration of
  // UsageProvenance; a swap would still compile.
  return {status_of(usage.cache_read_tokens), status_of(usage.cache_write_tokens),
          status_of(usage.input_tokens),      status_of(usage.output_tokens),
          status_of(usage.reasoning_tokens),  status_of(usage.total_tokens)};
}

std::optional<std::uint64_t> input_output_sum(const TokenUsage& usage) {
  if (!usage.input_tokens || !usage.output_tokens) return std::nullopt;
  // Compares before adding, since unsigned addition would wrap: with output UINT64_MAX - 5, an
  // input of 5 still fits and 6 gives none.
  if (*usage.input_tokens > UINT64_MAX - *usage.output_tokens) return std::nullopt;
  return *usage.input_tokens + *usage.output_tokens;
}

bool total_derived_from_counts(const TokenUsage& usage) {
  // The presence test matters because two empty optionals compare equal: without it, an absent
  // total with no sum would pass as derived.
  return usage.total_source == TotalSource::DerivedFromReportedInputOutput &&
         usage.total_tokens && usage.total_tokens == input_output_sum(usage);
}

void restore_derived_total(TokenUsage& usage) {
  // Without a sum, the source and total stay as they were.
  if (const std::optional<std::uint64_t> sum = input_output_sum(usage)) {
    usage.total_source = TotalSource::DerivedFromReportedInputOutput;
    usage.total_tokens = sum;
  }
}

// A count of 0 is present, so it makes the usage non-empty.
bool TokenUsage::empty() const { return *this == TokenUsage{}; }

bool RowTokenUsage::empty() const { return *this == RowTokenUsage{}; }

std::optional<RowNormalizationRecord> row_form(const NormalizationRecord& record) {
  // One entry that fails rejects the whole record, so cut and whole entries never mix.
  for (const SpanEntry& entry : record.spans) {
    if (!row_form_holds(entry)) return std::nullopt;
  }
  std::vector<RowSpanEntry> spans;
  spans.reserve(record.spans.size());
  for (const SpanEntry& entry : record.spans) spans.push_back(row_entry(entry));
  return with_entries(record, std::move(spans));
}

NormalizationRecord whole_record(RowNormalizationRecord row) {
  std::vector<SpanEntry> spans;
  spans.reserve(row.spans.size());
  for (RowSpanEntry& entry : row.spans) spans.push_back(whole_entry(std::move(entry)));
  return with_entries(std::move(row), std::move(spans));
}

}  // namespace kf
