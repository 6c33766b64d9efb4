#include "ingest/langfuse.h"

#include <algorithm>
#include <utility>

#include "core/json/json_writer.h"
#include "ingest/json_access.h"

namespace kf {
namespace ingest {
namespace {

constexpr std::array<std::string_view, 4> kLangfuseTotalKeys = {"total", "totalTokens", "total_tokens",
                                                        "totalUsage"};
constexpr std::array<std::string_view, 4> kLangfuseInputKeys = {"input", "inputTokens", "promptTokens",
                                                        "prompt_tokens"};
constexpr std::array<std::string_view, 4> kLangfuseOutputKeys = {"output", "outputTokens",
                                                         "completionTokens", "completion_tokens"};

// The first of `keys` whose member is a text.
template <std::size_t N>
const std::string* first_text(const JsonValue& v, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const std::string* text = text_member(v, key)) return text;
  }
  return nullptr;
}

const std::string* order_key(const JsonValue& observation) {
  static constexpr std::array<std::string_view, 4> kKeys = {"startTime", "start_time",
                                                            "createdAt", "timestamp"};
  return first_text(observation, kKeys);
}

// ASCII-only lower-casing: enough for the fixed words, which are ASCII.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool is_reasoning(const JsonValue& observation) {
  const std::string* type = text_member(observation, "type");
  const std::string kind = ascii_lower(type != nullptr ? *type : std::string_view());
  if (kind == "llm" || kind == "chat" || kind == "generation" || kind == "completion") return true;
  if (kind == "span" || kind == "tool" || kind == "retriever") return false;
  return has_member(observation, "model");
}

std::string step_content(const JsonValue& observation) {
  std::string content;
  bool any = false;
  for (std::string_view key : {"input", "prompt", "output", "completion"}) {
    auto text = value_as_text(member(observation, key));
    if (!text || text->empty()) continue;
    if (any) content.push_back('\n');
    content += *text;
    any = true;
  }
  if (any) return content;
  if (const std::string* name = text_member(observation, "name")) return *name;
  return "langfuse observation";
}

// A "usage" that holds no count at all: null, or an object whose count
// members are all null or absent (the API leaves it so when the counts went
// to "usageDetails").
bool usage_without_counts(const JsonValue& usage) {
  if (usage.is_null()) return true;
  if (!usage.is_object()) return false;
  for (const auto* keys : {&kLangfuseTotalKeys, &kLangfuseInputKeys, &kLangfuseOutputKeys}) {
    for (std::string_view key : *keys) {
      const JsonValue* count = member(usage, key);
      if (count != nullptr && !count->is_null()) return false;
    }
  }
  return true;
}

// A value that reads as a count: a non-negative integer, or a text of an
// optional "+" and digits, within 64 bits.
std::optional<std::uint64_t> langfuse_count(const JsonValue& count) {
  if (count.is_number()) return non_negative_integer(count);
  if (const std::string* text = as_text(&count)) return parse_count_text(*text);
  return std::nullopt;
}

// "usageDetails" without a total: the sum of every member that holds a count
// (input, output, cache and reasoning counts alike), as its total is formed.
std::uint64_t usage_details_sum(const JsonValue& details) {
  std::uint64_t sum = 0;
  if (!details.is_object()) return sum;
  for (const auto& [key, count] : details.get_ref<const JsonObject&>()) {
    if (auto value = langfuse_count(count)) sum = saturating_add(sum, *value);
  }
  return sum;
}

std::uint32_t step_tokens(const JsonValue& observation) {
  const JsonValue* usage = member(observation, "usage");
  const JsonValue* details = member(observation, "usageDetails");
  const JsonValue* snake_details = member(observation, "usage_details");
  if (usage != nullptr && (details != nullptr || snake_details != nullptr) &&
      usage_without_counts(*usage)) {
    usage = nullptr;
  }
  if (usage == nullptr) usage = details;
  if (usage == nullptr) usage = snake_details;
  // Without a usage record the counts may stand on the observation itself.
  if (usage == nullptr) usage = &observation;
  if (auto total = read_usage_count(*usage, kLangfuseTotalKeys)) return saturate_u32(*total);
  if (usage == details) return saturate_u32(usage_details_sum(*details));
  const std::uint64_t input = read_usage_count(*usage, kLangfuseInputKeys).value_or(0);
  const std::uint64_t output = read_usage_count(*usage, kLangfuseOutputKeys).value_or(0);
  return saturate_u32(saturating_add(input, output));
}

TraceStep langfuse_step(const JsonValue& observation, std::uint32_t id) {
  TraceStep step;
  step.id = id;
  const bool reasoning = is_reasoning(observation);
  step.step_type = reasoning ? StepType::Reasoning : StepType::ToolCall;
  step.content = step_content(observation);
  step.tokens = step_tokens(observation);
  const JsonValue* input = member(observation, "input");
  if (!reasoning) {
    const std::string* name = text_member(observation, "name");
    step.tool_name = name != nullptr ? *name : std::string("langfuse_observation");
    const std::string* level = text_member(observation, "level");
    step.tool_success = level == nullptr || *level != "ERROR";
  }
  if (input != nullptr) step.tool_params = *input;
  const JsonValue* error = member(observation, "statusMessage");
  if (error == nullptr) error = member(observation, "error");
  if (const std::string* text = as_text(error)) step.tool_error = *text;
  step.input_context = value_as_text(input != nullptr ? input : member(observation, "prompt"));
  const JsonValue* output = member(observation, "output");
  step.output = value_as_text(output != nullptr ? output : member(observation, "completion"));
  return step;
}

