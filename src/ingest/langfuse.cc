#include "ingest/langfuse.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/json/json_document.h"
#include "core/json/json_writer.h"
#include "ingest/json_access.h"
#include "ingest/parent_links.h"

namespace kf {
namespace ingest {
namespace {

constexpr std::array<std::string_view, 4> kLangfuseTotalKeys = {"total", "totalTokens",
                                                                "total_tokens", "totalUsage"};
constexpr std::array<std::string_view, 4> kLangfuseInputKeys = {"input", "inputTokens",
                                                                "promptTokens", "prompt_tokens"};
constexpr std::array<std::string_view, 4> kLangfuseOutputKeys = {
    "output", "outputTokens", "completionTokens", "completion_tokens"};

// The first of `keys` whose member is a text.
template <std::size_t N>
const std::string* first_text(const JsonValue& v, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const std::string* text = text_member(v, key)) return text;
  }
  return nullptr;
}

const std::string* order_key(const JsonValue& observation) {
  static constexpr std::array<std::string_view, 4> kKeys = {"startTime", "start_time", "createdAt",
                                                            "timestamp"};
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

// Sorts `items` stably by the order key of each one's observation
// (`observation_of(item)`): keyless first, then by text; each key is found
// once.
template <class T, class ObservationOf>
void sort_by_order_key(std::vector<T>& items, ObservationOf&& observation_of) {
  if (items.size() < 2) return;
  std::vector<std::pair<const std::string*, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keyed.emplace_back(order_key(observation_of(items[i])), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (b.first == nullptr) return false;
    return a.first == nullptr || *a.first < *b.first;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keyed) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

// What an observation's type makes of it: a model call, a tool call, a span
// (a tool call only when it records one), or structure.
enum class ObservationType : std::uint8_t { Generation, Tool, Span, Other };

ObservationType observation_type(const JsonValue& observation) {
  const std::string* type = text_member(observation, "type");
  if (type == nullptr) return ObservationType::Other;
  const std::string kind = ascii_lower(*type);
  if (kind == "generation" || kind == "llm" || kind == "chat" || kind == "completion") {
    return ObservationType::Generation;
  }
  // A retrieval is a tool call, as retriever runs and spans are elsewhere.
  if (kind == "tool" || kind == "retriever") return ObservationType::Tool;
  if (kind == "span") return ObservationType::Span;
  return ObservationType::Other;
}

// The kind of step an observation gives.
enum class ObservationRole : std::uint8_t { ModelCall, ToolCall };

// The text form of a member's value: none for an absent member or null, a
// string's own text, the compact JSON text of anything else.
std::optional<std::string> value_as_text(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const std::string* text = as_text(value)) return *text;
  return json::to_compact_text(*value);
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

std::uint32_t observation_tokens(const JsonValue& observation) {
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

// Whether the member `key` of `v` is the text `expected`.
bool text_is(const JsonValue& v, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(v, key);
  return text != nullptr && *text == expected;
}

// Whether the metadata of a span (an object) records a tool call: the GenAI
// or OpenInference attributes of one (the attributes are looked for under
// "attributes" and on the metadata itself), or a run of LangGraph's tool node
// that is not one of its hidden channel writes.
bool records_tool_call(const JsonValue& metadata) {
  for (const JsonValue* where : {member(metadata, "attributes"), &metadata}) {
    if (where == nullptr || !where->is_object()) continue;
    if (text_member(*where, "gen_ai.tool.name") != nullptr) return true;
    if (text_is(*where, "gen_ai.operation.name", "execute_tool")) return true;
    if (const std::string* kind = text_member(*where, "openinference.span.kind")) {
      const std::string lower = ascii_lower(*kind);
      if (lower == "tool" || lower == "retriever") return true;
    }
  }
  if (!text_is(metadata, "langgraph_node", "tools")) return false;
  if (const JsonArray* tags = array_member(metadata, "tags")) {
    for (const JsonValue& tag : *tags) {
      const std::string* text = as_text(&tag);
      if (text != nullptr && *text == "langsmith:hidden") return false;
    }
  }
  return true;
}

// Whether a span records a tool call in its metadata: an object, or a JSON
// text holding one (as the UI download writes it).
bool span_records_tool_call(const JsonValue& observation) {
  const JsonValue* metadata = member(observation, "metadata");
  if (metadata == nullptr) return false;
  if (metadata->is_object()) return records_tool_call(*metadata);
  const std::string* text = as_text(metadata);
  if (text == nullptr) return false;
  auto parsed = json::read_json_document(*text);
  return parsed && parsed->is_object() && records_tool_call(*parsed);
}

// The parent of each observation, by "parentObservationId" against "id".
std::vector<std::size_t> observation_parents(const std::vector<const JsonValue*>& observations) {
  static constexpr std::array<std::string_view, 2> kParentKeys = {"parentObservationId",
                                                                  "parent_observation_id"};
  return parent_positions(
      observations.size(), [&](std::size_t i) { return text_member(*observations[i], "id"); },
      [&](std::size_t i) { return first_text(*observations[i], kParentKeys); });
}

// The call an event observation records: BeeAI writes one call as
// "{name}.start-N", "{name}.success-N" and "{name}.finish-N" (or
// ".error-N") observations of one type. The key is the type, the name and N;
// none for any other observation. `start` marks the ".start-N" record.
std::optional<std::string> call_event_key(const JsonValue& observation, bool& start) {
  const std::string* name = text_member(observation, "name");
  if (name == nullptr) return std::nullopt;
  const std::string_view text = *name;
  const std::size_t dash = text.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == text.size() ||
      text.find_first_not_of("0123456789", dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t dot = text.rfind('.', dash);
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view event = text.substr(dot + 1, dash - dot - 1);
  if (event != "start" && event != "success" && event != "finish" && event != "error") {
    return std::nullopt;
  }
  start = event == "start";
  const std::string* type = text_member(observation, "type");
  std::string key = type != nullptr ? *type : std::string();
  key += '\n';
  key.append(text.substr(0, dot)).append(text.substr(dash));
  return key;
}

// The event observations that repeat a call another observation records:
// of each call's records, the first that carries usage gives its step, else
// its ".start-N" record, else the first.
std::vector<bool> repeated_call_events(const std::vector<const JsonValue*>& observations,
                                       const std::vector<std::uint32_t>& tokens) {
  std::vector<bool> repeated(observations.size(), false);
  struct Kept {
    std::size_t index;
    bool start;
  };
  std::unordered_map<std::string, Kept> kept;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    bool start = false;
    auto key = call_event_key(*observations[i], start);
    if (!key) continue;
    auto [it, inserted] = kept.try_emplace(std::move(*key), Kept{i, start});
    if (inserted) continue;
    Kept& k = it->second;
    const bool better = tokens[k.index] == 0 && (tokens[i] != 0 || (start && !k.start));
    repeated[better ? k.index : i] = true;
    if (better) k = Kept{i, start};
  }
  return repeated;
}

// An observation that gives a step, with the tokens it counts.
struct StepSource {
  const JsonValue* observation;
  ObservationRole role;
  std::uint32_t tokens;
};

// The steps the observations give, in collection order, and the tokens of
// the structure observations that count (those with usage of their own and
// none below them).
struct LangfuseRun {
  std::vector<StepSource> steps;
  std::uint32_t structure_tokens = 0;
};

// Reads what the run did from its observations: a call recorded again by
// further event observations counts once (repeated_call_events); a
// GENERATION is a model call unless another GENERATION is below it (then it wraps them: no step,
// its roll-up not counted); a TOOL or RETRIEVER is a tool call, and so is a childless SPAN that
// records one; everything else is structure. The usage of a tool call or of structure is a roll-up,
// not counted, when something below it carries usage.
LangfuseRun read_langfuse_run(const std::vector<const JsonValue*>& observations) {
  const std::size_t n = observations.size();
  const std::vector<std::size_t> parents = observation_parents(observations);
  std::vector<ObservationType> types(n);
  std::vector<std::uint32_t> tokens(n);
  std::vector<bool> has_child(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    types[i] = observation_type(*observations[i]);
    tokens[i] = observation_tokens(*observations[i]);
    if (parents[i] != kNoParent) has_child[parents[i]] = true;
  }
  const auto nothing = [](std::size_t) { return false; };
  const std::vector<bool> generation_below = mark_ancestors(
      parents, [&](std::size_t i) { return types[i] == ObservationType::Generation; }, nothing);
  const std::vector<bool> usage_below = mark_ancestors(
      parents, [&](std::size_t i) { return tokens[i] != 0; }, nothing);
  const std::vector<bool> repeated = repeated_call_events(observations, tokens);
  LangfuseRun run;
  for (std::size_t i = 0; i < n; ++i) {
    if (repeated[i]) continue;
    const std::uint32_t own = usage_below[i] ? 0 : tokens[i];
    switch (types[i]) {
      case ObservationType::Generation:
        if (!generation_below[i]) {
          run.steps.push_back({observations[i], ObservationRole::ModelCall, tokens[i]});
        }
        continue;
      case ObservationType::Tool:
        run.steps.push_back({observations[i], ObservationRole::ToolCall, own});
        continue;
      case ObservationType::Span:
        if (!has_child[i] && span_records_tool_call(*observations[i])) {
          run.steps.push_back({observations[i], ObservationRole::ToolCall, own});
          continue;
        }
        break;
      case ObservationType::Other:
        break;
    }
    run.structure_tokens = saturating_add_u32(run.structure_tokens, own);
  }
  return run;
}

TraceStep langfuse_step(const StepSource& source, std::uint32_t id) {
  const JsonValue& observation = *source.observation;
  TraceStep step;
  step.id = id;
  const bool reasoning = source.role == ObservationRole::ModelCall;
  step.step_type = reasoning ? StepType::Reasoning : StepType::ToolCall;
  step.content = step_content(observation);
  step.tokens = source.tokens;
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

// What the export held when it gave no step: the observation count and the
// types, for the error ("3 observations (1 AGENT, 2 SPAN)").
std::string observations_found(const std::vector<const JsonValue*>& observations) {
  constexpr std::size_t kMaxTypesNamed = 8;
  std::map<std::string, std::size_t, std::less<>> types;
  std::size_t untyped = 0;
  for (const JsonValue* observation : observations) {
    if (const std::string* type = text_member(*observation, "type")) {
      ++types[*type];
    } else {
      ++untyped;
    }
  }
  std::string out = std::to_string(observations.size()) +
                    (observations.size() == 1 ? " observation (" : " observations (");
  std::size_t named = 0;
  for (const auto& [type, count] : types) {
    if (named == kMaxTypesNamed) {
      out += ", ...";
      break;
    }
    if (named++ != 0) out += ", ";
    out += std::to_string(count) + " " + type;
  }
  if (untyped != 0) {
    if (named != 0) out += ", ";
    out += std::to_string(untyped) + " without a type";
  }
  return out + ")";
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

// The trace object of a UI download ({"trace": {...}, "observations": [...]}),
// else null.
const JsonValue* trace_object(const JsonValue& root) {
  const JsonValue* trace = member(root, "trace");
  return trace != nullptr && trace->is_object() ? trace : nullptr;
}

// True when `a` goes strictly before `b`: `a` has no order key and `b` has
// one, or both have one and `a`'s is smaller in byte order.
bool compare_by_timestamp(const JsonValue& a, const JsonValue& b) {
  const std::string* ka = order_key(a);
  const std::string* kb = order_key(b);
  if (kb == nullptr) return false;
  return ka == nullptr || *ka < *kb;
}

// The first text under `keys` of the earliest observation (by
// compare_by_timestamp, collection order among equals) that has one.
template <std::size_t N>
const std::string* earliest_text(const std::vector<const JsonValue*>& observations,
                                 const std::array<std::string_view, N>& keys) {
  const JsonValue* best = nullptr;
  const std::string* text = nullptr;
  for (const JsonValue* observation : observations) {
    const std::string* found = first_text(*observation, keys);
    if (found == nullptr) continue;
    if (best == nullptr || compare_by_timestamp(*observation, *best)) {
      best = observation;
      text = found;
    }
  }
  return text;
}

// The observations of `root` in collection order, as pointers into `root`
// (which must outlive them): only objects, and `root` itself only when it
// has a text "type".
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
  } else if (const JsonValue* trace = trace_object(root);
             trace != nullptr && array_member(*trace, "observations") != nullptr) {
    collect_trace(*trace, out);
  } else if (text_member(root, "type") != nullptr) {
    out.push_back(&root);
  }
  // Only objects are observations.
  std::erase_if(out, [](const JsonValue* v) { return !v->is_object(); });
  return out;
}

}  // namespace

std::optional<std::uint64_t> read_usage_count(const JsonValue& usage,
                                              const std::array<std::string_view, 4>& keys) {
  for (std::string_view key : keys) {
    const JsonValue* count = member(usage, key);
    if (count == nullptr) continue;
    if (auto value = langfuse_count(*count)) return value;
  }
  return std::nullopt;
}

}  // namespace ingest

Result<Trace> parse_langfuse_export(std::string_view input) {
  auto root = json::read_json_document(input);
  if (!root) return fail(Error::with_cause("Invalid JSON in Langfuse export", root.error()));
  const std::vector<const JsonValue*> collected = ingest::collect_langfuse_observations(*root);
  if (collected.empty()) return fail("Langfuse export contains no observations");
  ingest::LangfuseRun run = ingest::read_langfuse_run(collected);
  if (run.steps.empty()) {
    return fail(
        "Langfuse export has no model or tool calls: " + ingest::observations_found(collected) +
        ", none a GENERATION, a TOOL or a childless SPAN recording a tool call");
  }
  ingest::sort_by_order_key(
      run.steps, [](const ingest::StepSource& s) -> const JsonValue& { return *s.observation; });

  Trace trace;
  static constexpr std::array<std::string_view, 3> kRootIds = {"id", "traceId", "trace_id"};
  static constexpr std::array<std::string_view, 2> kObservationIds = {"traceId", "trace_id"};
  static constexpr std::array<std::string_view, 3> kRootNames = {"name", "sessionId", "userId"};
  static constexpr std::array<std::string_view, 1> kName = {"name"};
  static constexpr std::array<std::string_view, 1> kModel = {"model"};
  const JsonValue* trace_object = ingest::trace_object(*root);

  const std::string* trace_id = ingest::first_text(*root, kRootIds);
  if (trace_id == nullptr && trace_object != nullptr) {
    trace_id = ingest::first_text(*trace_object, kRootIds);
  }
  if (trace_id == nullptr) trace_id = ingest::earliest_text(collected, kObservationIds);
  trace.trace_id = trace_id != nullptr ? *trace_id : std::string("langfuse-trace");

  // The trace's own name keeps one application's runs under one agent.
  const std::string* agent =
      trace_object != nullptr ? ingest::text_member(*trace_object, "name") : nullptr;
  if (agent == nullptr) agent = ingest::first_text(*root, kRootNames);
  if (agent == nullptr) agent = ingest::earliest_text(collected, kName);
  trace.agent_name = agent != nullptr ? *agent : std::string("langfuse-agent");
  trace.framework = "langfuse";

  std::uint32_t total = run.structure_tokens;
  trace.steps.reserve(run.steps.size());
  for (const ingest::StepSource& source : run.steps) {
    trace.steps.push_back(
        ingest::langfuse_step(source, static_cast<std::uint32_t>(trace.steps.size() + 1)));
    total = ingest::saturating_add_u32(total, trace.steps.back().tokens);
  }
  trace.total_tokens = total;
  trace.task_value_score = 1.0;

  trace.metadata["source"] = "langfuse-export";
  // The model is looked for in collection order.
  const std::string* model = ingest::first_text(*root, kModel);
  for (std::size_t i = 0; model == nullptr && i < collected.size(); ++i) {
    model = ingest::first_text(*collected[i], kModel);
  }
  if (model != nullptr) trace.metadata["model"] = *model;
  return trace;
}

}  // namespace kf
