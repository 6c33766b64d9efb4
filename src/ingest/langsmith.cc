#include "ingest/langsmith.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

#include "core/json/json_document.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/value_reader.h"
#include "core/text/format.h"
#include "ingest/json_access.h"

namespace kf {
namespace ingest {
namespace {

constexpr std::string_view kRunName = "struct LangSmithRun";

// --- reading one run from a value tree -------------------------------------

Result<LangSmithRun> read_run(JsonValue& value, std::uint32_t depth);

// Defined below, after the readers and steps they use.
Error langsmith_depth_error();
std::optional<std::uint64_t> read_usage_total(const JsonValue& usage);
std::optional<std::string> message_content_text(const JsonValue& message);
Status attach_child_runs(LangSmithRun& run, std::vector<LangSmithRun>& runs,
                         LangSmithChildIndex& index, std::uint32_t depth);
void prepare_langsmith_run(LangSmithRun& run, std::uint32_t depth = 0);

Status read_text(JsonValue& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type_value(v, "a string"));
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Status read_opt_text(JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto s = read_text(v, text); !s) return s;
  out = std::move(text);
  return {};
}

Status read_opt_u64(JsonValue& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return {};
    }
    return fail("invalid value: " + describe_value(v) + ", expected u64");
  }
  return fail(invalid_type_value(v, "u64"));
}

// Epoch milliseconds within the range of a JavaScript date (what the JS
// tracer writes) as RFC 3339 text, so they sort like the text form.
constexpr double kMaxEpochMillis = 8.64e15;

Status read_start_time(JsonValue& v, std::optional<std::string>& out) {
  if (!v.is_number()) return read_opt_text(v, out);
  double millis = 0;
  if (v.is_number_unsigned()) {
    millis = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    millis = static_cast<double>(v.get<std::int64_t>());
  } else {
    millis = std::floor(v.get<double>());
  }
  if (!(millis >= -kMaxEpochMillis && millis <= kMaxEpochMillis)) {
    return fail("invalid value: " + describe_value(v) + ", expected epoch milliseconds");
  }
  const auto whole = static_cast<std::int64_t>(millis);
  std::int64_t seconds = whole / 1000;
  std::int64_t rest = whole % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  out = text::format_rfc3339_utc(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
  return {};
}

// One key of a run: how its value is read and whether it must be present.
// Absent keys keep the defaults of LangSmithRun. Errors of `read` are the
// value's own; child_runs passes a nested run's error on as that run gave it.
struct RunField {
  std::string_view key;
  Status (*read)(LangSmithRun& run, JsonValue& v, std::uint32_t depth);
  bool required;
};

// The keys in declaration order, which is also the positional order.
constexpr RunField kRunFields[] = {
    {"id", [](LangSmithRun& run, JsonValue& v, std::uint32_t) { return read_text(v, run.id); },
     false},
    {"name", [](LangSmithRun& run, JsonValue& v, std::uint32_t) { return read_text(v, run.name); },
     true},
    {"run_type",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) { return read_text(v, run.run_type); },
     true},
    {"inputs",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) -> Status {
       run.inputs = std::move(v);
       return {};
     },
     false},
    {"outputs",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) -> Status {
       run.outputs = std::move(v);
       return {};
     },
     false},
    {"error",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) { return read_opt_text(v, run.error); },
     false},
    {"extra",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) -> Status {
       if (v.is_null()) {
         run.extra.reset();
       } else {
         run.extra = std::move(v);
       }
       return {};
     },
     false},
    {"child_runs",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t depth) -> Status {
       run.child_runs.clear();
       // The SDK's run model writes null for a run without nested children.
       if (v.is_null()) return {};
       if (!v.is_array()) return fail(invalid_type_value(v, "a sequence"));
       for (JsonValue& element : v.get_ref<JsonArray&>()) {
         auto child = read_run(element, depth + 1);
         if (!child) return fail(child.error());
         run.child_runs.push_back(std::move(*child));
       }
       return {};
     },
     false},
    {"parent_run_id",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) {
       return read_opt_text(v, run.parent_run_id);
     },
     false},
    {"trace_id",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) { return read_opt_text(v, run.trace_id); },
     false},
    {"start_time",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) {
       return read_start_time(v, run.start_time);
     },
     false},
    {"total_tokens",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) {
       return read_opt_u64(v, run.total_tokens);
     },
     false},
    {"prompt_tokens",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) {
       return read_opt_u64(v, run.prompt_tokens);
     },
     false},
    {"completion_tokens",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) {
       return read_opt_u64(v, run.completion_tokens);
     },
     false},
    {"tags",
     [](LangSmithRun& run, JsonValue& v, std::uint32_t) -> Status {
       run.tags.clear();
       if (v.is_null()) return {};  // the SDK's default for a run without tags
       if (!v.is_array()) return fail(invalid_type_value(v, "a sequence"));
       for (JsonValue& element : v.get_ref<JsonArray&>()) {
         std::string tag;
         if (auto s = read_text(element, tag); !s) return s;
         run.tags.push_back(std::move(tag));
       }
       return {};
     },
     false},
};

