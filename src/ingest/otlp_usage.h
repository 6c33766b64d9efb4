// Token-usage normalisation of OTLP spans: the six token counts read under
// every supported attribute family, the step's total with its per-step token
// status, and the normalisation record ("kestrelfin-otlp-normalization/v1")
// that tells how completely a trace's spans were understood.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "ingest/otlp_attribute_map.h"

namespace kf {

// Ordered issue codes without duplicates.
using IssueList = std::vector<std::string>;

// Appends `code` unless an equal text is already in `issues`.
void add_issue_code(IssueList& issues, std::string_view code);

// The count under the first of `keys` that is present, or none: when no key
// is present (no issue), or when the present key's value is not a count (a
// non-negative integer as an Int or a decimal integer text), which adds
// "invalid_{field}:{key}" to `issues`.
std::optional<std::int64_t> read_usage_field(const AttributeMap& attributes,
                                             std::span<const std::string_view> keys,
                                             std::string_view field, IssueList& issues);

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
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct SpanTokenUsage {
  IssueList issues;                // usage issues, in the order they arose
  TokenUsage token_usage;          // the per-step token status
  std::uint32_t step_tokens = 0;   // the known total, capped; 0 when unknown
  bool provider_reported = false;  // a total is known (reported or derived)
  bool clean = false;              // provider reported and no usage issue
};

// Reads the six counts of one span and derives its total; a span with no
// input, output or total count of its own takes those of the Langfuse SDK's
// "langfuse.observation.usage_details" JSON text ("input", "output",
// "total").
SpanTokenUsage normalize_span_usage(const AttributeMap& attributes);

// The provenance that the counts of `usage` give, which every token usage
// normalize_span_usage makes has: a count present was read from the span,
// and the total's status (also the estimate status) is whether it is known.
UsageProvenance counted_provenance(const TokenUsage& usage);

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

// The normalisation record stored under the trace metadata key "otlp".
struct NormalizationRecord {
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
  std::vector<SpanEntry> spans;
  friend bool operator==(const NormalizationRecord&, const NormalizationRecord&) = default;
};

// The normalisation record of one converted trace; the span entries are
// taken over. The provider token coverage is over the steps that usage is
// expected of (`usage_expected_steps`, which include every step that
// reported usage).
NormalizationRecord build_normalization_record(std::size_t span_count, std::size_t step_count,
                                               std::size_t provider_reported_steps,
                                               std::size_t usage_expected_steps,
                                               std::size_t content_steps, bool enforcement_eligible,
                                               const IssueList& issues,
                                               std::vector<SpanEntry> entries);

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

}  // namespace kf::json
