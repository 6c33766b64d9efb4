#include "ingest/otlp_span_part.h"

#include <array>
#include <set>
#include <span>
#include <utility>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "ingest/json_access.h"
#include "ingest/otlp_genai_content.h"

namespace kf {
namespace {

constexpr std::string_view kContentSuffix = ".content";

// Where a step's input or output text is drawn from.
struct TextSources {
  std::array<std::string_view, 3> keys;  // whole-text attributes, in order (empty: unused)
  std::string_view indexed_prefix;       // "{prefix}{N}.content"
  std::array<std::string_view, 4> event_names;
  std::string_view event_key;      // besides "content", "body" and "*.content"
  std::string_view message_event;  // whose "message" attribute is content too
  // OpenInference spellings, read when the GenAI sources give no text:
  // "{prefix}{N}.message.content" in index order, else the whole-text key.
  std::string_view openinference_prefix;
  std::string_view openinference_key;
  // The Vercel AI SDK's whole text, read when neither of the above gives one,
  // then the Langfuse SDK's.
  std::string_view vercel_key;
  std::string_view langfuse_key;
};

constexpr TextSources kInputSources = {
    {"gen_ai.prompt", "gen_ai.input.messages", "gen_ai.system_instructions"},
    "gen_ai.prompt.",
    {"gen_ai.user.message", "gen_ai.content.prompt", "gen_ai.input.messages",
     "gen_ai.system.message"},
    "gen_ai.prompt",
    "",
    "llm.input_messages.",
    "input.value",
    "ai.prompt.messages",
    "langfuse.observation.input"};

constexpr TextSources kOutputSources = {{"gen_ai.completion", "gen_ai.output.messages", ""},
                                        "gen_ai.completion.",
                                        {"gen_ai.choice", "gen_ai.output.messages",
                                         "gen_ai.assistant.message", "gen_ai.content.completion"},
                                        "gen_ai.completion",
                                        "gen_ai.choice",
                                        "llm.output_messages.",
                                        "output.value",
                                        "ai.response.text",
                                        "langfuse.observation.output"};

constexpr std::string_view kOpenInferenceSuffix = ".message.content";

std::optional<StepType> operation_step_type(std::string_view op) {
  if (op == "chat" || op == "generate" || op == "text_completion" || op == "generate_content") {
    return StepType::Reasoning;
  }
  if (op == "tool" || op == "execute_tool") return StepType::ToolCall;
  return std::nullopt;
}

// The Vercel AI SDK's spans name their operation in "ai.operationId" (and
// in the span name): the text calls and their provider calls are model
// calls, "ai.toolCall" a tool execution.
std::optional<StepType> vercel_step_type(const Span& span, const AttributeMap& attributes) {
  std::string_view op = span.name;
  if (const AttributeValue* id = attributes.find("ai.operationId"); id && id->string()) {
    op = *id->string();
  }
  if (op == "ai.toolCall") return StepType::ToolCall;
  if (op == "ai.generateText" || op == "ai.streamText" || op == "ai.generateText.doGenerate" ||
      op == "ai.streamText.doStream") {
    return StepType::Reasoning;
  }
  return std::nullopt;
}

// The span kind OpenLLMetry (Traceloop) writes, or none.
const std::string* traceloop_span_kind(const AttributeMap& attributes) {
  const AttributeValue* kind = attributes.find("traceloop.span.kind");
  return kind != nullptr ? kind->string() : nullptr;
}

// The observation type the Langfuse SDK's exporter writes, or none.
const std::string* langfuse_observation_type(const AttributeMap& attributes) {
  const AttributeValue* type = attributes.find("langfuse.observation.type");
  return type != nullptr ? type->string() : nullptr;
}

// An OpenLLMetry workflow, task or agent span, or a Langfuse agent
// observation: structure over the calls it wraps, rolled up as an agent span
// is.
bool is_wrapper_structure(const AttributeMap& attributes) {
  const std::string* kind = traceloop_span_kind(attributes);
  if (kind != nullptr && (*kind == "workflow" || *kind == "task" || *kind == "agent")) return true;
  const std::string* type = langfuse_observation_type(attributes);
  return type != nullptr && *type == "agent";
}

// The step type of a GenAI span, or none for any other span.
std::optional<StepType> classify(const Span& span, const AttributeMap& attributes) {
  if (const AttributeValue* op = attributes.find("gen_ai.operation.name")) {
    if (const std::string* text = op->string()) {
      if (auto t = operation_step_type(*text)) return t;
    }
  }
  // OpenLLMetry's own spans carry "gen_ai." keys (the agent name) beside
  // their kind, which decides.
  if (const std::string* kind = traceloop_span_kind(attributes)) {
    if (*kind == "tool") return StepType::ToolCall;
    if (is_wrapper_structure(attributes)) return std::nullopt;
  }
  // The Langfuse SDK's exporter writes no "gen_ai." key: a generation is a
  // model call, a tool a tool call, every other observation structure.
  if (const std::string* type = langfuse_observation_type(attributes)) {
    if (*type == "generation") return StepType::Reasoning;
    if (*type == "tool") return StepType::ToolCall;
    return std::nullopt;
  }
  // Before the "gen_ai." test: the SDK's provider calls carry "gen_ai." keys
  // too, its tool calls may.
  if (auto t = vercel_step_type(span, attributes)) return t;
  for (const Attribute& a : span.attributes) {
    if (a.key.starts_with("gen_ai.")) return StepType::Reasoning;
  }
  // Spans of the OpenInference conventions carry no "gen_ai." key. A
  // retriever's search is a tool call, as a retriever run is in LangSmith.
  if (const AttributeValue* kind = attributes.find("openinference.span.kind")) {
    if (const std::string* text = kind->string()) {
      if (*text == "LLM") return StepType::Reasoning;
      if (*text == "TOOL" || *text == "RETRIEVER") return StepType::ToolCall;
    }
  }
  return std::nullopt;
}

bool is_agent_operation(const AttributeValue* op) {
  const std::string* text = op != nullptr ? op->string() : nullptr;
  return text != nullptr && (*text == "invoke_agent" || *text == "create_agent");
}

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
void add_indexed_content(const Span& span, const AttributeMap& attributes, std::string_view prefix,
                         std::string_view suffix, IssueList& issues,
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
  text = openinference_text(span, attributes, src, skip_openinference_key, issues);
  if (text) return text;
  if (const AttributeValue* v = attributes.find(src.vercel_key)) {
    return attribute_content_text(*v, issues);
  }
  if (skip_openinference_key) return std::nullopt;
  if (const AttributeValue* v = attributes.find(src.langfuse_key)) {
    return attribute_content_text(*v, issues);
  }
  return std::nullopt;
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

// The model an OpenInference span names in "llm.model_name" (or a Langfuse
// generation in "langfuse.observation.model.name"), where the GenAI model
// keys of the same span win; none for a span without that key, so traces of
// GenAI spans alone carry no model.
std::optional<std::string> named_model(const AttributeMap& attributes) {
  const AttributeValue* named = attributes.find("llm.model_name");
  if (named == nullptr) named = attributes.find("langfuse.observation.model.name");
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

}  // namespace

std::optional<JsonValue> read_structured_attribute(const AttributeMap& attributes,
                                                   std::string_view first, std::string_view second,
                                                   IssueList& issues) {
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

namespace {

// The token usage of a part's text: every member may be absent.
struct PartTokenUsage {
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<UsageStatus> estimate_status;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<UsageProvenance> provenance;
  std::optional<std::uint64_t> reasoning_tokens;
  bool total_derived = false;  // the total and its source derived from input and output
  std::optional<TotalSource> total_source;
  std::optional<std::uint64_t> total_tokens;
};

PartTokenUsage part_token_usage(const TokenUsage& u) {
  const bool derived = total_derived_from_counts(u);
  PartTokenUsage out{u.cache_read_tokens, u.cache_write_tokens, std::nullopt,
                     u.input_tokens,      u.output_tokens,      std::nullopt,
                     u.reasoning_tokens,  derived,              std::nullopt,
                     derived ? std::nullopt : u.total_tokens};
  const UsageProvenance counted = counted_provenance(u);
  if (u.estimate_status != counted.total_tokens) out.estimate_status = u.estimate_status;
  if (u.provenance != counted) out.provenance = u.provenance;
  if (!derived && u.total_source != TotalSource::Missing) out.total_source = u.total_source;
  return out;
}

}  // namespace
}  // namespace kf

namespace kf::json {
KF_JSON_RECORD_NAMED(PartTokenUsage, "TokenUsage", KF_OPTIONAL(cache_read_tokens, Omit::WhenAbsent),
                     KF_OPTIONAL(cache_write_tokens, Omit::WhenAbsent),
                     KF_OPTIONAL(estimate_status, Omit::WhenAbsent),
                     KF_OPTIONAL(input_tokens, Omit::WhenAbsent),
                     KF_OPTIONAL(output_tokens, Omit::WhenAbsent),
                     KF_OPTIONAL(provenance, Omit::WhenAbsent),
                     KF_OPTIONAL(reasoning_tokens, Omit::WhenAbsent),
                     KF_DEFAULTED(total_derived, Omit::WhenFalse),
                     KF_OPTIONAL(total_source, Omit::WhenAbsent),
                     KF_OPTIONAL(total_tokens, Omit::WhenAbsent));

Status PartTokenUsageCodec::read(Reader& r, TokenUsage& v) {
  PartTokenUsage read;
  if (auto s = Codec<PartTokenUsage>::read(r, read); !s) return s;
  v.cache_read_tokens = read.cache_read_tokens;
  v.cache_write_tokens = read.cache_write_tokens;
  v.input_tokens = read.input_tokens;
  v.output_tokens = read.output_tokens;
  v.reasoning_tokens = read.reasoning_tokens;
  v.total_tokens = read.total_tokens;
  v.total_source = read.total_source.value_or(TotalSource::Missing);
  if (read.total_derived) restore_derived_total(v);
  const UsageProvenance counted = counted_provenance(v);
  v.estimate_status = read.estimate_status.value_or(counted.total_tokens);
  v.provenance = read.provenance.value_or(counted);
  return {};
}

void PartTokenUsageCodec::write(Out o, const TokenUsage& v) {
  Codec<PartTokenUsage>::write(o, part_token_usage(v));
}

JsonValue PartTokenUsageCodec::to_value(const TokenUsage& v) {
  return Codec<PartTokenUsage>::to_value(part_token_usage(v));
}
}  // namespace kf::json

namespace kf {

KF_JSON_RECORD_DEFINE(SpanPart)

std::optional<SpanStartKey> unix_nano_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // value * 10 + digit fits when value < kMax / 10, or equals it and the
  // digit is at most kMax % 10 (constants, so no 128-bit division per digit).
  constexpr SpanStartKey kMax = ~SpanStartKey{0};
  constexpr SpanStartKey kTenth = kMax / 10;
  constexpr unsigned kLastDigit = static_cast<unsigned>(kMax % 10);
  SpanStartKey value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(ch - '0');
    if (value > kTenth || (value == kTenth && digit > kLastDigit)) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool span_times_before(const SpanTimeKeys& a, const SpanTimeKeys& b) {
  // An absent key sorts after every present one.
  const auto before = [](const std::optional<SpanStartKey>& x,
                         const std::optional<SpanStartKey>& y) {
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x < *y;
  };
  if (before(a.start, b.start)) return true;
  if (before(b.start, a.start)) return false;
  return before(a.end, b.end);
}

namespace {

// A pair of keys a tool execution's arguments or result are read under (the
// second when the first is absent); `input_as_arguments`: the key holds the
// span's input text, which then stands in for the arguments.
struct StructuredSource {
  std::string_view first;
  std::string_view second;
  bool input_as_arguments = false;
};

// The producers' keys for a tool execution's arguments and result, in the
// order of preference.
constexpr StructuredSource kToolArgumentSources[] = {
    {"gen_ai.tool.call.arguments", "gen_ai.tool.arguments"},
    {"tool.parameters", "tool.parameters"},
    {"ai.toolCall.args", "ai.toolCall.args"},
    {"traceloop.entity.input", "traceloop.entity.input"},
    {kInputSources.langfuse_key, kInputSources.langfuse_key, true},
    {kInputSources.openinference_key, kInputSources.openinference_key, true}};
constexpr StructuredSource kToolResultSources[] = {
    {"gen_ai.tool.call.result", "gen_ai.tool.result"},
    {"ai.toolCall.result", "ai.toolCall.result"},
    {"traceloop.entity.output", "traceloop.entity.output"},
    {kOutputSources.langfuse_key, kOutputSources.langfuse_key}};

// The first of `sources` whose keys the span holds either of; none when it
// holds none.
const StructuredSource* first_source_held(const AttributeMap& attributes,
                                          std::span<const StructuredSource> sources) {
  for (const StructuredSource& source : sources) {
    if (attributes.find(source.first) || attributes.find(source.second)) return &source;
  }
  return nullptr;
}

// The structured arguments and result of a tool execution, kept for the
// step's texts.
struct ToolValues {
  std::optional<JsonValue> params;
  std::optional<JsonValue> result;
  // Set when the OpenInference (or Langfuse) input text stands in for the
  // arguments.
  bool input_value_as_arguments = false;
};

// Reads a tool execution's name, arguments, result and success into `step`.
ToolValues read_tool_fields(const Span& span, const AttributeMap& attributes, TraceStep& step,
                            IssueList& issues) {
  ToolValues tool;
  step.tool_name = tool_name_under(attributes, "gen_ai.tool.name", span);
  if (!step.tool_name) step.tool_name = tool_name_under(attributes, "gen_ai.tool.call.name", span);
  if (!step.tool_name) step.tool_name = tool_name_under(attributes, "tool.name", span);
  if (!step.tool_name) step.tool_name = tool_name_under(attributes, "ai.toolCall.name", span);
  if (!step.tool_name) {
    step.tool_name = tool_name_under(attributes, "traceloop.entity.name", span);
  }
  if (!step.tool_name) step.tool_name = span.name;
  // The GenAI keys, else the OpenInference parameters, else the Vercel AI
  // SDK's, else OpenLLMetry's, else the Langfuse or OpenInference input.
  if (const StructuredSource* source = first_source_held(attributes, kToolArgumentSources)) {
    tool.params = read_structured_attribute(attributes, source->first, source->second, issues);
    tool.input_value_as_arguments = source->input_as_arguments;
  }
  // The tree stays at hand for the step's content.
  step.tool_params = tool.params;
  if (const StructuredSource* source = first_source_held(attributes, kToolResultSources)) {
    tool.result = read_structured_attribute(attributes, source->first, source->second, issues);
  }
  step.tool_success =
      !span.status || !span.status->code || !SpanStatusCode::is_error(*span.status->code);
  return tool;
}

// Sets the step's input, output and content (the span name when the span
// gives no text) and its error message.
void read_step_texts(const Span& span, const AttributeMap& attributes, const ToolValues& tool,
                     TraceStep& step, SpanPart& part, IssueList& issues) {
  step.input_context =
      span_text(span, attributes, kInputSources, tool.input_value_as_arguments, issues);
  auto output_text = span_text(span, attributes, kOutputSources, false, issues);
  step.output = join_present(
      {std::move(output_text), tool.result ? attribute_text(*tool.result) : std::nullopt});

  auto content = join_present({step.input_context.to_optional(), step.output,
                               tool.params ? attribute_text(*tool.params) : std::nullopt});
  if (content) {
    step.content = std::move(*content);
  } else {
    add_issue_code(issues, "content_missing_used_span_name");
    step.content = span.name;
    part.span_name_content = true;
  }
  // An empty message is no message: the protobuf form always carries one.
  if (span.status && span.status->message && !span.status->message->empty()) {
    step.tool_error = span.status->message;
  }
}

}  // namespace

SpanPart span_part(const TaggedSpan& tagged) {
  const Span& span = *tagged.span;
  const AttributeMap attributes(span.attributes);
  SpanPart part;
  part.span_id = span.spanId;
  if (span.parentSpanId && !span.parentSpanId->empty()) part.parent_span_id = *span.parentSpanId;
  part.start_time = span.startTimeUnixNano;
  part.end_time = span.endTimeUnixNano;
  part.resource_agent_name = tagged.resource_agent_name;
  if (tagged.scope_name != nullptr && !tagged.scope_name->empty()) part.scope = *tagged.scope_name;
  part.agent_operation = is_agent_operation(attributes.find("gen_ai.operation.name"));
  if (const AttributeValue* name = attributes.find("gen_ai.agent.name"); name && name->string()) {
    part.agent_attribute = *name->string();
  }
  part.model = named_model(attributes);
  SpanTokenUsage usage = normalize_span_usage(attributes);
  part.token_usage = usage.token_usage;
  part.usage_issues = usage.issues;
  part.provider_reported = usage.provider_reported;
  const auto type = classify(span, attributes);
  if (!type) {
    part.agent_operation = part.agent_operation || is_wrapper_structure(attributes);
    return part;
  }

  TraceStep step;
  step.step_type = *type;
  step.tokens = usage.step_tokens;
  IssueList issues = std::move(usage.issues);
  part.usage_clean = usage.clean;
  part.usage_expected = true;
  // Tools carry no token usage by nature: one that reports none lacks
  // nothing. One that reports some is held to it.
  if (*type == StepType::ToolCall && usage.token_usage.provenance == UsageProvenance{} &&
      issues.size() == 1 && issues.front() == "missing_total_token_usage") {
    issues.clear();
    part.usage_clean = true;
    part.usage_expected = false;
  }
  ToolValues tool;
  if (*type == StepType::ToolCall) tool = read_tool_fields(span, attributes, step, issues);
  read_step_texts(span, attributes, tool, step, part, issues);
  part.step = std::move(step);
  part.step_issues = std::move(issues);
  return part;
}

std::vector<SpanPart> span_parts_of(const std::vector<TaggedSpan>& spans) {
  std::vector<SpanPart> parts;
  parts.reserve(spans.size());
  for (const TaggedSpan& s : spans) parts.push_back(span_part(s));
  return parts;
}

void sort_span_parts(std::vector<SpanPart>& parts) {
  sort_in_step_order(parts, [](const SpanPart& p) {
    return SpanTimeKeys{unix_nano_key(p.start_time), unix_nano_key(p.end_time)};
  });
}

}  // namespace kf