constexpr std::size_t kRunFieldCount = std::size(kRunFields);
// A positional run needs its values up to run_type.
constexpr std::size_t kRunMinElements = 3;

// The run an error names: `run "ID"` when its id is a text, else `run
// without an id`.
std::string run_label(const std::string* id) {
  return id != nullptr ? "run \"" + *id + "\"" : std::string("run without an id");
}

// Reads the value of field `i` into `run`; a refusal names the field and the
// run. `run_id` is the run's id once read into `run`, else null, and then
// `id_value` (the id member or first positional value, not yet moved) names
// the run. A nested run's error already names its own run and passes
// unchanged.
Status read_field(LangSmithRun& run, std::size_t i, JsonValue& v, const std::string* run_id,
                  const JsonValue* id_value, std::uint32_t depth) {
  const bool nested = kRunFields[i].key == "child_runs" && v.is_array();
  auto s = kRunFields[i].read(run, v, depth);
  if (s || nested) return s;
  return fail(run_label(run_id != nullptr ? run_id : as_text(id_value)) + ": field `" +
              std::string(kRunFields[i].key) + "`: " + s.error().message());
}

Result<LangSmithRun> read_run(JsonValue& value, std::uint32_t depth) {
  // Trees from the JSON reader nest runs far less deeply than this; the
  // guard is for values built in code.
  if (depth >= kLangSmithMaxDepth) return fail(langsmith_depth_error());
  LangSmithRun run;
  if (value.is_object()) {
    bool seen[kRunFieldCount] = {};
    // The id is looked at where it stands until it has been read into the
    // run (keys before "id" are read first).
    const JsonValue* id_value = member(value, "id");
    bool id_read = false;
    // Members come in the object's key order, so of several faults the one
    // under the smallest key is reported.
    for (auto& [key, member_value] : value.get_ref<JsonObject&>()) {
      for (std::size_t i = 0; i < kRunFieldCount; ++i) {
        if (kRunFields[i].key != key) continue;
        seen[i] = true;
        if (auto s = read_field(run, i, member_value, id_read ? &run.id : nullptr, id_value, depth);
            !s) {
          return fail(s.error());
        }
        id_read = id_read || i == 0;
        break;
      }
    }
    for (std::size_t i = 0; i < kRunFieldCount; ++i) {
      if (kRunFields[i].required && !seen[i]) {
        return fail(run_label(id_read ? &run.id : nullptr) + ": missing field `" +
                    std::string(kRunFields[i].key) + "`");
      }
    }
    return run;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<JsonArray&>();
    const std::size_t n = elements.size();
    const JsonValue* id_value = n != 0 ? &elements[0] : nullptr;
    for (std::size_t i = 0; i < n && i < kRunFieldCount; ++i) {
      if (auto s = read_field(run, i, elements[i], i != 0 ? &run.id : nullptr, id_value, depth);
          !s) {
        return fail(s.error());
      }
    }
    if (n < kRunMinElements) {
      return fail("invalid length " + std::to_string(n) + ", expected " + std::string(kRunName) +
                  " with " + std::to_string(kRunFieldCount) + " elements");
    }
    if (n > kRunFieldCount) {
      return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    return run;
  }
  return fail(invalid_type_value(value, kRunName));
}

// --- steps -------------------------------------------------------------------

// The member at `path` below `v`, or null.
const JsonValue* member_path(const JsonValue* v, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (v == nullptr) return nullptr;
    v = member(*v, key);
  }
  return v;
}

