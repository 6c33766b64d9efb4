/*
 * Turns one span's attributes into token counts with a known total, and a trace's step tallies
 * into its normalisation record. Each count is looked up through an ordered list of attribute
 * names, and the lookups append problems to one shared issue list. The total is then reported,
 * derived from input plus output, or missing. Whether the usage is clean is settled only after
 * every lookup and total check has had its chance to add an issue. The record builder works from
 * tallies its caller has already made and reads no attributes.
 */
#include "ingest/otlp_usage.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/json/json_document.h"
#include "ingest/json_access.h"
#include "ingest/langfuse.h"

namespace kf {
namespace {

constexpr std::string_view kSchema = "kestrelfin-otlp-normalization/v1";
// Counts stay signed 64-bit until they are stored, so this is both the limit for unsigned input
// and the bound of the input plus output sum.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The GenAI families first, then the OpenInference counts ("llm.token_count.")
// and the Vercel AI SDK's ("ai.usage.", in its older and newer names), so the
// GenAI keys win wherever both are present.
constexpr std::array<std::string_view, 6> kInputKeys = {
    "gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens", "llm.usage.prompt_tokens",
    "llm.token_count.prompt",    "ai.usage.promptTokens",      "ai.usage.inputTokens"};
// Order matters here as in the other lists: the first name present decides the count, even when
// its value is invalid.
constexpr std::array<std::string_view, 6> kOutputKeys = {
    "gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens", "llm.usage.completion_tokens",
    "llm.token_count.completion", "ai.usage.completionTokens",      "ai.usage.outputTokens"};
constexpr std::array<std::string_view, 3> kCacheReadKeys = {"gen_ai.usage.cache_read.input_tokens",
                                                            "gen_ai.usage.cached_input_tokens",
                                                            "llm.usage.cache_read_input_tokens"};
constexpr std::array<std::string_view, 3> kCacheWriteKeys = {
    "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.cache_write.input_tokens",
    "llm.usage.cache_creation_input_tokens"};
constexpr std::array<std::string_view, 3> kReasoningKeys = {"gen_ai.usage.reasoning.output_tokens",
                                                            "gen_ai.usage.reasoning_tokens",
                                                            "llm.usage.reasoning_tokens"};
constexpr std::array<std::string_view, 3> kTotalKeys = {
    "gen_ai.usage.total_tokens", "llm.usage.total_tokens", "llm.token_count.total"};

// A non-negative count held by a usage attribute, or none.
std::optional<std::int64_t> count_of(const AttributeValue& v) {
  std::optional<std::int64_t> n;
  if (const std::string* text = v.string()) {
    n = parse_decimal_integer_text(*text);
  } else if (const auto* i = std::get_if<AttributeValue::Int>(&v.v)) {
    const JsonValue& j = i->value;
    // Tested before the signed case because the JSON library also calls an unsigned number an
    // integer; reading one above the signed maximum as signed would turn it negative. Such a
    // number gives no count.
    if (j.is_number_unsigned()) {
      if (j.get<std::uint64_t>() <= static_cast<std::uint64_t>(kI64Max)) {
        n = static_cast<std::int64_t>(j.get<std::uint64_t>());
      }
    } else if (j.is_number_integer()) {
      n = j.get<std::int64_t>();
    } else if (j.is_string()) {
      n = parse_decimal_integer_text(j.get_ref<const std::string&>());
    }
  }
  // Applies to both the text and the number forms, so "-5" and -5 are each refused, while 0 is a
  // valid count.
  if (n && *n < 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> count_value(const std::optional<std::int64_t>& n) {
  if (!n) return std::nullopt;
  // The cast keeps the value, since counts reaching here have already been held to zero or more.
  return static_cast<std::uint64_t>(*n);
}

UsageStatus status_of(const std::optional<std::int64_t>& n) {
  return n ? UsageStatus::ProviderReported : UsageStatus::Missing;
}

// The counts the Langfuse SDK's exporter writes as one JSON text, such as
// {"input":60,"output":12}.
struct LangfuseUsage {
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> total;
};

// A count of the details as the Langfuse reader reads it, within the range
// of the other counts.
std::optional<std::int64_t> usage_detail(const JsonValue& details, std::string_view key) {
  const auto n = ingest::read_usage_count(details, {key, key, key, key});
  // A detail beyond the signed range is treated as absent, and unlike a bad usage attribute it
  // leaves no issue.
  if (!n || *n > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// Gives none when the attribute is absent, is not text or does not read as a JSON object; an
// object lacking some counts still gives a result with those fields empty.
std::optional<LangfuseUsage> langfuse_usage(const AttributeMap& attributes) {
  const AttributeValue* v = attributes.find("langfuse.observation.usage_details");
  const std::string* text = v != nullptr ? v->string() : nullptr;
  if (text == nullptr) return std::nullopt;
  auto details = json::read_json_document(*text);
  if (!details || !details->is_object()) return std::nullopt;
  return LangfuseUsage{usage_detail(*details, "input"), usage_detail(*details, "output"),
                       usage_detail(*details, "total")};
}

}  // namespace

void add_issue_code(IssueList& issues, std::string_view code) {
  if (std::find(issues.begin(), issues.end(), code) == issues.end()) issues.emplace_back(code);
}

std::optional<std::int64_t> read_usage_field(const AttributeMap& attributes,
                                             std::span<const std::string_view> keys,
                                             std::string_view field, IssueList& issues) {
  if (attributes.empty()) return std::nullopt;
  for (std::string_view key : keys) {
    const AttributeValue* v = attributes.find(key);
    if (v == nullptr) continue;
    auto n = count_of(*v);
    // An invalid value ends the search instead of falling through to a later name. With
    // "gen_ai.usage.input_tokens" set to "abc" and "llm.usage.prompt_tokens" to 60, the result is
    // none and the issue is "invalid_input_tokens:gen_ai.usage.input_tokens".
    if (!n) {
      std::string code = "invalid_";
      code += field;
      code += ':';
      code += key;
      add_issue_code(issues, code);
    }
    return n;
  }
  return std::nullopt;
}

SpanTokenUsage normalize_span_usage(const AttributeMap& attributes) {
  SpanTokenUsage out;
  IssueList& issues = out.issues;
  auto in = read_usage_field(attributes, kInputKeys, "input_tokens", issues);
  auto outp = read_usage_field(attributes, kOutputKeys, "output_tokens", issues);
  const auto cache_read = read_usage_field(attributes, kCacheReadKeys, "cache_read_tokens", issues);
  const auto cache_write =
      read_usage_field(attributes, kCacheWriteKeys, "cache_write_tokens", issues);
  const auto reasoning = read_usage_field(attributes, kReasoningKeys, "reasoning_tokens", issues);
  auto total = read_usage_field(attributes, kTotalKeys, "total_tokens", issues);
  // The Langfuse SDK's usage details, when the span reports no count of its own.
  if (!in && !outp && !total) {
    // Invalid attributes also leave the three counts empty, so the details can fill them in, but
    // the issues already recorded remain and keep the usage from being clean.
    if (auto details = langfuse_usage(attributes)) {
      in = details->input;
      outp = details->output;
      total = details->total;
    }
  }

  std::optional<std::int64_t> known;
  TotalSource source = TotalSource::Missing;
  bool decided = false;
  if (in && outp) {
    // Compared by subtraction because adding first could itself overflow. On overflow nothing is
    // decided, so a reported total is still used below; without one, the missing-total issue is
    // added as well.
    if (*in > kI64Max - *outp) {
      add_issue_code(issues, "token_total_overflow");
    } else {
      const std::int64_t sum = *in + *outp;
      decided = true;
      if (total) {
        // A reported total wins over the sum even when they differ: input 60, output 12 and total
        // 80 give 80 with an issue, while the same counts without a total give a derived 72.
        known = total;
        source = TotalSource::ReportedTotal;
        if (*total != sum)
          add_issue_code(issues, "reported_total_does_not_match_input_plus_output");
      } else {
        known = sum;
        source = TotalSource::DerivedFromReportedInputOutput;
      }
    }
  }
  if (!decided) {
    // Reached when input or output is missing, or their sum overflowed. A total alone is accepted
    // without an issue, but input alone is not taken as a total.
    if (total) {
      known = total;
      source = TotalSource::ReportedTotal;
    } else {
      add_issue_code(issues, "missing_total_token_usage");
    }
  }
  if (known) {
    // Only the step's 32-bit figure is capped; the token usage keeps the full total. A total of
    // 4294967296 gives 4294967295 step tokens and an issue.
    if (*known > static_cast<std::int64_t>(UINT32_MAX)) {
      add_issue_code(issues, "total_tokens_exceed_v1_u32_range");
      out.step_tokens = UINT32_MAX;
    } else {
      out.step_tokens = static_cast<std::uint32_t>(*known);
    }
  }
  out.provider_reported = known.has_value();
  // Must follow the last possible issue. A bad cache or reasoning count is enough to make the
  // usage unclean, even with a known total.
  out.clean = out.provider_reported && issues.empty();
  const UsageStatus estimate = status_of(known);

  TokenUsage& usage = out.token_usage;
  usage.cache_read_tokens = count_value(cache_read);
  usage.cache_write_tokens = count_value(cache_write);
  usage.estimate_status = estimate;
  usage.input_tokens = count_value(in);
  usage.output_tokens = count_value(outp);
  usage.reasoning_tokens = count_value(reasoning);
  usage.total_source = source;
  usage.total_tokens = count_value(known);
  // Computed last, from a usage whose counts, status and total source are already filled in.
  usage.provenance = counted_provenance(usage);
  return out;
}

NormalizationRecord build_normalization_record(std::size_t span_count, std::size_t step_count,
                                               std::size_t provider_reported_steps,
                                               std::size_t usage_expected_steps,
                                               std::size_t content_steps, bool enforcement_eligible,
                                               const IssueList& issues,
                                               std::vector<SpanEntry> entries) {
  // At least 1, so a trace with no steps gets a coverage of 0 instead of a division by zero; the
  // expected count below is guarded likewise.
  const double divisor = static_cast<double>(std::max<std::size_t>(step_count, 1));
  const double expected = static_cast<double>(std::max<std::size_t>(usage_expected_steps, 1));
  NormalizationRecord record;
  record.content_coverage = static_cast<double>(content_steps) / divisor;
  record.degraded = !enforcement_eligible;
  record.degraded_ingest = !enforcement_eligible;
  record.enforcement_eligible = enforcement_eligible;
  // All or nothing: 3 reporting steps of 4 expected give Missing beside a coverage of 0.75. Zero
  // expected steps also give Missing, though the two counts are then equal.
  record.estimate_status =
      usage_expected_steps > 0 && provider_reported_steps == usage_expected_steps
          ? UsageStatus::ProviderReported
          : UsageStatus::Missing;
  record.issues = issues;
  record.normalized_step_count = step_count;
  record.provider_token_coverage = static_cast<double>(provider_reported_steps) / expected;
  record.schema_version = kSchema;
  record.source_span_count = span_count;
  record.spans = std::move(entries);
  return record;
}

}  // namespace kf
