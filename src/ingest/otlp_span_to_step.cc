#include "ingest/otlp_span_to_step.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/json_access.h"
#include "ingest/otlp_genai_content.h"

namespace kf {
namespace {

constexpr std::string_view kMixedIssue = "mixed_trace_export_filtered_by_legacy_parser";
constexpr std::string_view kMixedWarning =
    "export contained spans from multiple OTEL traces; only the most-common traceId was kept";
constexpr std::string_view kContentSuffix = ".content";

// Where a step's input or output text is drawn from.
struct TextSources {
  std::array<std::string_view, 3> keys;  // whole-text attributes, in order (empty: unused)
  std::string_view indexed_prefix;       // "{prefix}{N}.content"
  std::array<std::string_view, 4> event_names;
  std::string_view event_key;  // besides "content", "body" and "*.content"
};

constexpr TextSources kInputSources = {
    {"gen_ai.prompt", "gen_ai.input.messages", "gen_ai.system_instructions"},
    "gen_ai.prompt.",
    {"gen_ai.user.message", "gen_ai.content.prompt", "gen_ai.input.messages",
     "gen_ai.system.message"},
    "gen_ai.prompt"};

constexpr TextSources kOutputSources = {
    {"gen_ai.completion", "gen_ai.output.messages", ""},
    "gen_ai.completion.",
    {"gen_ai.choice", "gen_ai.output.messages", "gen_ai.assistant.message",
     "gen_ai.content.completion"},
    "gen_ai.completion"};

std::optional<StepType> operation_step_type(std::string_view op) {
  if (op == "chat" || op == "generate" || op == "text_completion" || op == "generate_content") {
    return StepType::Reasoning;
  }
  if (op == "tool" || op == "execute_tool") return StepType::ToolCall;
  return std::nullopt;
}

// The step type of a GenAI span, or none for any other span.
std::optional<StepType> classify(const Span& span, const AttributeMap& attributes) {
  if (const AttributeValue* op = attributes.find("gen_ai.operation.name")) {
    if (const std::string* text = op->string()) {
      if (auto t = operation_step_type(*text)) return t;
    }
  }
  for (const Attribute& a : span.attributes) {
    if (a.key.starts_with("gen_ai.")) return StepType::Reasoning;
  }
  return std::nullopt;
}

// The index N of "{prefix}{N}.content": an optional "+" and one or more
// digits within 64 bits; none for any other key.
std::optional<std::uint64_t> content_index(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size() + kContentSuffix.size() || !key.starts_with(prefix) ||
      !key.ends_with(kContentSuffix)) {
    return std::nullopt;
  }
  return ingest::parse_count_text(
      key.substr(prefix.size(), key.size() - prefix.size() - kContentSuffix.size()));
}

void add_content(const AttributeValue& v, IssueList& issues, std::vector<std::string>& parts) {
  if (auto text = attribute_content_text(v, issues)) parts.push_back(std::move(*text));
}

// The parts of one text of a span, from its three kinds of sources.
std::vector<std::string> collect_text(const Span& span, const AttributeMap& attributes,
                                      const TextSources& src, IssueList& issues) {
  std::vector<std::string> parts;
  for (std::string_view key : src.keys) {
    if (key.empty()) continue;
    if (const AttributeValue* v = attributes.find(key)) add_content(*v, issues, parts);
  }
  // Indexed keys: each distinct key once, at its first position in the list
  // and with its map value, then ordered by index (stably, so keys with the
  // same index in different spellings keep list order).
  std::vector<std::pair<std::uint64_t, std::string>> indexed;
  std::set<std::string_view> seen;
  for (const Attribute& a : span.attributes) {
    auto n = content_index(a.key, src.indexed_prefix);
    if (!n || !seen.insert(a.key).second) continue;
    if (auto text = attribute_content_text(*attributes.find(a.key), issues)) {
      indexed.emplace_back(*n, std::move(*text));
    }
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, text] : indexed) parts.push_back(std::move(text));
  for (const SpanEvent& ev : span.events) {
    if (std::find(src.event_names.begin(), src.event_names.end(), ev.name) ==
        src.event_names.end()) {
      continue;
    }
    for (const Attribute& a : ev.attributes) {
      if (a.key == "content" || a.key == "body" || a.key == src.event_key ||
          a.key.ends_with(kContentSuffix)) {
        add_content(a.value, issues, parts);
      }
    }
  }
  return parts;
}

// The tool name under `key` when present: its text, or the span name when
// the value is not a text.
std::optional<std::string> tool_name_under(const AttributeMap& attributes, std::string_view key,
                                           const Span& span) {
  const AttributeValue* v = attributes.find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* text = v->string()) return *text;
  return span.name;
}

std::optional<std::string> join_present(std::vector<std::optional<std::string>> texts) {
  std::vector<std::string> present;
  for (auto& t : texts) {
    if (t) present.push_back(std::move(*t));
  }
  return join_trimmed_texts(present);
}

SpanEntry span_entry(const Span& span) {
  SpanEntry e;
  e.span_id = span.spanId;
  if (span.parentSpanId && !span.parentSpanId->empty()) e.parent_span_id = *span.parentSpanId;
  return e;
}

}  // namespace

std::optional<JsonValue> read_structured_attribute(const AttributeMap& attributes,
                                                   std::string_view first,
                                                   std::string_view second, IssueList& issues) {
  const AttributeValue* v = attributes.find(first);
  if (v == nullptr) v = attributes.find(second);
  if (v == nullptr) return std::nullopt;
  auto value = attribute_value_to_json(*v);
  if (!value) {
    add_issue_code(issues, "unsupported_structured_content");
    return std::nullopt;
  }
  if (value->is_string()) {
    json::Reader r(value->get_ref<const std::string&>());
    JsonValue parsed;
    if (r.read_any_into(parsed) && r.end_of_text()) return parsed;
  }
  return value;
}