// The count of a usage object whose members have the given names: its total
// when that is a non-negative integer, else input + output (saturating) when
// either is; none otherwise. An empty `total_key` means the object has none.
std::optional<std::uint64_t> usage_counts(const JsonValue* usage, std::string_view input_key,
                                          std::string_view output_key, std::string_view total_key) {
  if (usage == nullptr) return std::nullopt;
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const JsonValue* m = key.empty() ? nullptr : member(*usage, key);
    return m != nullptr ? non_negative_integer(*m) : std::nullopt;
  };
  if (auto total = count(total_key)) return total;
  const auto input = count(input_key);
  const auto output = count(output_key);
  if (!input && !output) return std::nullopt;
  return saturating_add(input.value_or(0), output.value_or(0));
}

// The token count of the run's own fields and of the usage objects the
// LangSmith SDK writes; none when none of them holds a count.
std::optional<std::uint64_t> recorded_run_tokens(const LangSmithRun& run) {
  if (run.total_tokens) return *run.total_tokens;
  if (run.prompt_tokens)
    return saturating_add(*run.prompt_tokens, run.completion_tokens.value_or(0));
  if (run.completion_tokens) return *run.completion_tokens;
  if (const JsonValue* llm_output = member(run.outputs, "llm_output")) {
    if (const JsonValue* usage = member(*llm_output, "token_usage")) {
      if (auto total = read_usage_total(*usage)) return *total;
    }
  }
  if (const JsonValue* usage = member(run.outputs, "usage_metadata")) {
    if (auto total = read_usage_total(*usage)) return *total;
  }
  if (run.extra) {
    // The first member found decides over the other, even when it holds no
    // count.
    const JsonValue* usage = member(*run.extra, "usage_metadata");
    if (usage == nullptr) usage = member(*run.extra, "token_usage");
    if (usage != nullptr) return read_usage_total(*usage);
  }
  return std::nullopt;
}

// The first generation of an llm run's outputs ("generations" is a list of
// lists), or null.
const JsonValue* first_generation(const JsonValue& outputs) {
  const JsonArray* generations = array_member(outputs, "generations");
  if (generations == nullptr || generations->empty() || !generations->front().is_array() ||
      generations->front().empty()) {
    return nullptr;
  }
  return &generations->front().front();
}

// The token count of the usage the LangChain tracers write, where the run
// records none of its own: the Python tracer's llm_output.usage (Anthropic
// models), the JS tracer's llmOutput.tokenUsage, the usage_metadata of the
// first generation's message, and the metadata's usage_metadata.
std::optional<std::uint64_t> tracer_run_tokens(const LangSmithRun& run) {
  const JsonValue* outputs = &run.outputs;
  if (auto n = usage_counts(member_path(outputs, {"llm_output", "usage"}), "input_tokens",
                            "output_tokens", "")) {
    return n;
  }
  if (auto n = usage_counts(member_path(outputs, {"llmOutput", "tokenUsage"}), "promptTokens",
                            "completionTokens", "totalTokens")) {
    return n;
  }
  if (const JsonValue* generation = first_generation(run.outputs)) {
    const JsonValue* usage = member_path(generation, {"message", "kwargs", "usage_metadata"});
    if (auto n = usage_counts(usage, "input_tokens", "output_tokens", "total_tokens")) return n;
  }
  if (run.extra) {
    const JsonValue* usage = member_path(&*run.extra, {"metadata", "usage_metadata"});
    if (auto n = usage_counts(usage, "input_tokens", "output_tokens", "total_tokens")) return n;
  }
  return std::nullopt;
}

