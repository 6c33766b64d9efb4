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

#include "core/model/normalization_record.h"
#include "ingest/otlp_attribute_map.h"

namespace kf {

// Appends `code` unless an equal text is already in `issues`.
void add_issue_code(IssueList& issues, std::string_view code);

// The count under the first of `keys` that is present, or none: when no key
// is present (no issue), or when the present key's value is not a count (a
// non-negative integer as an Int or a decimal integer text), which adds
// "invalid_{field}:{key}" to `issues`.
std::optional<std::int64_t> read_usage_field(const AttributeMap& attributes,
                                             std::span<const std::string_view> keys,
                                             std::string_view field, IssueList& issues);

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
