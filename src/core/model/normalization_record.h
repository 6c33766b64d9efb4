// The OTLP normalisation record ("kestrelfin-otlp-normalization/v1") that
// the OTLP readers store under a trace's metadata key "otlp": how completely
// the trace's spans were understood, with an entry for every source span.
// Also its row form: a store row keeps the record beside the trace (see
// StoredTrace) with each span entry cut to what the entry's counts and step
// do not already say, for an entry per span is most of a row.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"

namespace kf {

// Ordered issue codes without duplicates.
using IssueList = std::vector<std::string>;

// Whether a count was reported by the provider; also the record's and the
// token status's estimate status.
enum class UsageStatus : std::uint8_t { ProviderReported, Missing };
enum class TotalSource : std::uint8_t { ReportedTotal, DerivedFromReportedInputOutput, Missing };
enum class NormalizationStatus : std::uint8_t { Normalized, IgnoredNonGenaiSpan };
enum class ContentStatus : std::uint8_t { Normalized, SpanNameFallback, NotApplicable };

// The records below are the JSON objects of the normalisation record; their
// members are declared in ascending key order, the order they are written in.
struct UsageProvenance {
  UsageStatus cache_read_tokens = UsageStatus::Missing;
  UsageStatus cache_write_tokens = UsageStatus::Missing;
  UsageStatus input_tokens = UsageStatus::Missing;
  UsageStatus output_tokens = UsageStatus::Missing;
  UsageStatus reasoning_tokens = UsageStatus::Missing;
  UsageStatus total_tokens = UsageStatus::Missing;
  friend bool operator==(const UsageProvenance&, const UsageProvenance&) = default;
};

// The per-step token status ("token_usage"); an absent count is null.
struct TokenUsage {
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  UsageStatus estimate_status = UsageStatus::Missing;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  UsageProvenance provenance;
  std::optional<std::uint64_t> reasoning_tokens;
  TotalSource total_source = TotalSource::Missing;
  std::optional<std::uint64_t> total_tokens;  // unclamped
  // Whether it is the usage of a span that reports none (all counts absent).
  bool empty() const;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The provenance that the counts of `usage` give, which every token usage
// the normalisation makes has: a count present was read from the span, and
// the total's status (also the estimate status) is whether it is known.
UsageProvenance counted_provenance(const TokenUsage& usage);

// The input and output counts' sum: none when either is absent or the sum
// does not fit.
std::optional<std::uint64_t> input_output_sum(const TokenUsage& usage);

// Whether `usage`'s total is the one derived from its input and output
// counts, which the stored forms say with one flag in place of the total and
// its source.
bool total_derived_from_counts(const TokenUsage& usage);

// Gives `usage` the total derived from its input and output counts (and that
// source), when they have a sum; a stored form's flag read back.
void restore_derived_total(TokenUsage& usage);

// What became of one source span, for the record's "spans" list.
struct SpanEntry {
  ContentStatus content_status = ContentStatus::NotApplicable;
  IssueList issues;
  NormalizationStatus normalization_status = NormalizationStatus::IgnoredNonGenaiSpan;
  std::optional<std::string> parent_span_id;  // none when absent or empty
  std::string span_id;
  std::optional<std::uint32_t> step_id;  // the step made of the span
  TokenUsage token_usage;
  friend bool operator==(const SpanEntry&, const SpanEntry&) = default;
};

// The normalisation record stored under the trace metadata key "otlp", its
// span entries of type `Entry`: SpanEntry as the record is, RowSpanEntry in
// its row form.
template <class Entry>
struct BasicNormalizationRecord {
  double content_coverage = 0.0;
  bool degraded = true;
  bool degraded_ingest = true;
  bool enforcement_eligible = false;
  UsageStatus estimate_status = UsageStatus::Missing;
  IssueList issues;  // the trace's global issues
  std::uint64_t normalized_step_count = 0;
  double provider_token_coverage = 0.0;
  std::string schema_version;
  std::uint64_t source_span_count = 0;
  std::vector<Entry> spans;
  friend bool operator==(const BasicNormalizationRecord&, const BasicNormalizationRecord&) =
      default;
};

using NormalizationRecord = BasicNormalizationRecord<SpanEntry>;

// A span entry's token usage in the row form: the counts and the total's
// source, each left out when absent (a missing source); the provenance and
// the estimate status follow from the counts. A total derived from the input
// and output counts is the flag `total_derived` alone (rows written before it
// keep the source and total, and read as they are).
struct RowTokenUsage {
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  bool total_derived = false;
  std::optional<TotalSource> total_source;  // none for TotalSource::Missing
  std::optional<std::uint64_t> total_tokens;
  bool empty() const;
  friend bool operator==(const RowTokenUsage&, const RowTokenUsage&) = default;
};

// A span entry in the row form. The normalisation status follows from the
// step (normalized when the span gave one); the content status is given only
// where it differs from the usual one ("normalized" for a span that gave a
// step, "not_applicable" for any other).
struct RowSpanEntry {
  std::optional<ContentStatus> content_status;
  IssueList issues;
  std::optional<std::string> parent_span_id;
  std::string span_id;
  std::optional<std::uint32_t> step_id;
  RowTokenUsage token_usage;
  friend bool operator==(const RowSpanEntry&, const RowSpanEntry&) = default;
};

// The record in the row form: its own members as they are, its span entries
// cut.
using RowNormalizationRecord = BasicNormalizationRecord<RowSpanEntry>;

// The row form of `record`, or none when one of its entries says what the
// row form cannot (a provenance, estimate status or normalisation status
// other than the one its counts and step give): such a record stays whole.
std::optional<RowNormalizationRecord> row_form(const NormalizationRecord& record);

// The whole record of a row form, the entries' cut members restored.
NormalizationRecord whole_record(RowNormalizationRecord row);

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(UsageStatus, "provider_reported", "missing");
KF_JSON_ENUM(TotalSource, "reported_total", "derived_from_reported_input_output", "missing");
KF_JSON_ENUM(NormalizationStatus, "normalized", "ignored_non_genai_span");
KF_JSON_ENUM(ContentStatus, "normalized", "span_name_fallback", "not_applicable");

KF_JSON_RECORD(UsageProvenance, KF_REQUIRED(cache_read_tokens), KF_REQUIRED(cache_write_tokens),
               KF_REQUIRED(input_tokens), KF_REQUIRED(output_tokens), KF_REQUIRED(reasoning_tokens),
               KF_REQUIRED(total_tokens));

KF_JSON_RECORD(TokenUsage, KF_REQUIRED(cache_read_tokens), KF_REQUIRED(cache_write_tokens),
               KF_REQUIRED(estimate_status), KF_REQUIRED(input_tokens), KF_REQUIRED(output_tokens),
               KF_REQUIRED(provenance), KF_REQUIRED(reasoning_tokens), KF_REQUIRED(total_source),
               KF_REQUIRED(total_tokens));

KF_JSON_RECORD(SpanEntry, KF_REQUIRED(content_status), KF_REQUIRED(issues),
               KF_REQUIRED(normalization_status), KF_REQUIRED(parent_span_id), KF_REQUIRED(span_id),
               KF_REQUIRED(step_id), KF_REQUIRED(token_usage));

KF_JSON_RECORD(NormalizationRecord, KF_REQUIRED(content_coverage), KF_REQUIRED(degraded),
               KF_REQUIRED(degraded_ingest), KF_REQUIRED(enforcement_eligible),
               KF_REQUIRED(estimate_status), KF_REQUIRED(issues),
               KF_REQUIRED(normalized_step_count), KF_REQUIRED(provider_token_coverage),
               KF_REQUIRED(schema_version), KF_REQUIRED(source_span_count), KF_REQUIRED(spans));

KF_JSON_RECORD(RowTokenUsage, KF_OPTIONAL(cache_read_tokens, Omit::WhenAbsent),
               KF_OPTIONAL(cache_write_tokens, Omit::WhenAbsent),
               KF_OPTIONAL(input_tokens, Omit::WhenAbsent),
               KF_OPTIONAL(output_tokens, Omit::WhenAbsent),
               KF_OPTIONAL(reasoning_tokens, Omit::WhenAbsent),
               KF_DEFAULTED(total_derived, Omit::WhenFalse),
               KF_OPTIONAL(total_source, Omit::WhenAbsent),
               KF_OPTIONAL(total_tokens, Omit::WhenAbsent));

KF_JSON_RECORD(RowSpanEntry, KF_OPTIONAL(content_status, Omit::WhenAbsent),
               KF_DEFAULTED(issues, Omit::WhenEmpty), KF_OPTIONAL(parent_span_id, Omit::WhenAbsent),
               KF_REQUIRED(span_id), KF_OPTIONAL(step_id, Omit::WhenAbsent),
               KF_DEFAULTED(token_usage, Omit::WhenEmpty));

KF_JSON_RECORD(RowNormalizationRecord, KF_REQUIRED(content_coverage), KF_REQUIRED(degraded),
               KF_REQUIRED(degraded_ingest), KF_REQUIRED(enforcement_eligible),
               KF_REQUIRED(estimate_status), KF_REQUIRED(issues),
               KF_REQUIRED(normalized_step_count), KF_REQUIRED(provider_token_coverage),
               KF_REQUIRED(schema_version), KF_REQUIRED(source_span_count), KF_REQUIRED(spans));

}  // namespace kf::json