std::uint64_t run_tokens(const LangSmithRun& run) {
  if (auto n = recorded_run_tokens(run)) return *n;
  return tracer_run_tokens(run).value_or(0);
}

// The output text of a tool or retriever run: outputs.output when a text or
// a message (a LangChain tool's ToolMessage) with text content, else
// outputs.outputs (what the SDK's traceable wrapper writes) as its text or
// its compact JSON; none otherwise.
std::optional<std::string> tool_output_text(const LangSmithRun& run) {
  if (const JsonValue* output = member(run.outputs, "output")) {
    if (const std::string* text = as_text(output)) return *text;
    if (output->is_object()) {
      if (auto text = message_content_text(*output)) return text;
    }
  }
  const JsonValue* outputs = member(run.outputs, "outputs");
  if (outputs == nullptr || outputs->is_null()) return std::nullopt;
  if (const std::string* text = as_text(outputs)) return *text;
  return json::to_compact_text(*outputs);
}

// The text of the first generation: its "text" when not empty, else the
// content of its message (LangChain JS leaves the text empty beside it).
std::string generation_text(const JsonValue& outputs) {
  const JsonValue* first = first_generation(outputs);
  if (first == nullptr) return std::string();
  const std::string* text = text_member(*first, "text");
  if (text != nullptr && !text->empty()) return *text;
  if (const JsonValue* message = member(*first, "message")) {
    if (auto content = message_content_text(*message)) return std::move(*content);
  }
  return text != nullptr ? *text : std::string();
}

std::string llm_text(const LangSmithRun& run) {
  std::string input;
  if (const JsonArray* messages = array_member(run.inputs, "messages")) {
    bool any = false;
    for (const JsonValue& message : *messages) {
      auto text = message_content_text(message);
      if (!text) continue;
      if (any) input.push_back(' ');
      input += *text;
      any = true;
    }
  }
  const std::string generation = generation_text(run.outputs);
  input.push_back(' ');
  input += generation;
  return std::string(trim_space(input));
}

TraceStep langsmith_step(LangSmithRun& run, const std::optional<std::string>& agent,
                         std::uint32_t id) {
  const bool tool = run.run_type == "tool" || run.run_type == "retriever";
  const bool llm = run.run_type == "llm";
  std::optional<std::string> output;
  if (tool) {
    output = tool_output_text(run);
  } else if (const std::string* text = text_member(run.outputs, "output")) {
    output = *text;
  }
  TraceStep step;
  step.id = id;
  step.step_type = tool ? StepType::ToolCall : StepType::Reasoning;
  // A compact text is written into a growing buffer; the step keeps it at
  // its length, since a long trace holds one or two such texts a step.
  const auto compact_text = [](const JsonValue& v) {
    std::string text = json::to_compact_text(v);
    text.shrink_to_fit();
    return text;
  };
  if (tool) {
    step.content = output.value_or(std::string());
  } else if (llm) {
    step.content = llm_text(run);
  } else {
    step.content = compact_text(run.inputs);
  }
  step.tokens = saturate_u32(run_tokens(run));
  if (const JsonValue* messages = member(run.inputs, "messages")) {
    step.input_context = compact_text(*messages);
  }
  step.output = std::move(output);
  step.agent_id = agent;
  if (tool) {
    step.tool_name = run.name;
    step.tool_success = !run.error.has_value();
    // The run's inputs are not looked at again once its step is made.
    step.tool_params = std::move(run.inputs);
  }
  step.tool_error = std::move(run.error);
  return step;
}

