#include "ingest/codex_rollout.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/json_document.h"
#include "core/json/json_reader.h"
#include "ingest/json_access.h"

namespace kf::ingest {
namespace {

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
  const std::string_view head = trim_space(text);
  return head.starts_with("# AGENTS.md instructions for ") ||
         head.starts_with("<user_instructions>") || head.starts_with("<environment_context>");
}

// The user's request of a prompt that an IDE extension wrote ("# Context
// from my IDE setup:" ... "## My request for Codex:" and the request), else
// the prompt itself.
std::string codex_request_text(const std::string& prompt) {
  constexpr std::string_view kIdeContext = "# Context from my IDE setup:";
  constexpr std::string_view kRequest = "## My request for Codex:";
  if (!trim_space(prompt).starts_with(kIdeContext)) return prompt;
  const std::size_t at = prompt.find(kRequest);
  if (at == std::string::npos) return prompt;
  return std::string(trim_space(std::string_view(prompt).substr(at + kRequest.size())));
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
    if (is_blank(part)) continue;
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
    if (auto value = json::read_json_document(text)) {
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
      if (line.starts_with(label)) return printed_code_failed(line.substr(label.size()));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Reads one record line as read_json_document does, accepting and refusing
// the same texts, except that an "encrypted_content" member of the record or
// of its payload (the reasoning items' opaque blob, much of a rollout's
// bytes and never read) is read but not kept. `level` 1 is the payload.
Status read_codex_value(json::Reader& r, JsonValue& out, int level) {
  if (r.skip_ws() != '{') return r.read_any_into(out);
  out = JsonValue::object();
  JsonObject& members = out.get_ref<JsonObject&>();
  std::string scratch;
  Status read = r.each_key([&](std::string_view key) -> Status {
    if (key == "encrypted_content") {
      if (auto s = r.read_colon(); !s) return s;
      if (r.skip_ws() == '"') {
        r.eat();
        auto body = r.read_string_body(scratch);
        if (!body) return fail(body.error());
        return {};
      }
      JsonValue dropped;
      return r.read_any_into(dropped);
    }
    const bool payload = level == 0 && key == "payload";
    const std::size_t before = members.size();
    auto it = members.emplace_hint(members.end(), std::string(key), nullptr);
    if (members.size() == before) it->second = nullptr;
    if (auto s = r.read_colon(); !s) return s;
    return payload ? read_codex_value(r, it->second, 1) : r.read_any_into(it->second);
  });
  if (!read) return read;
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return {};
}

Result<JsonValue> read_codex_record(std::string_view line) {
  json::Reader r(line);
  JsonValue record;
  if (auto s = read_codex_value(r, record, 0); !s) return fail(s.error());
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return record;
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
      if (!first_user_event) first_user_event = codex_request_text(*message);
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
    if (text != nullptr && !is_blank(*text)) {
      result.event_output = truncate_chars(*text, kTranscriptStepChars);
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
      if (!is_blank(text)) push_pending_text_step(steps, text, pending_user);
    } else if (*role == "user") {
      std::optional<std::string> user =
          content != nullptr ? codex_user_text(*content) : std::optional<std::string>("");
      if (!user) return;
      if (!first_user_item && !is_blank(*user)) first_user_item = codex_request_text(*user);
      pending_user = std::move(*user);
    }
  } else if (type == "reasoning") {
    const JsonValue* summary = member(body, "summary");
    const JsonValue* content = member(body, "content");
    std::string combined =
        joined_with_content(summary != nullptr ? collect_block_text(*summary) : std::string(),
                            content != nullptr ? collect_block_text(*content) : std::string());
    if (!is_blank(combined)) push_pending_text_step(steps, combined, pending_user);
  } else if (type == "function_call" || type == "web_search_call" || type == "custom_tool_call" ||
             type == "local_shell_call") {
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
      if (auto parsed = json::read_json_document(value->get_ref<const std::string&>())) {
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
  const std::string* direct = as_text(out);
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
  result.output = truncate_chars(text, kTranscriptStepChars);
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

}  // namespace

Result<NormalizedTranscript> read_codex_rollout(std::string_view text) {
  CodexRollout rollout;
  auto skipped = for_each_transcript_record(
      text, [&rollout](JsonValue&& record) { rollout.take(std::move(record)); },
      [&rollout](std::string_view line) {
        auto record = read_codex_record(line);
        if (!record) return false;
        rollout.take(std::move(*record));
        return true;
      });
  if (!skipped) return fail(std::move(skipped.error()));
  rollout.settle_calls();

  std::vector<TraceStep>& steps = rollout.steps;
  if (steps.empty()) {
    for (std::size_t i = 0; i < rollout.agent_messages.size(); ++i) {
      push_text_step(steps, rollout.agent_messages[i], i == 0 ? rollout.pending_user : std::nullopt,
                     std::nullopt);
    }
    if (!rollout.agent_messages.empty()) rollout.pending_user.reset();
  }
  if (steps.empty()) return fail("Codex transcript produced no auditable response items");

  NormalizedTranscript out;
  out.format = "codex-rollout";
  if (*skipped > 0) out.warnings.emplace_back(kRecordsSkippedWarning);
  Trace& trace = out.trace;
  const bool distributed = rollout.session_total && *rollout.session_total > 0;
  if (distributed) {
    distribute_step_tokens(steps, 0, steps.size(), *rollout.session_total);
    if (steps.size() > 1) out.warnings.emplace_back(kDistributionEstimatedWarning);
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

}  // namespace kf::ingest