// The observations of one trace: its "observations" list, else itself.
void collect_trace(const JsonValue& trace, std::vector<const JsonValue*>& out) {
  if (const JsonArray* observations = array_member(trace, "observations")) {
    for (const JsonValue& observation : *observations) out.push_back(&observation);
  } else {
    out.push_back(&trace);
  }
}

// The observations of a list: of traces when an element has "observations",
// else of observations.
void collect_list(const JsonArray& elements, std::vector<const JsonValue*>& out) {
  const bool traces_list = std::any_of(elements.begin(), elements.end(), [](const JsonValue& e) {
    return has_member(e, "observations");
  });
  for (const JsonValue& element : elements) {
    if (traces_list) {
      collect_trace(element, out);
    } else {
      out.push_back(&element);
    }
  }
}

// The "data" array of a list response of the public API (an object with a
// "data" array and a "meta" object), else null.
const JsonArray* list_response_data(const JsonValue& root) {
  const JsonValue* meta = member(root, "meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  return array_member(root, "data");
}

}  // namespace

std::vector<const JsonValue*> collect_langfuse_observations(const JsonValue& root) {
  std::vector<const JsonValue*> out;
  if (const JsonArray* observations = array_member(root, "observations")) {
    for (const JsonValue& observation : *observations) out.push_back(&observation);
  } else if (const JsonArray* traces = array_member(root, "traces")) {
    for (const JsonValue& trace : *traces) collect_trace(trace, out);
  } else if (const JsonArray* data = list_response_data(root)) {
    collect_list(*data, out);
  } else if (root.is_array()) {
    collect_list(root.get_ref<const JsonArray&>(), out);
  } else {
    out.push_back(&root);
  }
  return out;
}

bool compare_by_timestamp(const JsonValue& a, const JsonValue& b) {
  const std::string* ka = order_key(a);
  const std::string* kb = order_key(b);
  if (kb == nullptr) return false;
  return ka == nullptr || *ka < *kb;
}

void sort_langfuse_observations(std::vector<const JsonValue*>& observations) {
  if (observations.size() < 2) return;
  std::vector<std::pair<const std::string*, const JsonValue*>> keyed;
  keyed.reserve(observations.size());
  for (const JsonValue* observation : observations) {
    keyed.emplace_back(order_key(*observation), observation);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (b.first == nullptr) return false;
    return a.first == nullptr || *a.first < *b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) observations[i] = keyed[i].second;
}

std::optional<std::uint64_t> read_usage_count(const JsonValue& usage,
                                              const std::array<std::string_view, 4>& keys) {
  for (std::string_view key : keys) {
    const JsonValue* count = member(usage, key);
    if (count == nullptr) continue;
    if (auto value = langfuse_count(*count)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> value_as_text(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const std::string* text = as_text(value)) return *text;
  return json::to_compact_text(*value);
}

}  // namespace ingest

Result<Trace> parse_langfuse_export(std::string_view input) {
  auto root = ingest::read_json_document(input);
  if (!root) return fail(Error::with_cause("Invalid JSON in Langfuse export", root.error()));
  const std::vector<const JsonValue*> collected = ingest::collect_langfuse_observations(*root);
  if (collected.empty()) return fail("Langfuse export contains no observations");
  std::vector<const JsonValue*> sorted = collected;
  ingest::sort_langfuse_observations(sorted);

  Trace trace;
  static constexpr std::array<std::string_view, 3> kRootIds = {"id", "traceId", "trace_id"};
  static constexpr std::array<std::string_view, 2> kObservationIds = {"traceId", "trace_id"};
  static constexpr std::array<std::string_view, 3> kRootNames = {"name", "sessionId", "userId"};
  static constexpr std::array<std::string_view, 1> kName = {"name"};
  static constexpr std::array<std::string_view, 1> kModel = {"model"};

  const std::string* trace_id = ingest::first_text(*root, kRootIds);
  for (std::size_t i = 0; trace_id == nullptr && i < sorted.size(); ++i) {
    trace_id = ingest::first_text(*sorted[i], kObservationIds);
  }
  trace.trace_id = trace_id != nullptr ? *trace_id : std::string("langfuse-trace");

  const std::string* agent = ingest::first_text(*root, kRootNames);
  for (std::size_t i = 0; agent == nullptr && i < sorted.size(); ++i) {
    agent = ingest::first_text(*sorted[i], kName);
  }
  trace.agent_name = agent != nullptr ? *agent : std::string("langfuse-agent");
  trace.framework = "langfuse";

  std::uint32_t total = 0;
  trace.steps.reserve(sorted.size());
  for (const JsonValue* observation : sorted) {
    trace.steps.push_back(
        ingest::langfuse_step(*observation, static_cast<std::uint32_t>(trace.steps.size() + 1)));
    total = ingest::saturating_add_u32(total, trace.steps.back().tokens);
  }
  trace.total_tokens = total;
  trace.task_value_score = 1.0;

  trace.metadata["source"] = "langfuse-export";
  // The model is looked for in collection order, before sorting.
  const std::string* model = ingest::first_text(*root, kModel);
  for (std::size_t i = 0; model == nullptr && i < collected.size(); ++i) {
    model = ingest::first_text(*collected[i], kModel);
  }
  if (model != nullptr) trace.metadata["model"] = *model;
  return trace;
}

}  // namespace kf