// The number of steps the walk from `run` makes (chains make none), for
// reserving them at once; runs beyond the depth limit are not counted.
std::size_t count_steps(const LangSmithRun& run, std::uint32_t depth) {
  if (depth >= kLangSmithMaxDepth) return 0;
  std::size_t n = run.run_type == "chain" ? 0 : 1;
  for (const LangSmithRun& child : run.child_runs) n += count_steps(child, depth + 1);
  return n;
}

// Frees what the walk no longer needs of a run once its step is made, so the
// steps grow while the runs shrink.
void release_values(LangSmithRun& run) {
  run.inputs = nullptr;
  run.outputs = nullptr;
  run.extra.reset();
}

// --- the tree ----------------------------------------------------------------

const std::string& run_key(const LangSmithRun& run) {
  return run.trace_id ? *run.trace_id : run.id;
}

// The one root of the export: the only root, or a chain that holds them all.
LangSmithRun choose_root(std::vector<LangSmithRun> roots) {
  if (roots.size() == 1) return std::move(roots.front());
  LangSmithRun root;
  const std::string& first_key = run_key(roots.front());
  const bool one_trace = std::all_of(
      roots.begin(), roots.end(), [&](const LangSmithRun& r) { return run_key(r) == first_key; });
  if (one_trace) {
    root.id = first_key;
    root.name = roots.front().name;
  } else {
    root.id = "multi-" + std::to_string(roots.size()) + "-runs";
    root.name = "multi-trace-export";
  }
  root.trace_id = root.id;
  root.run_type = "chain";
  root.child_runs = std::move(roots);
  return root;
}

// The root of an array export, its runs linked by parent_run_id, and in
// `root_count` the number of root runs (over several, the root is a chain
// made to hold them). The runs stay where they are until they are moved
// under their parent, so the tree is built without a second array of runs.
Result<LangSmithRun> build_tree(std::vector<LangSmithRun> runs, std::size_t& root_count) {
  sort_langsmith_runs(runs);
  std::set<std::string, std::less<>> ids;
  for (const LangSmithRun& run : runs) ids.insert(run.id);
  LangSmithChildIndex index;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& parent = runs[i].parent_run_id;
    if (parent && ids.contains(*parent)) {
      index[*parent].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  for (std::size_t root : roots) {
    if (auto s = attach_child_runs(runs[root], runs, index, 0); !s) return fail(s.error());
  }
  // What is left in the index has no root among its ancestors (a cycle of
  // parent links beside a proper root) and is dropped.
  if (roots.empty()) return fail("LangSmith export has no root runs (cyclic parent_run_id?)");
  root_count = roots.size();
  std::vector<LangSmithRun> root_runs;
  root_runs.reserve(roots.size());
  for (std::size_t root : roots) root_runs.push_back(std::move(runs[root]));
  runs = std::vector<LangSmithRun>();
  return choose_root(std::move(root_runs));
}

// The runs array of a runs-query page ({"runs": [...]}, what the runs API
// returns) or of an array export, else null.
JsonValue* runs_array(JsonValue& doc) {
  if (doc.is_array()) return &doc;
  if (has_member(doc, "run_type")) return nullptr;
  JsonValue* runs = member(doc, "runs");
  return runs != nullptr && runs->is_array() ? runs : nullptr;
}

// The error of an export whose runs give no step, every one a chain: most
// often a root run fetched on its own (GET /runs/{id}), without the runs
// below it. `root_count` is build_tree's (1 for a nested export).
Error no_steps_error(const LangSmithRun& root, std::size_t root_count) {
  const LangSmithRun* first = root_count == 1 ? &root : root.child_runs.data();
  const std::size_t count = root_count == 1 ? 1 : root.child_runs.size();
  const bool childless =
      std::all_of(first, first + count, [](const LangSmithRun& r) { return r.child_runs.empty(); });
  if (!childless) {
    return Error(
        "LangSmith export has no steps: every run is a chain, none an llm, tool or "
        "other run");
  }
  if (count == 1) {
    return Error("LangSmith export has no child runs: the chain run " +
                 json::to_compact_text(JsonValue(root.name)) +
                 " came without the runs below it; export the run with its child runs (every "
                 "run of its trace)");
  }
  return Error("LangSmith export has no child runs: its " + std::to_string(count) +
               " chain runs came without the runs below them; export the runs with their child "
               "runs (every run of their traces)");
}

// --- reading runs one at a time ------------------------------------------------

// Reads the elements of the array at the reader as runs, each prepared as
// soon as it is read, with the reader's own nesting count (as the
// whole-document read counts it). False on any fault.
bool stream_run_array(json::Reader& r, std::vector<LangSmithRun>& runs) {
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  JsonValue element;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) break;
    element = nullptr;
    if (!r.read_any_into(element)) return false;
    auto run = LangSmithRun::read_json_value(std::move(element));
    if (!run) return false;
    prepare_langsmith_run(*run);
    runs.push_back(std::move(*run));
  }
  if (!r.end_seq()) return false;
  r.leave();
  return true;
}

