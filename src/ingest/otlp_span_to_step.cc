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
// The span entry code of an agent span whose usage its GenAI descendants
// carry again.
constexpr std::string_view kAgentRolledUpIssue = "agent_span_rolled_up";

// Where a step's input or output text is drawn from.
struct TextSources {
  std::array<std::string_view, 3> keys;  // whole-text attributes, in order (empty: unused)
  std::string_view indexed_prefix;       // "{prefix}{N}.content"
  std::array<std::string_view, 4> event_names;
  std::string_view event_key;  // besides "content", "body" and "*.content"
  std::string_view message_event;  // whose "message" attribute is content too
  // OpenInference spellings, read when the GenAI sources give no text:
  // "{prefix}{N}.message.content" in index order, else the whole-text key.
  std::string_view openinference_prefix;
  std::string_view openinference_key;
};

constexpr TextSources kInputSources = {
    {"gen_ai.prompt", "gen_ai.input.messages", "gen_ai.system_instructions"},
    "gen_ai.prompt.",
    {"gen_ai.user.message", "gen_ai.content.prompt", "gen_ai.input.messages",
     "gen_ai.system.message"},
    "gen_ai.prompt",
    "",
    "llm.input_messages.",
    "input.value"};

constexpr TextSources kOutputSources = {
    {"gen_ai.completion", "gen_ai.output.messages", ""},
    "gen_ai.completion.",
    {"gen_ai.choice", "gen_ai.output.messages", "gen_ai.assistant.message",
     "gen_ai.content.completion"},
    "gen_ai.completion",
    "gen_ai.choice",
    "llm.output_messages.",
    "output.value"};

constexpr std::string_view kOpenInferenceSuffix = ".message.content";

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
  // Spans of the OpenInference conventions carry no "gen_ai." key.
  if (const AttributeValue* kind = attributes.find("openinference.span.kind")) {
    if (const std::string* text = kind->string()) {
      if (*text == "LLM") return StepType::Reasoning;
      if (*text == "TOOL") return StepType::ToolCall;
    }
  }
  return std::nullopt;
}

bool is_agent_operation(const AttributeValue* op) {
  const std::string* text = op != nullptr ? op->string() : nullptr;
  return text != nullptr && (*text == "invoke_agent" || *text == "create_agent");
}

// Which spans are agent spans rolled up into their descendants, and the
// nearest such span above each span that names its agent.
struct AgentRollup {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<bool> rolled_up;          // empty when no span is rolled up
  std::vector<std::size_t> named_agent;  // per span: a rolled-up ancestor, or kNone
};

// An "invoke_agent" or "create_agent" span with a GenAI span among its
// descendants (through parentSpanId, within these spans) is rolled up: its
// run's model calls report the usage again. Spans are found by their first
// occurrence of a spanId; a parent cycle ends each walk.
AgentRollup agent_rollup(std::span<const TaggedSpan* const> spans) {
  AgentRollup out;
  const std::size_t n = spans.size();
  // Most exports hold no agent span: one pass over the attributes decides
  // (the key's length is compared first).
  static constexpr std::string_view kOperationKey = "gen_ai.operation.name";
  std::vector<bool> agent(n, false);
  bool any_agent = false;
  for (std::size_t i = 0; i < n; ++i) {
    const AttributeValue* op = nullptr;
    for (const Attribute& a : spans[i]->span->attributes) {
      if (std::string_view(a.key) == kOperationKey) op = &a.value;
    }
    agent[i] = is_agent_operation(op);
    any_agent = any_agent || agent[i];
  }
  if (!any_agent) return out;

  std::vector<std::pair<std::string_view, std::size_t>> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.emplace_back(spans[i]->span->spanId, i);
  std::stable_sort(ids.begin(), ids.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> parent(n, AgentRollup::kNone);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::string>& p = spans[i]->span->parentSpanId;
    if (!p || p->empty()) continue;
    auto it = std::lower_bound(ids.begin(), ids.end(), std::string_view(*p),
                               [](const auto& e, std::string_view key) { return e.first < key; });
    if (it != ids.end() && it->first == *p && it->second != i) parent[i] = it->second;
  }

  std::vector<bool> genai_below(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Span& span = *spans[i]->span;
    if (!classify(span, AttributeMap(span.attributes))) continue;
    // An ancestor already marked has had its own ancestors marked.
    for (std::size_t p = parent[i]; p != AgentRollup::kNone && p != i && !genai_below[p];
         p = parent[p]) {
      genai_below[p] = true;
    }
  }
  out.rolled_up.assign(n, false);
  std::vector<bool> names(n, false);
  bool any_rolled = false;
  for (std::size_t i = 0; i < n; ++i) {
    out.rolled_up[i] = agent[i] && genai_below[i];
    any_rolled = any_rolled || out.rolled_up[i];
    if (!out.rolled_up[i]) continue;
    for (const Attribute& a : spans[i]->span->attributes) {
      if (a.key == "gen_ai.agent.name") names[i] = a.value.string() != nullptr;
    }
  }
  if (!any_rolled) {
    out.rolled_up.clear();
    return out;
  }

  // Each span's nearest named rolled-up ancestor, resolved once per span
  // along the path to the first span already resolved.
  out.named_agent.assign(n, AgentRollup::kNone);
  enum : std::uint8_t { kOpen, kOnPath, kDone };
  std::vector<std::uint8_t> state(n, kOpen);
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < n; ++i) {
    path.clear();
    std::size_t j = i;
    while (j != AgentRollup::kNone && state[j] == kOpen) {
      state[j] = kOnPath;
      path.push_back(j);
      j = parent[j];
    }
    // j is none, resolved, or on the path (a cycle, resolved no further).
    std::size_t above = AgentRollup::kNone;
    if (j != AgentRollup::kNone) {
      above = names[j] ? j : (state[j] == kDone ? out.named_agent[j] : AgentRollup::kNone);
    }
    for (std::size_t k = path.size(); k-- > 0;) {
      const std::size_t x = path[k];
      out.named_agent[x] = above;
      state[x] = kDone;
      above = names[x] ? x : above;
    }
  }
  return out;
}

