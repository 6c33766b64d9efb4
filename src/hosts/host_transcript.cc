#include "hosts/host_transcript.h"

#include <algorithm>
#include <utility>

#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"
#include "ingest/parse_trace.h"

namespace kf::hosts {
namespace {

using ingest::member;
using ingest::text_member;

constexpr std::size_t kStepTextChars = 2000;
constexpr std::size_t kInputContextChars = 4000;
constexpr std::string_view kSkippedWarning = "invalid_transcript_records_skipped";
constexpr std::string_view kEstimatedWarning = "token_distribution_estimated";
constexpr std::string_view kMissingUsageWarning = "missing_provider_usage";

// A count member that a usage object may hold: a non-negative integer or a
// digit text, capped at the 32-bit maximum.
std::optional<std::uint64_t> usable_usage_count(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<std::uint64_t> n;
  if (v->is_string()) {
    n = ingest::parse_count_text(v->get_ref<const std::string&>());
  } else {
    n = ingest::non_negative_integer(*v);
  }
  if (!n) return std::nullopt;
  return std::min<std::uint64_t>(*n, UINT32_MAX);
}

// `total` spread over steps [first, first + count): each gets the quotient,
// the first (total mod count) one more.
void distribute_step_tokens(std::vector<TraceStep>& steps, std::size_t first, std::size_t count,
                            std::uint32_t total) {
  if (count == 0) return;
  const std::uint32_t share = static_cast<std::uint32_t>(total / count);
  const std::size_t extra = total % count;
  for (std::size_t i = 0; i < count; ++i) {
    steps[first + i].tokens = share + (i < extra ? 1u : 0u);
  }
}

// A tool step, the pending user text as its input context.
TraceStep& push_tool_step(std::vector<TraceStep>& steps, const std::string& name,
                          std::optional<JsonValue> params,
                          std::optional<std::string>& pending_user) {
  TraceStep step;
  step.id = static_cast<std::uint32_t>(steps.size() + 1);
  step.step_type = StepType::ToolCall;
  step.content = truncate_chars("Call " + name + " with provided arguments", kStepTextChars);
  step.tool_name = name;
  step.tool_params = std::move(params);
  if (pending_user) {
    step.input_context = truncate_chars(*pending_user, kInputContextChars);
    pending_user.reset();
  }
  steps.push_back(std::move(step));
  return steps.back();
}

// A text step that takes (and clears) the pending user text.
void push_pending_text_step(std::vector<TraceStep>& steps, std::string_view text,
                            std::optional<std::string>& pending_user) {
  push_text_step(steps, text, pending_user, std::nullopt);
  pending_user.reset();
}

// `first` and, when `second` is not blank, a line feed (only after a
// non-empty `first`) and `second`.
std::string joined_with_content(std::string first, const std::string& second) {
  if (!ingest::is_blank(second)) {
    if (!first.empty()) first += '\n';
    first += second;
  }
  return first;
}

// The call identifier of a Codex call or output item: "call_id" when the key
// exists (used only when a text), else a text "id".
std::optional<std::string> codex_call_id(const JsonValue& body) {
  if (const JsonValue* call = member(body, "call_id")) {
    if (call->is_string()) return call->get<std::string>();
    return std::nullopt;
  }
  if (const std::string* id = text_member(body, "id")) return *id;
  return std::nullopt;
}

// Whether a text is context Codex puts in a user-role message of its own
// accord: the AGENTS.md instructions (older versions wrap them in
// <user_instructions>) and the environment context.
bool is_codex_injected_context(std::string_view text) {
  const std::string_view head = ingest::trim_space(text);
  return head.starts_with("# AGENTS.md instructions for ") ||
         head.starts_with("<user_instructions>") || head.starts_with("<environment_context>");
}

// The text of a Codex user message's content without the injected context;
// none when injected context is all it holds.
std::optional<std::string> codex_user_text(const JsonValue& content) {
  if (!content.is_array()) {
    std::string text = collect_block_text(content);
    if (is_codex_injected_context(text)) return std::nullopt;
    return text;
  }
  std::string out;
  bool injected = false;
  for (const JsonValue& element : content) {
    std::string part = collect_block_text(element);
    if (ingest::is_blank(part)) continue;
    if (is_codex_injected_context(part)) {
      injected = true;
      continue;
    }
    if (!out.empty()) out += '\n';
    out += part;
  }
  if (out.empty() && injected) return std::nullopt;
  return out;
}

// Whether an exit code is other than zero: a JSON integer.
std::optional<bool> json_exit_failed(const JsonValue* code) {
  if (code == nullptr || !(code->is_number_integer() || code->is_number_unsigned())) {
    return std::nullopt;
  }
  if (code->is_number_unsigned()) return code->get<std::uint64_t>() != 0;
  return code->get<std::int64_t>() != 0;
}

// Whether the exit code a Codex tool output reports is other than zero: a
// header line "Process exited with code N" (unified exec) or "Exit code: N"
// (shell) before the "Output:" line, or the "metadata" "exit_code" of an
// output written as a JSON object; none when the output reports no code.
std::optional<bool> printed_exit_failed(std::string_view text) {
  if (text.starts_with("{\"output\"")) {
    if (auto value = ingest::read_json_document(text)) {
      if (const JsonValue* metadata = member(*value, "metadata")) {
        return json_exit_failed(member(*metadata, "exit_code"));
      }
    }
    return std::nullopt;
  }
  // The header is a handful of lines; what follows is the command's own.
  constexpr int kHeaderLines = 8;
  std::size_t start = 0;
  for (int i = 0; i < kHeaderLines && start < text.size(); ++i) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "Output:") break;
    for (const std::string_view label : {"Process exited with code ", "Exit code: "}) {
      if (!line.starts_with(label)) continue;
      std::string_view code = ingest::trim_space(line.substr(label.size()));
      if (code.starts_with('-')) code.remove_prefix(1);
      if (code.empty() || !std::all_of(code.begin(), code.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      return code.find_first_not_of('0') != std::string_view::npos;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// What a Codex rollout says of one call's result. Codex records a command's
// end event and its output item in either order, so both are gathered and
// applied to the call's step once the rollout is read.
struct CodexCallResult {
  // The output item's text (cut), when one came.
  std::optional<std::string> output;
  // The output item's "is_error" (or "isError") was true.
  bool flagged = false;
  // A non-zero exit code, as the output printed it.
  std::optional<bool> printed_failed;
  // A non-zero exit code, as the "exec_command_end" event gave it, and the
  // event's output (cut).
  std::optional<bool> event_failed;
  std::string event_output;
};

// The working state of one Codex rollout.
struct CodexRollout {
  std::vector<TraceStep> steps;
  std::unordered_map<std::string, std::size_t> call_index;
  std::unordered_map<std::string, CodexCallResult> call_results;
  std::vector<std::string> agent_messages;
  // The task: the first "user_message" event, else the first user-role
  // message beyond the injected context.
  std::optional<std::string> first_user_event;
  std::optional<std::string> first_user_item;
  std::optional<std::string> pending_user;
  std::optional<std::uint32_t> session_total;
  std::optional<std::string> session_id;
  std::optional<std::string> model;

  void take(JsonValue&& record);
  void response_item(const std::string& type, JsonValue& body);
  void event_msg(const JsonValue& body);
  void exec_end(const JsonValue& body);
  void tool_call(const std::string& type, JsonValue& body);
  void tool_output(const JsonValue& body);
  // Applies the gathered call results to their steps.
  void settle_calls();
};

void CodexRollout::take(JsonValue&& record) {
  const std::string* kind_text = text_member(record, "type");
  const std::string kind = kind_text != nullptr ? *kind_text : std::string();
  JsonValue* payload = member(record, "payload");
  JsonValue& body = payload != nullptr ? *payload : record;
  if (kind == "session_meta") {
    if (!session_id) {
      if (const std::string* id = text_member(body, "id")) session_id = *id;
    }
  } else if (kind == "turn_context") {
    if (const std::string* m = text_member(body, "model")) model = *m;
  } else if (kind == "event_msg") {
    event_msg(body);
  } else if (kind == "response_item") {
    const std::string* type = text_member(body, "type");
    if (type != nullptr) response_item(*type, body);
  }
}

void CodexRollout::event_msg(const JsonValue& body) {
  const std::string* type = text_member(body, "type");
  if (type == nullptr) return;
  if (*type == "token_count") {
    const JsonValue* info = member(body, "info");
    std::optional<std::uint32_t> usage;
    if (info != nullptr) {
      if (const JsonValue* total = member(*info, "total_token_usage")) {
        usage = extract_token_usage(*total);
      }
      if (!usage) {
        if (const JsonValue* last = member(*info, "last_token_usage")) {
          usage = extract_token_usage(*last);
        }
      }
    }
    if (usage) session_total = std::max(session_total.value_or(0), *usage);
  } else if (*type == "agent_message") {
    if (const std::string* message = text_member(body, "message")) {
      agent_messages.push_back(*message);
    }
  } else if (*type == "user_message") {
    if (const std::string* message = text_member(body, "message")) {
      pending_user = *message;
      if (!first_user_event) first_user_event = *message;
    }
  } else if (*type == "exec_command_end") {
    exec_end(body);
  }
}

void CodexRollout::exec_end(const JsonValue& body) {
  const std::string* call_id = text_member(body, "call_id");
  const std::optional<bool> failed = json_exit_failed(member(body, "exit_code"));
  if (call_id == nullptr || !failed) return;
  CodexCallResult& result = call_results[*call_id];
  result.event_failed = failed;
  result.event_output.clear();
  for (const std::string_view key : {"aggregated_output", "stderr", "stdout", "formatted_output"}) {
    const std::string* text = text_member(body, key);
    if (text != nullptr && !ingest::is_blank(*text)) {
      result.event_output = truncate_chars(*text, kStepTextChars);
      break;
    }
  }
}

void CodexRollout::response_item(const std::string& type, JsonValue& body) {
  if (type == "message") {
    const JsonValue* content = member(body, "content");
    const std::string* role = text_member(body, "role");
    if (role == nullptr) return;
    if (*role == "assistant") {
      const std::string text = content != nullptr ? collect_block_text(*content) : std::string();
      if (!ingest::is_blank(text)) push_pending_text_step(steps, text, pending_user);
    } else if (*role == "user") {
      std::optional<std::string> user =
          content != nullptr ? codex_user_text(*content) : std::optional<std::string>("");
      if (!user) return;
      if (!first_user_item && !ingest::is_blank(*user)) first_user_item = *user;
      pending_user = std::move(*user);
    }
  } else if (type == "reasoning") {
    const JsonValue* summary = member(body, "summary");
    const JsonValue* content = member(body, "content");
    std::string combined =
        joined_with_content(summary != nullptr ? collect_block_text(*summary) : std::string(),
                            content != nullptr ? collect_block_text(*content) : std::string());
    if (!ingest::is_blank(combined)) push_pending_text_step(steps, combined, pending_user);
  } else if (type == "function_call" || type == "web_search_call" ||
             type == "custom_tool_call" || type == "local_shell_call") {
    tool_call(type, body);
  } else if (type == "function_call_output" || type == "custom_tool_call_output" ||
             type == "local_shell_call_output") {
    tool_output(body);
  }
}

void CodexRollout::tool_call(const std::string& type, JsonValue& body) {
  // The item type is a text here, so the fallback name "tool" never applies.
  const std::string* named = text_member(body, "name");
  const std::string name = named != nullptr ? *named : type;
  std::optional<JsonValue> params;
  for (const std::string_view key : {"arguments", "input", "action"}) {
    JsonValue* value = member(body, key);
    if (value == nullptr) continue;
    if (value->is_string()) {
      if (auto parsed = ingest::read_json_document(value->get_ref<const std::string&>())) {
        params = std::move(*parsed);
        break;
      }
    }
    params = std::move(*value);
    break;
  }
  const std::optional<std::string> call_id = codex_call_id(body);
  push_tool_step(steps, name, std::move(params), pending_user);
  if (call_id) call_index[*call_id] = steps.size() - 1;
}

void CodexRollout::tool_output(const JsonValue& body) {
  const std::optional<std::string> call_id = codex_call_id(body);
  if (!call_id) return;
  const auto found = call_index.find(*call_id);
  if (found == call_index.end()) return;
  static const JsonValue kNull = nullptr;
  const JsonValue* out = member(body, "output");
  if (out == nullptr) out = &kNull;
  // A text output (most are) is cut where it lies instead of being copied.
  const std::string* direct = ingest::as_text(out);
  std::string built;
  if (direct == nullptr || direct->empty()) built = tool_output_text(*out);
  const std::string_view text = direct != nullptr && !direct->empty() ? *direct : built;
  CodexCallResult& result = call_results[*call_id];
  result.flagged = false;
  if (const JsonValue* flag = member(*out, "is_error")) {
    result.flagged = flag->is_boolean() && flag->get<bool>();
  } else if (const JsonValue* camel = member(*out, "isError")) {
    result.flagged = camel->is_boolean() && camel->get<bool>();
  }
  result.printed_failed = printed_exit_failed(text);
  result.output = truncate_chars(text, kStepTextChars);
}

void CodexRollout::settle_calls() {
  for (auto& [call_id, result] : call_results) {
    const auto found = call_index.find(call_id);
    if (found == call_index.end()) continue;
    // The end event's exit code wins over the one the output printed.
    const std::optional<bool> exit_failed =
        result.event_failed ? result.event_failed : result.printed_failed;
    const bool failed = result.flagged || exit_failed.value_or(false);
    std::string text = result.output ? std::move(*result.output) : std::move(result.event_output);
    TraceStep& step = steps[found->second];
    step.tool_success = !failed;
    if (failed) {
      step.tool_error = std::move(text);
    } else if (!text.empty()) {
      step.output = std::move(text);
    }
  }
}

void set_transcript_metadata(Trace& trace, std::string_view source, std::string_view accounting,
                             const std::optional<std::string>& model,
                             std::optional<std::string> first_user) {
  trace.metadata["source"] = std::string(source);
  trace.metadata["token_accounting"] = std::string(accounting);
  if (model) trace.metadata["model"] = *model;
  if (first_user) trace.metadata["task"] = std::move(*first_user);
}

Result<NormalizedTranscript> normalize_codex_rollout(std::string_view text) {
  CodexRollout rollout;
  auto skipped = for_each_transcript_record(
      text, [&rollout](JsonValue&& record) { rollout.take(std::move(record)); });
  if (!skipped) return fail(std::move(skipped.error()));
  rollout.settle_calls();

  std::vector<TraceStep>& steps = rollout.steps;
  if (steps.empty()) {
    for (std::size_t i = 0; i < rollout.agent_messages.size(); ++i) {
      push_text_step(steps, rollout.agent_messages[i],
                     i == 0 ? rollout.pending_user : std::nullopt, std::nullopt);
    }
    if (!rollout.agent_messages.empty()) rollout.pending_user.reset();
  }
  if (steps.empty()) return fail("Codex transcript produced no auditable response items");

  NormalizedTranscript out;
  out.format = "codex-rollout";
  if (*skipped > 0) out.warnings.emplace_back(kSkippedWarning);
  Trace& trace = out.trace;
  const bool distributed = rollout.session_total && *rollout.session_total > 0;
  if (distributed) {
    distribute_step_tokens(steps, 0, steps.size(), *rollout.session_total);
    if (steps.size() > 1) out.warnings.emplace_back(kEstimatedWarning);
    trace.total_tokens = *rollout.session_total;
  } else {
    out.warnings.emplace_back(kMissingUsageWarning);
    trace.total_tokens = 0;
  }
  trace.trace_id = rollout.session_id.value_or("codex-transcript");
  trace.agent_name = "codex";
  trace.framework = "codex";
  trace.steps = std::move(steps);
  trace.task_value_score = 1.0;
  set_transcript_metadata(trace, "codex-rollout-transcript",
                          distributed
                              ? "provider-reported session total; per-step distribution estimated"
                              : "provider usage missing; no character-count estimate used",
                          rollout.model,
                          rollout.first_user_event ? std::move(rollout.first_user_event)
                                                   : std::move(rollout.first_user_item));
  return out;
}

// The working state of one Gemini CLI session while its records arrive.
struct GeminiSession {
  GeminiMessageList messages;
  std::optional<std::string> session_id;

  void take(JsonValue&& record) {
    if (!session_id) {
      if (const std::string* id = text_member(record, "sessionId")) {
        session_id = *id;
      } else if (const JsonValue* set = member(record, "$set")) {
        if (const std::string* inner = text_member(*set, "sessionId")) session_id = *inner;
      }
    }
    if (const std::string* rewind = text_member(record, "$rewindTo")) {
      messages.rewind_to(*rewind);
      return;
    }
    if (JsonValue* set = member(record, "$set")) {
      if (JsonArray* list = ingest::array_member(*set, "messages")) {
        messages.clear();
        for (JsonValue& m : *list) messages.upsert_message_by_id(std::move(m));
        return;
      }
    }
    if (JsonArray* list = ingest::array_member(record, "messages")) {
      for (JsonValue& m : *list) messages.upsert_message_by_id(std::move(m));
      return;
    }
    if (ingest::has_member(record, "id")) messages.upsert_message_by_id(std::move(record));
  }
};

// Whether a Gemini tool call's status names a failure.
bool gemini_call_failed(const JsonValue& call) {
  const std::string* status = text_member(call, "status");
  if (status == nullptr) return false;
  std::string lower = *status;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos ||
         lower.find("cancel") != std::string::npos;
}

Result<NormalizedTranscript> normalize_gemini_session(std::string_view text) {
  GeminiSession session;
  auto skipped = for_each_transcript_record(
      text, [&session](JsonValue&& record) { session.take(std::move(record)); });
  if (!skipped) return fail(std::move(skipped.error()));

  NormalizedTranscript out;
  out.format = "gemini-cli";
  if (*skipped > 0) out.warnings.emplace_back(kSkippedWarning);
  std::vector<TraceStep> steps;
  std::optional<std::string> first_user;
  std::optional<std::string> pending_user;
  std::optional<std::string> model;
  std::uint32_t total = 0;
  static const JsonValue kNull = nullptr;
  for (JsonValue& message : session.messages.messages()) {
    const std::string* type = text_member(message, "type");
    if (type == nullptr) continue;
    if (*type == "gemini") {
      if (const std::string* m = text_member(message, "model")) model = *m;
      const std::size_t first_step = steps.size();
      const JsonValue* thoughts = member(message, "thoughts");
      const JsonValue* content = member(message, "content");
      const std::string combined = joined_with_content(
          thoughts != nullptr ? collect_block_text(*thoughts) : std::string(),
          content != nullptr ? collect_block_text(*content) : std::string());
      if (!ingest::is_blank(combined)) push_pending_text_step(steps, combined, pending_user);
      if (JsonArray* calls = ingest::array_member(message, "toolCalls")) {
        for (JsonValue& call : *calls) {
          const std::string* n = text_member(call, "name");
          const std::string name = n != nullptr ? *n : std::string("tool");
          const bool failed = gemini_call_failed(call);
          const JsonValue* result = member(call, "result");
          const std::string result_text = tool_output_text(result != nullptr ? *result : kNull);
          std::optional<JsonValue> params;
          if (JsonValue* args = member(call, "args")) params = std::move(*args);
          TraceStep& step = push_tool_step(steps, name, std::move(params), pending_user);
          step.tool_success = !failed;
          if (!result_text.empty()) {
            std::string truncated = truncate_chars(result_text, kStepTextChars);
            if (failed) {
              step.tool_error = std::move(truncated);
            } else {
              step.output = std::move(truncated);
            }
          }
        }
      }
      const std::size_t made = steps.size() - first_step;
      const JsonValue* tokens = member(message, "tokens");
      if (made > 0 && tokens != nullptr) {
        if (const auto usage = extract_token_usage(*tokens)) {
          total = ingest::saturating_add_u32(total, *usage);
          distribute_step_tokens(steps, first_step, made, *usage);
          if (made > 1) out.warnings.emplace_back(kEstimatedWarning);
        }
      }
    } else if (*type == "user") {
      const JsonValue* content = member(message, "content");
      std::string user = content != nullptr ? collect_block_text(*content) : std::string();
      if (!first_user && !ingest::is_blank(user)) first_user = user;
      pending_user = std::move(user);
    }
  }
  if (steps.empty()) return fail("Gemini CLI transcript produced no auditable messages");
  if (std::any_of(steps.begin(), steps.end(), [](const TraceStep& s) { return s.tokens == 0; })) {
    out.warnings.emplace_back(kMissingUsageWarning);
  }
  if (out.warnings.size() >= 2) {
    std::sort(out.warnings.begin(), out.warnings.end());
    out.warnings.erase(std::unique(out.warnings.begin(), out.warnings.end()), out.warnings.end());
  }
  Trace& trace = out.trace;
  trace.trace_id = session.session_id.value_or("gemini-cli-transcript");
  trace.agent_name = "gemini-cli";
  trace.framework = "gemini-cli";
  trace.steps = std::move(steps);
  trace.total_tokens = total;
  trace.task_value_score = 1.0;
  set_transcript_metadata(
      trace, "gemini-cli-session-transcript",
      "provider-reported message totals when present; no character-count estimate used", model,
      std::move(first_user));
  return out;
}

}  // namespace

Result<std::size_t> for_each_transcript_record(std::string_view text,
                                               const std::function<void(JsonValue&&)>& each) {
  const std::string_view trimmed = ingest::trim_space(text);
  if (trimmed.empty()) return fail("transcript is empty");
  if (trimmed.front() == '[') {
    auto array = ingest::read_json_document(trimmed);
    if (!array) return fail(Error::with_cause("transcript JSON array is invalid", array.error()));
    if (!array->is_array()) return fail("transcript JSON array is invalid");
    for (JsonValue& element : array->get_ref<JsonArray&>()) each(std::move(element));
    return std::size_t{0};
  }
  // A text that is one JSON document is that one record, whatever its line
  // feeds: Gemini CLI before 0.39 pretty-prints its session file. A JSON
  // lines text fails at the end of its first record.
  if (auto single = ingest::read_json_document(trimmed)) {
    each(std::move(*single));
    return std::size_t{0};
  }
  std::size_t skipped = 0;
  std::size_t parsed = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = ingest::trim_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (auto record = ingest::read_json_document(line)) {
        ++parsed;
        each(std::move(*record));
      } else {
        ++skipped;
      }
    }
    start = end + 1;
  }
  if (parsed == 0) return fail("transcript contains no valid JSON records");
  return skipped;
}

Result<TranscriptRecords> read_transcript_records(std::string_view text) {
  TranscriptRecords out;
  auto skipped = for_each_transcript_record(
      text, [&out](JsonValue&& record) { out.records.push_back(std::move(record)); });
  if (!skipped) return fail(std::move(skipped.error()));
  out.skipped = *skipped;
  return out;
}

std::optional<std::uint32_t> extract_token_usage(const JsonValue& usage) {
  for (const std::string_view key : {"total_tokens", "totalTokenCount", "total"}) {
    if (auto n = usable_usage_count(member(usage, key))) return static_cast<std::uint32_t>(*n);
  }
  std::optional<std::uint64_t> sum;
  for (const std::string_view key :
       {"input_tokens", "output_tokens", "cached_input_tokens", "cache_read_input_tokens",
        "cache_creation_input_tokens", "reasoning_output_tokens", "input", "output", "cached",
        "thoughts", "tool"}) {
    if (auto n = usable_usage_count(member(usage, key))) {
      sum = ingest::saturating_add(sum.value_or(0), *n);
    }
  }
  if (!sum) return std::nullopt;
  return ingest::saturate_u32(*sum);
}

std::string collect_block_text(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_array()) {
    bool first = true;
    for (const JsonValue& element : value) {
      std::string part = collect_block_text(element);
      if (ingest::is_blank(part)) continue;
      if (!first) out += '\n';
      out += part;
      first = false;
    }
    return out;
  }
  if (value.is_object()) {
    bool any = false;
    for (const std::string_view key : {"text", "summary_text", "output_text", "subject",
                                       "description"}) {
      const std::string* part = text_member(value, key);
      if (part == nullptr || ingest::is_blank(*part)) continue;
      if (any) out += '\n';
      out += *part;
      any = true;
    }
    if (any) return out;
    if (const JsonValue* content = member(value, "content")) return collect_block_text(*content);
  }
  return out;
}

std::string tool_output_text(const JsonValue& value) {
  std::string text = collect_block_text(value);
  if (text.empty() && !value.is_null()) return json::to_compact_text(value);
  return text;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  // A text of at most `max` bytes has at most `max` characters.
  if (text.size() <= max) return std::string(text);
  const std::string_view head = text::cut_scalars(text, max);
  if (head.size() == text.size()) return std::string(text);
  const std::size_t cut = text::count_scalars(text.substr(head.size()));
  std::string out(head);
  out += "...[+";
  out += std::to_string(cut);
  out += " chars]";
  return out;
}

void push_text_step(std::vector<TraceStep>& steps, std::string_view text,
                    const std::optional<std::string>& pending_user,
                    const std::optional<std::string>& agent_id) {
  TraceStep step;
  step.id = static_cast<std::uint32_t>(steps.size() + 1);
  step.step_type = StepType::Reasoning;
  step.content = truncate_chars(text, kStepTextChars);
  step.agent_id = agent_id;
  if (pending_user) step.input_context = truncate_chars(*pending_user, kInputContextChars);
  steps.push_back(std::move(step));
}

void GeminiMessageList::upsert_message_by_id(JsonValue value) {
  if (const std::string* id = text_member(value, "id")) {
    const auto found = position_of_id_.find(*id);
    if (found != position_of_id_.end()) {
      messages_[found->second] = std::move(value);
      return;
    }
    position_of_id_.emplace(*id, messages_.size());
  }
  messages_.push_back(std::move(value));
}

void GeminiMessageList::rewind_to(const std::string& id) {
  const auto found = position_of_id_.find(id);
  const std::size_t keep = found != position_of_id_.end() ? found->second : 0;
  messages_.resize(keep);
  std::erase_if(position_of_id_, [keep](const auto& entry) { return entry.second >= keep; });
}

void GeminiMessageList::clear() {
  messages_.clear();
  position_of_id_.clear();
}

Result<NormalizedTranscript> normalize_host_transcript(AgentHost host, std::string_view text) {
  switch (host) {
    case AgentHost::Codex: return normalize_codex_rollout(text);
    case AgentHost::Gemini: return normalize_gemini_session(text);
    case AgentHost::Claude: {
      auto trace = parse_trace(text, TraceFormat::ClaudeCode);
      if (!trace) {
        return fail(Error::with_cause("failed to normalize Claude Code transcript",
                                      std::move(trace.error())));
      }
      return NormalizedTranscript{std::move(*trace), "claude-code", {}};
    }
    case AgentHost::Auto:
    case AgentHost::Generic: break;
  }
  return fail("host does not define a transcript format");
}

}  // namespace kf::hosts