// Reads a runs-query page at the reader: its one "runs" array streamed, its
// other members read (so their faults and nesting count as in the whole
// document) and dropped. False on any fault, and for an object that is not
// read as a page: one with a "run_type" key, a "runs" member that is not an
// array or comes twice (the later one would count), or none.
bool stream_runs_page(json::Reader& r, std::vector<LangSmithRun>& runs) {
  bool page = false;
  JsonValue member_value;
  const Status walked = r.each_key([&](std::string_view key) -> Status {
    const bool runs_key = key == "runs";
    if (key == "run_type" || (runs_key && page)) return fail("not a runs page");
    if (auto s = r.read_colon(); !s) return s;
    if (runs_key) {
      const auto c = r.skip_ws();
      if (!c || *c != '[' || !stream_run_array(r, runs)) return fail("not a runs page");
      page = true;
      return {};
    }
    member_value = nullptr;
    return r.read_any_into(member_value);
  });
  if (!walked || !page || !r.end_map()) return false;
  r.leave();
  return true;
}

// The prepared runs of an array export or a runs-query page, read from the
// text one run at a time; none for any other document, an empty list of
// runs or any fault, which the whole-document reading then reports.
std::optional<std::vector<LangSmithRun>> read_runs_streamed(std::string_view bytes) {
  json::Reader r(bytes);
  std::vector<LangSmithRun> runs;
  const auto c = r.skip_ws();
  if (!c) return std::nullopt;
  const bool read = *c == '[' ? stream_run_array(r, runs) : *c == '{' && stream_runs_page(r, runs);
  if (!read || !r.end_of_text() || runs.empty()) return std::nullopt;
  return runs;
}

// Moves the top-level runs listed under `run`'s id in `index` out of `runs`
// and below `run`, recursively, after the children it already has; the list
// is taken out of the index first. Fails with the depth error.
Status attach_child_runs(LangSmithRun& run, std::vector<LangSmithRun>& runs,
                         LangSmithChildIndex& index, std::uint32_t depth) {
  if (depth >= kLangSmithMaxDepth) return fail(langsmith_depth_error());
  auto it = index.find(run.id);
  if (it == index.end()) return {};
  // Taken out before descending, so a later run with the same id, or a cycle
  // back to this id, finds nothing.
  const std::vector<std::size_t> children = std::move(it->second);
  index.erase(it);
  for (std::size_t child : children) {
    if (auto s = attach_child_runs(runs[child], runs, index, depth + 1); !s) return s;
  }
  run.child_runs.reserve(run.child_runs.size() + children.size());
  for (std::size_t child : children) run.child_runs.push_back(std::move(runs[child]));
  return {};
}