std::optional<std::string> attribute_text(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const std::string_view trimmed = ingest::trim_space(value.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return json::to_compact_text(value);
}

std::optional<std::string> attribute_content_text(const AttributeValue& value, IssueList& issues) {
  auto plain = attribute_value_to_json(value);
  if (!plain) {
    add_issue_code(issues, "unsupported_structured_content");
    return std::nullopt;
  }
  std::vector<std::string> pieces;
  extract_message_text(*plain, pieces);
  auto text = join_trimmed_texts(pieces);
  if (!text) add_issue_code(issues, "unusable_structured_content");
  return text;
}

std::optional<std::string> join_trimmed_texts(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  for (const std::string& t : texts) size += t.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined.push_back(' ');
    joined += texts[i];
  }
  const std::string_view trimmed = ingest::trim_space(joined);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == joined.size()) return joined;
  return std::string(trimmed);
}

Trace convert_spans_to_trace(std::span<const TaggedSpan* const> spans, std::string trace_id,
                             std::string agent_name, bool filtered_from_mixed_export) {
  Trace trace;
  IssueList global;
  std::vector<SpanEntry> entries;
  entries.reserve(spans.size());
  std::size_t provider_reported_steps = 0;
  std::size_t content_steps = 0;
  bool enforcement = !filtered_from_mixed_export;
  if (filtered_from_mixed_export) add_issue_code(global, kMixedIssue);

  for (const TaggedSpan* tagged : spans) {
    const Span& span = *tagged->span;
    const AttributeMap attributes(span.attributes);
    SpanTokenUsage usage = normalize_span_usage(attributes);
    const auto type = classify(span, attributes);
    SpanEntry entry = span_entry(span);
    entry.token_usage = std::move(usage.token_usage);
    if (!type) {
      entry.normalization_status = NormalizationStatus::IgnoredNonGenaiSpan;
      entry.content_status = ContentStatus::NotApplicable;
      entry.issues = std::move(usage.issues);
      entries.push_back(std::move(entry));
      continue;
    }

    TraceStep step;
    step.id = static_cast<std::uint32_t>(trace.steps.size() + 1);
    step.step_type = *type;
    step.tokens = usage.step_tokens;
    IssueList issues = std::move(usage.issues);
    if (!usage.clean) enforcement = false;
    std::optional<JsonValue> result;
    if (*type == StepType::ToolCall) {
      step.tool_name = tool_name_under(attributes, "gen_ai.tool.name", span);
      if (!step.tool_name) step.tool_name = tool_name_under(attributes, "gen_ai.tool.call.name", span);
      if (!step.tool_name) step.tool_name = span.name;
      step.tool_params = read_structured_attribute(attributes, "gen_ai.tool.call.arguments",
                                                   "gen_ai.tool.arguments", issues);
      result = read_structured_attribute(attributes, "gen_ai.tool.call.result",
                                         "gen_ai.tool.result", issues);
      step.tool_success = !span.status || !span.status->code ||
                          !SpanStatusCode::is_error(*span.status->code);
    }
    if (usage.provider_reported) ++provider_reported_steps;

    step.input_context = join_trimmed_texts(collect_text(span, attributes, kInputSources, issues));
    auto output_text = join_trimmed_texts(collect_text(span, attributes, kOutputSources, issues));
    step.output = join_present(
        {std::move(output_text), result ? attribute_text(*result) : std::nullopt});

    auto content = join_present({step.input_context, step.output,
                                 step.tool_params ? attribute_text(*step.tool_params) : std::nullopt});
    if (content) {
      step.content = std::move(*content);
      entry.content_status = ContentStatus::Normalized;
      ++content_steps;
    } else {
      add_issue_code(issues, "content_missing_used_span_name");
      step.content = span.name;
      entry.content_status = ContentStatus::SpanNameFallback;
      enforcement = false;
    }

    if (const AttributeValue* name = attributes.find("gen_ai.agent.name"); name && name->string()) {
      step.agent_id = *name->string();
    } else if (tagged->resource_agent_name && *tagged->resource_agent_name != agent_name) {
      step.agent_id = tagged->resource_agent_name;
    }

    for (const std::string& code : issues) add_issue_code(global, code);
    entry.normalization_status = NormalizationStatus::Normalized;
    entry.step_id = step.id;
    entry.issues = std::move(issues);
    entries.push_back(std::move(entry));
    if (span.status && span.status->message) step.tool_error = span.status->message;
    trace.total_tokens = ingest::saturating_add_u32(trace.total_tokens, step.tokens);
    trace.steps.push_back(std::move(step));
  }

  if (trace.steps.empty() && !spans.empty()) {
    add_issue_code(global, "no_usable_genai_steps");
    enforcement = false;
  }
  if (filtered_from_mixed_export) trace.metadata["warning"] = kMixedWarning;
  // Packed: as generic JSON the record would take several times the steps.
  trace.metadata.put_packed(
      "otlp", std::make_shared<const PackedRecord<NormalizationRecord>>(build_normalization_record(
                  spans.size(), trace.steps.size(), provider_reported_steps, content_steps,
                  enforcement, global, std::move(entries))));
  trace.trace_id = std::move(trace_id);
  trace.agent_name = std::move(agent_name);
  trace.framework = "otel";
  trace.task_value_score = 1.0;
  return trace;
}

}  // namespace kf