// The index N of "{prefix}{N}.content": an optional "+" and one or more
// digits within 64 bits; none for any other key.
std::optional<std::uint64_t> content_index(std::string_view key, std::string_view prefix,
                                           std::string_view suffix = kContentSuffix) {
  if (key.size() < prefix.size() + suffix.size() || !key.starts_with(prefix) ||
      !key.ends_with(suffix)) {
    return std::nullopt;
  }
  return ingest::parse_count_text(
      key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
}

void add_content(const AttributeValue& v, IssueList& issues, std::vector<std::string>& parts) {
  if (auto text = attribute_content_text(v, issues)) parts.push_back(std::move(*text));
}

// Indexed keys "{prefix}{N}{suffix}": each distinct key once, at its first
// position in the list and with its map value, then ordered by index
// (stably, so keys with the same index in different spellings keep list
// order).
void add_indexed_content(const Span& span, const AttributeMap& attributes,
                         std::string_view prefix, std::string_view suffix, IssueList& issues,
                         std::vector<std::string>& parts) {
  std::vector<std::pair<std::uint64_t, std::string>> indexed;
  std::set<std::string_view> seen;
  for (const Attribute& a : span.attributes) {
    auto n = content_index(a.key, prefix, suffix);
    if (!n || !seen.insert(a.key).second) continue;
    if (auto text = attribute_content_text(*attributes.find(a.key), issues)) {
      indexed.emplace_back(*n, std::move(*text));
    }
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, text] : indexed) parts.push_back(std::move(text));
}

// The parts of one text of a span, from its three kinds of sources.
std::vector<std::string> collect_text(const Span& span, const AttributeMap& attributes,
                                      const TextSources& src, IssueList& issues) {
  std::vector<std::string> parts;
  for (std::string_view key : src.keys) {
    if (key.empty()) continue;
    if (const AttributeValue* v = attributes.find(key)) add_content(*v, issues, parts);
  }
  add_indexed_content(span, attributes, src.indexed_prefix, kContentSuffix, issues, parts);
  for (const SpanEvent& ev : span.events) {
    if (std::find(src.event_names.begin(), src.event_names.end(), ev.name) ==
        src.event_names.end()) {
      continue;
    }
    const bool message_event = !src.message_event.empty() && ev.name == src.message_event;
    for (const Attribute& a : ev.attributes) {
      if (a.key == "content" || a.key == "body" || a.key == src.event_key ||
          a.key.ends_with(kContentSuffix) || (message_event && a.key == "message")) {
        add_content(a.value, issues, parts);
      }
    }
  }
  return parts;
}

// The text of the OpenInference sources: the indexed message contents, else
// the whole-text key (unless `skip_whole_key`, when that value serves as
// the tool's arguments).
std::optional<std::string> openinference_text(const Span& span, const AttributeMap& attributes,
                                              const TextSources& src, bool skip_whole_key,
                                              IssueList& issues) {
  std::vector<std::string> parts;
  add_indexed_content(span, attributes, src.openinference_prefix, kOpenInferenceSuffix, issues,
                      parts);
  auto text = join_trimmed_texts(parts);
  if (text || skip_whole_key) return text;
  if (const AttributeValue* v = attributes.find(src.openinference_key)) {
    return attribute_content_text(*v, issues);
  }
  return std::nullopt;
}