// Makes the step of `run` and of each run below it (to the depth limit) and
// frees their values, so that a run read is held only as what the walk
// needs: ids, names, links, start time and its step.
void prepare_langsmith_run(LangSmithRun& run, std::uint32_t depth) {
  // The walk refuses a run this deep; it is left as it is.
  if (depth >= kLangSmithMaxDepth) return;
  if (run.run_type != "chain") run.step = langsmith_step(run, std::nullopt, 0);
  if (run.extra) {
    if (JsonValue* metadata = member(*run.extra, "metadata")) {
      if (std::string* framework = text_member(*metadata, "framework")) {
        run.framework = std::move(*framework);
      }
    }
  }
  release_values(run);
  for (LangSmithRun& child : run.child_runs) prepare_langsmith_run(child, depth + 1);
}

// Appends the steps of `run` and its descendants in depth-first pre-order;
// `next_id` is the id of the next step. A prepared run's step is moved out;
// of a run not prepared, member values are moved into the step, and its
// inputs, outputs and extra are freed as it is passed. Fails with the depth
// error.
Status flatten_langsmith_runs(LangSmithRun& run, std::vector<TraceStep>& steps,
                              std::uint32_t& next_id, const std::optional<std::string>& agent,
                              std::uint32_t depth) {
  if (depth >= kLangSmithMaxDepth) return fail(langsmith_depth_error());
  if (run.run_type == "chain") {
    release_values(run);
    const std::optional<std::string> chain_agent = run.name;
    for (LangSmithRun& child : run.child_runs) {
      if (auto s = flatten_langsmith_runs(child, steps, next_id, chain_agent, depth + 1); !s)
        return s;
    }
    return {};
  }
  if (run.step) {
    steps.push_back(std::move(*run.step));
    run.step.reset();
    steps.back().id = next_id;
    steps.back().agent_id = agent;
  } else {
    steps.push_back(langsmith_step(run, agent, next_id));
    release_values(run);
  }
  ++next_id;
  for (LangSmithRun& child : run.child_runs) {
    if (auto s = flatten_langsmith_runs(child, steps, next_id, agent, depth + 1); !s) return s;
  }
  return {};
}

// The token total of a usage object, or none.
std::optional<std::uint64_t> read_usage_total(const JsonValue& usage) {
  if (!usage.is_object()) return std::nullopt;
  const JsonValue* total = member(usage, "total_tokens");
  if (total == nullptr) total = member(usage, "totalTokens");
  if (total != nullptr) {
    if (auto t = non_negative_integer(*total)) return t;
  }
  std::optional<std::uint64_t> prompt, completion;
  if (const JsonValue* p = member(usage, "prompt_tokens")) prompt = non_negative_integer(*p);
  if (const JsonValue* c = member(usage, "completion_tokens"))
    completion = non_negative_integer(*c);
  if (completion) return saturating_add(prompt.value_or(0), *completion);
  return prompt;
}

// The text of one chat message (of its first element when it is a non-empty
// array): its "content", else the "kwargs.content" of a LangChain-serialised
// message, each read as a text or as the text parts of a content list
// (content_text); none when neither holds text.
std::optional<std::string> message_content_text(const JsonValue& message) {
  const JsonValue* m = &message;
  if (message.is_array()) {
    if (message.empty()) return std::nullopt;
    m = &message.front();
  }
  // A text, or the text parts of a content list; a list without any gives none.
  const auto text_of = [](const JsonValue* content) -> std::optional<std::string> {
    if (content == nullptr) return std::nullopt;
    if (const std::string* text = as_text(content)) return *text;
    if (!content->is_array()) return std::nullopt;
    std::string parts = content_text(*content);
    if (parts.empty()) return std::nullopt;
    return parts;
  };
  if (auto text = text_of(member(*m, "content"))) return text;
  // LangChain's serialised messages ({"lc": 1, "type": "constructor", ...})
  // keep their fields under "kwargs".
  return text_of(member_path(m, {"kwargs", "content"}));
}

// "LangSmith run tree exceeds the maximum depth of 128 (malformed
// parent_run_id chain?)".
Error langsmith_depth_error() {
  return Error("LangSmith run tree exceeds the maximum depth of " +
               std::to_string(kLangSmithMaxDepth) + " (malformed parent_run_id chain?)");
}

}  // namespace

Result<LangSmithRun> LangSmithRun::read_json_value(const JsonValue& value) {
  JsonValue copy = value;
  return read_run(copy, 0);
}

Result<LangSmithRun> LangSmithRun::read_json_value(JsonValue&& value) { return read_run(value, 0); }

void sort_langsmith_runs(std::vector<LangSmithRun>& runs) {
  // The order is found on positions and then applied by swaps, so no second
  // array of runs is needed.
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ta = runs[a].start_time;
    const auto& tb = runs[b].start_time;
    if (!ta) return tb.has_value();
    return tb && *ta < *tb;
  });
  // order[i] is the position of the run that belongs at i; follow each cycle.
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t current = i;
    while (order[current] != i) {
      const std::size_t next = order[current];
      std::swap(runs[current], runs[next]);
      order[current] = current;
      current = next;
    }
    order[current] = current;
  }
}

}  // namespace ingest

Result<Trace> parse_langsmith_trace(std::string_view bytes) {
  using ingest::LangSmithRun;
  std::optional<LangSmithRun> root;
  std::size_t root_count = 1;
  if (auto streamed = ingest::read_runs_streamed(bytes)) {
    auto tree = ingest::build_tree(std::move(*streamed), root_count);
    if (!tree) return fail(tree.error());
    root = std::move(*tree);
  } else {
    auto doc = json::read_json_document(bytes);
    if (!doc) return fail(Error::with_cause("Invalid JSON in LangSmith trace", doc.error()));
    if (JsonValue* list = ingest::runs_array(*doc)) {
      auto& elements = list->get_ref<JsonArray&>();
      if (elements.empty()) return fail("LangSmith trace contains no runs");
      std::vector<LangSmithRun> runs;
      runs.reserve(elements.size());
      for (JsonValue& element : elements) {
        auto run = LangSmithRun::read_json_value(std::move(element));
        if (!run)
          return fail(Error::with_cause("Failed to parse LangSmith run array", run.error()));
        ingest::prepare_langsmith_run(*run);
        runs.push_back(std::move(*run));
        // What the run left of its element (the keys) is freed at once.
        element = nullptr;
      }
      *doc = nullptr;
      auto tree = ingest::build_tree(std::move(runs), root_count);
      if (!tree) return fail(tree.error());
      root = std::move(*tree);
    } else {
      auto run = LangSmithRun::read_json_value(std::move(*doc));
      if (!run) return fail(Error::with_cause("Failed to parse LangSmith run", run.error()));
      ingest::prepare_langsmith_run(*run);
      root = std::move(*run);
    }
  }

  Trace trace;
  trace.trace_id = root->trace_id ? *root->trace_id : root->id;
  trace.agent_name = root->name;
  trace.framework = root->framework.value_or("langgraph");
  trace.steps.reserve(ingest::count_steps(*root, 0));
  std::uint32_t next_id = 1;
  if (auto s = ingest::flatten_langsmith_runs(*root, trace.steps, next_id, std::nullopt, 0); !s) {
    return fail(s.error());
  }
  if (trace.steps.empty()) return fail(ingest::no_steps_error(*root, root_count));
  std::uint32_t total = 0;
  for (const TraceStep& step : trace.steps) total = ingest::saturating_add_u32(total, step.tokens);
  trace.total_tokens = total;
  trace.task_value_score = 1.0;
  return trace;
}

}  // namespace kf