// Input or output text: the GenAI sources, else the OpenInference ones.
std::optional<std::string> span_text(const Span& span, const AttributeMap& attributes,
                                     const TextSources& src, bool skip_openinference_key,
                                     IssueList& issues) {
  auto text = join_trimmed_texts(collect_text(span, attributes, src, issues));
  if (text) return text;
  return openinference_text(span, attributes, src, skip_openinference_key, issues);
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

// The model an OpenInference span names in "llm.model_name", where the
// GenAI model keys of the same span win; none for a span without that key,
// so traces of GenAI spans alone carry no model.
std::optional<std::string> openinference_model(const AttributeMap& attributes) {
  const AttributeValue* named = attributes.find("llm.model_name");
  if (named == nullptr || named->string() == nullptr) return std::nullopt;
  for (std::string_view key : {"gen_ai.response.model", "gen_ai.request.model"}) {
    if (const AttributeValue* v = attributes.find(key); v && v->string()) return *v->string();
  }
  return *named->string();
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

  const AgentRollup rollup = agent_rollup(spans);
  std::optional<std::string> model;

  for (std::size_t index = 0; index < spans.size(); ++index) {
    const TaggedSpan* tagged = spans[index];
    const Span& span = *tagged->span;
    const AttributeMap attributes(span.attributes);
    SpanTokenUsage usage = normalize_span_usage(attributes);
    const auto type = classify(span, attributes);
    SpanEntry entry = span_entry(span);
    entry.token_usage = std::move(usage.token_usage);
    const bool rolled_up = !rollup.rolled_up.empty() && rollup.rolled_up[index];
    if (!type || rolled_up) {
      // A rolled-up agent span gives no step and its usage is not counted:
      // its descendants' steps carry that usage.
      entry.normalization_status = NormalizationStatus::IgnoredNonGenaiSpan;
      entry.content_status = ContentStatus::NotApplicable;
      entry.issues = std::move(usage.issues);
      if (rolled_up) add_issue_code(entry.issues, kAgentRolledUpIssue);
      entries.push_back(std::move(entry));
      continue;
    }

    TraceStep step;
    step.id = static_cast<std::uint32_t>(trace.steps.size() + 1);
    step.step_type = *type;
    step.tokens = usage.step_tokens;
    IssueList issues = std::move(usage.issues);
    if (!usage.clean) enforcement = false;
    std::optional<JsonValue> params;
    std::optional<JsonValue> result;
    // Set when the OpenInference input text stands in for the arguments.
    bool input_value_as_arguments = false;
    if (*type == StepType::ToolCall) {
      step.tool_name = tool_name_under(attributes, "gen_ai.tool.name", span);
      if (!step.tool_name) step.tool_name = tool_name_under(attributes, "gen_ai.tool.call.name", span);
      if (!step.tool_name) step.tool_name = tool_name_under(attributes, "tool.name", span);
      if (!step.tool_name) step.tool_name = span.name;
      // The GenAI keys, else the OpenInference parameters, else its input.
      if (attributes.find("gen_ai.tool.call.arguments") || attributes.find("gen_ai.tool.arguments")) {
        params = read_structured_attribute(attributes, "gen_ai.tool.call.arguments",
                                           "gen_ai.tool.arguments", issues);
      } else if (attributes.find("tool.parameters")) {
        params = read_structured_attribute(attributes, "tool.parameters", "tool.parameters", issues);
      } else if (attributes.find(kInputSources.openinference_key)) {
        params = read_structured_attribute(attributes, kInputSources.openinference_key,
                                           kInputSources.openinference_key, issues);
        input_value_as_arguments = true;
      }
      // The tree stays at hand for the step's content below.
      step.tool_params = params;
      result = read_structured_attribute(attributes, "gen_ai.tool.call.result",
                                         "gen_ai.tool.result", issues);
      step.tool_success = !span.status || !span.status->code ||
                          !SpanStatusCode::is_error(*span.status->code);
    }
    if (usage.provider_reported) ++provider_reported_steps;

    step.input_context =
        span_text(span, attributes, kInputSources, input_value_as_arguments, issues);
    auto output_text = span_text(span, attributes, kOutputSources, false, issues);
    step.output = join_present(
        {std::move(output_text), result ? attribute_text(*result) : std::nullopt});

    auto content = join_present({step.input_context.to_optional(), step.output,
                                 params ? attribute_text(*params) : std::nullopt});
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

    const std::size_t agent_span =
        rollup.named_agent.empty() ? AgentRollup::kNone : rollup.named_agent[index];
    if (const AttributeValue* name = attributes.find("gen_ai.agent.name"); name && name->string()) {
      step.agent_id = *name->string();
    } else if (agent_span != AgentRollup::kNone) {
      // The rolled-up agent span above names the agent of its run.
      step.agent_id = *AttributeMap(spans[agent_span]->span->attributes)
                           .find("gen_ai.agent.name")
                           ->string();
    } else if (tagged->resource_agent_name && *tagged->resource_agent_name != agent_name) {
      step.agent_id = tagged->resource_agent_name;
    }
    if (!model) model = openinference_model(attributes);

    for (const std::string& code : issues) add_issue_code(global, code);
    entry.normalization_status = NormalizationStatus::Normalized;
    entry.step_id = step.id;
    entry.issues = std::move(issues);
    entries.push_back(std::move(entry));
    // An empty message is no message: the protobuf form always carries one.
    if (span.status && span.status->message && !span.status->message->empty()) {
      step.tool_error = span.status->message;
    }
    trace.total_tokens = ingest::saturating_add_u32(trace.total_tokens, step.tokens);
    trace.steps.push_back(std::move(step));
  }

  if (trace.steps.empty() && !spans.empty()) {
    add_issue_code(global, "no_usable_genai_steps");
    enforcement = false;
  }
  if (filtered_from_mixed_export) trace.metadata["warning"] = kMixedWarning;
  if (model) trace.metadata["model"] = std::move(*model);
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
