#include "ingest/gemini_session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/json/json_document.h"
#include "core/json/json_reader.h"
#include "core/json/json_text.h"
#include "ingest/json_access.h"

namespace kf::ingest {
namespace {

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

constexpr std::string_view kExitCodeLabel = "Exit Code: ";

// Whether the output of a shell call says it exited with a code other than
// zero: its last line "Exit Code: N" (Gemini CLI records such a call's
// status as "success"); none when it prints no code.
std::optional<bool> gemini_output_exit_failed(std::string_view output) {
  constexpr std::string_view kLabel = kExitCodeLabel;
  // The last line that starts with the label: the search runs forward, as
  // the fast substring search does.
  std::size_t at = std::string_view::npos;
  for (std::size_t found = output.find(kLabel); found != std::string_view::npos;
       found = output.find(kLabel, found + kLabel.size())) {
    if (found == 0 || output[found - 1] == '\n') at = found;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = output.substr(at + kLabel.size());
  line = line.substr(0, line.find('\n'));
  return printed_code_failed(line);
}

// The same of a call's result: a text, or the "output" texts of the
// function responses it lists.
bool gemini_result_exit_failed(const JsonValue& result) {
  if (const std::string* text = as_text(&result)) {
    return gemini_output_exit_failed(*text).value_or(false);
  }
  if (!result.is_array()) return false;
  for (const JsonValue& element : result) {
    const JsonValue* function_response = member(element, "functionResponse");
    const JsonValue* response =
        function_response != nullptr ? member(*function_response, "response") : nullptr;
    const std::string* output = response != nullptr ? text_member(*response, "output") : nullptr;
    if (output != nullptr && gemini_output_exit_failed(*output).value_or(false)) return true;
  }
  return false;
}

// The text of a Gemini user message without what Gemini CLI and the hooks
// add of their own accord: none for its "<session_context>" block, and a
// prompt without the "<hook_context>…</hook_context>" that a hook put before
// it.
std::optional<std::string> gemini_user_text(const JsonValue* content) {
  std::string text = content != nullptr ? collect_block_text(*content) : std::string();
  const std::string_view head = trim_space(text);
  if (head.starts_with("<session_context>")) return std::nullopt;
  constexpr std::string_view kHookEnd = "</hook_context>";
  if (head.starts_with("<hook_context>")) {
    const std::size_t end = head.find(kHookEnd);
    if (end != std::string_view::npos) {
      return std::string(trim_space(head.substr(end + kHookEnd.size())));
    }
  }
  return text;
}

// What a tool call's result gives its step: the text (cut) and whether its
// output printed a non-zero exit code.
struct GeminiCallResult {
  std::string text;
  bool exit_failed = false;
};

GeminiCallResult call_result_of_value(const JsonValue* result) {
  static const JsonValue kNull = nullptr;
  return {tool_output_text_cut(result != nullptr ? *result : kNull, kTranscriptStepChars),
          result != nullptr && gemini_result_exit_failed(*result)};
}

// The same of a result held as its compact text, read without a value
// tree: the output of a function response is decoded only when it holds the
// exit code label (which has no character the writer escapes).
GeminiCallResult call_result_of_compact(std::string_view compact) {
  GeminiCallResult out;
  if (compact.starts_with('"')) {
    json::Reader r(compact);
    auto text = r.read_string();
    if (text) {
      out.exit_failed = gemini_output_exit_failed(*text).value_or(false);
      out.text = tool_output_text_cut_compact(compact, *text, kTranscriptStepChars);
      return out;
    }
  } else {
    bool exit_failed = false;
    // A function response's "response" "output".
    const CompactMemberHook hook = [&exit_failed](std::string_view key, CompactWalk& walk) {
      if (key != "functionResponse") return false;
      if (walk.peek() != '{') {
        walk.skip();
        return true;
      }
      walk.each_member([&](std::string_view middle) {
        if (middle != "response" || walk.peek() != '{') return walk.skip();
        walk.each_member([&](std::string_view inner) {
          if (inner != "output" || walk.peek() != '"') return walk.skip();
          const std::string_view raw = walk.take_raw();
          if (raw.find(kExitCodeLabel) == std::string_view::npos) return;
          json::Reader text_reader(raw);
          auto text = text_reader.read_string();
          if (text && gemini_output_exit_failed(*text).value_or(false)) exit_failed = true;
        });
      });
      return true;
    };
    if (auto text = collect_compact_block_text(compact, &hook)) {
      out.exit_failed = exit_failed;
      out.text = tool_output_text_cut_compact(compact, *text, kTranscriptStepChars);
      return out;
    }
  }
  // Not a compact text after all: read as a value.
  auto value = json::read_json_document(compact);
  return call_result_of_value(value ? &*value : nullptr);
}

// What a record's own tool calls hold beside its value tree, by the call's
// index in "toolCalls" (absent members stay absent): what each call's
// "result" gives its step, and its "args" as compact text. Tool results are
// the bulk of a session, and only their cut text and exit code are used.
struct GeminiCallParts {
  std::optional<GeminiCallResult> result;
  std::optional<JsonText> args;
};

struct GeminiRecord {
  JsonValue value;
  // "toolCalls" was an array, read with its calls' parts aside.
  bool calls_aside = false;
  std::vector<GeminiCallParts> calls;
};

// Reads the tool-call array at `r` (its '[' checked) into `calls` as the
// value tree reader would, each call object's "result" and "args" read
// through `compact` (reused) into `parts` instead.
Status read_gemini_calls(json::Reader& r, JsonValue& calls, std::vector<GeminiCallParts>& parts,
                         std::string& compact) {
  parts.clear();
  if (auto s = r.enter(); !s) return s;
  r.eat();
  calls = JsonValue::array();
  JsonArray& elements = calls.get_ref<JsonArray&>();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    JsonValue& call = elements.emplace_back();
    GeminiCallParts& part = parts.emplace_back();
    if (r.skip_ws() != '{') {
      if (auto s = r.read_any_into(call); !s) return s;
      continue;
    }
    call = JsonValue::object();
    JsonObject& members = call.get_ref<JsonObject&>();
    Status read = r.each_key([&](std::string_view key) -> Status {
      const bool result = key == "result";
      if (result || key == "args") {
        if (auto s = r.read_colon(); !s) return s;
        compact.clear();
        if (auto s = r.read_any_compact(compact); !s) return s;
        // A repeated key keeps its later value.
        if (result) {
          part.result = call_result_of_compact(compact);
        } else {
          part.args = JsonText::from_compact_text(compact);
        }
        return {};
      }
      const std::size_t before = members.size();
      auto it = members.emplace_hint(members.end(), std::string(key), nullptr);
      if (members.size() == before) it->second = nullptr;
      if (auto s = r.read_colon(); !s) return s;
      return r.read_any_into(it->second);
    });
    if (!read) return read;
    if (auto s = r.end_map(); !s) return s;
    r.leave();
  }
  if (auto s = r.end_seq(); !s) return s;
  r.leave();
  return {};
}

// Reads one record line as read_json_document does, accepting and refusing
// the same texts, with the parts of the record's own tool calls aside.
Status read_gemini_record(std::string_view line, GeminiRecord& out, std::string& compact) {
  json::Reader r(line);
  if (r.skip_ws() != '{') {
    if (auto s = r.read_any_into(out.value); !s) return s;
    return r.end_of_text();
  }
  out.value = JsonValue::object();
  JsonObject& members = out.value.get_ref<JsonObject&>();
  Status read = r.each_key([&](std::string_view key) -> Status {
    const bool calls = key == "toolCalls";
    const std::size_t before = members.size();
    auto it = members.emplace_hint(members.end(), std::string(key), nullptr);
    if (members.size() == before) it->second = nullptr;
    if (auto s = r.read_colon(); !s) return s;
    if (calls) {
      out.calls_aside = r.skip_ws() == '[';
      out.calls.clear();
      if (out.calls_aside) return read_gemini_calls(r, it->second, out.calls, compact);
    }
    return r.read_any_into(it->second);
  });
  if (!read) return read;
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return r.end_of_text();
}

// What one message gives, read as it arrives (a later record of the same
// id replaces it): a Gemini message its steps (numbered and given the
// pending user text when the session is read) and its provider total, a
// user message its text (none for context the CLI adds). `aside` holds the
// parts of its tool calls when the message is a record read with them aside.
GeminiMessage read_gemini_message(JsonValue& message, GeminiRecord* aside) {
  GeminiMessage out;
  const std::string* type = text_member(message, "type");
  if (type == nullptr) return out;
  if (*type == "user") {
    out.kind = GeminiMessage::Kind::User;
    out.user = gemini_user_text(member(message, "content"));
    return out;
  }
  if (*type != "gemini") return out;
  out.kind = GeminiMessage::Kind::Gemini;
  if (const std::string* m = text_member(message, "model")) out.model = *m;
  std::optional<std::string> no_user;
  const JsonValue* thoughts = member(message, "thoughts");
  const JsonValue* content = member(message, "content");
  const std::string combined =
      joined_with_content(thoughts != nullptr ? collect_block_text(*thoughts) : std::string(),
                          content != nullptr ? collect_block_text(*content) : std::string());
  if (!is_blank(combined)) push_text_step(out.steps, combined, no_user, std::nullopt);
  if (JsonArray* calls = array_member(message, "toolCalls")) {
    const bool parts_aside = aside != nullptr && aside->calls_aside;
    for (std::size_t i = 0; i < calls->size(); ++i) {
      JsonValue& call = (*calls)[i];
      const std::string* n = text_member(call, "name");
      const std::string name = n != nullptr ? *n : std::string("tool");
      GeminiCallResult result;
      std::optional<JsonText> params;
      if (parts_aside) {
        GeminiCallParts& parts = aside->calls[i];
        result = parts.result ? std::move(*parts.result) : call_result_of_value(nullptr);
        params = std::move(parts.args);
      } else {
        result = call_result_of_value(member(call, "result"));
        if (JsonValue* args = member(call, "args")) params = JsonText(*args);
      }
      const bool failed = gemini_call_failed(call) || result.exit_failed;
      std::string result_text = std::move(result.text);
      TraceStep& step = push_tool_step(out.steps, name, std::move(params), no_user);
      step.tool_success = !failed;
      if (!result_text.empty()) {
        if (failed) {
          step.tool_error = std::move(result_text);
        } else {
          step.output = std::move(result_text);
        }
      }
    }
  }
  if (const JsonValue* tokens = member(message, "tokens")) out.usage = extract_token_usage(*tokens);
  return out;
}

// The working state of one Gemini CLI session while its records arrive.
struct GeminiSession {
  GeminiMessageList messages;
  std::optional<std::string> session_id;

  void upsert(JsonValue& message, GeminiRecord* aside = nullptr) {
    const std::string* id = text_member(message, "id");
    std::optional<std::string> key;
    if (id != nullptr) key = *id;
    messages.upsert_message_by_id(key, read_gemini_message(message, aside));
  }

  // `aside`, when given, holds the parts of the record's own tool calls.
  void take(JsonValue&& record, GeminiRecord* aside = nullptr) {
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
      if (JsonArray* list = array_member(*set, "messages")) {
        messages.clear();
        for (JsonValue& m : *list) upsert(m);
        return;
      }
    }
    if (JsonArray* list = array_member(record, "messages")) {
      for (JsonValue& m : *list) upsert(m);
      return;
    }
    if (has_member(record, "id")) upsert(record, aside);
  }
};

}  // namespace

Result<NormalizedTranscript> read_gemini_session(std::string_view text) {
  GeminiSession session;
  auto skipped = for_each_transcript_record(
      text, [&session](JsonValue&& record) { session.take(std::move(record)); },
      [&session, compact = std::string()](std::string_view line) mutable {
        GeminiRecord record;
        if (!read_gemini_record(line, record, compact)) return false;
        session.take(std::move(record.value), &record);
        return true;
      });
  if (!skipped) return fail(std::move(skipped.error()));

  NormalizedTranscript out;
  out.format = "gemini-cli";
  if (*skipped > 0) out.warnings.emplace_back(kRecordsSkippedWarning);
  std::vector<TraceStep> steps;
  std::optional<std::string> first_user;
  std::optional<std::string> pending_user;
  std::optional<std::string> model;
  std::uint32_t total = 0;
  std::size_t step_count = 0;
  for (const GeminiMessage& message : session.messages.messages())
    step_count += message.steps.size();
  steps.reserve(step_count);
  for (GeminiMessage& message : session.messages.messages()) {
    if (message.kind == GeminiMessage::Kind::User) {
      if (!message.user) continue;
      if (!first_user && !is_blank(*message.user)) first_user = *message.user;
      pending_user = std::move(*message.user);
      continue;
    }
    if (message.kind != GeminiMessage::Kind::Gemini) continue;
    if (message.model) model = std::move(message.model);
    const std::size_t first_step = steps.size();
    const std::size_t made = message.steps.size();
    for (TraceStep& step : message.steps) {
      step.id = static_cast<std::uint32_t>(steps.size() + 1);
      if (pending_user) {
        step.input_context = truncate_chars(*pending_user, kTranscriptContextChars);
        pending_user.reset();
      }
      steps.push_back(std::move(step));
    }
    if (made > 0 && message.usage) {
      total = saturating_add_u32(total, *message.usage);
      distribute_step_tokens(steps, first_step, made, *message.usage);
      if (made > 1) out.warnings.emplace_back(kDistributionEstimatedWarning);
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

void GeminiMessageList::upsert_message_by_id(const std::optional<std::string>& id,
                                             GeminiMessage message) {
  if (id) {
    const auto found = position_of_id_.find(*id);
    if (found != position_of_id_.end()) {
      messages_[found->second] = std::move(message);
      return;
    }
    position_of_id_.emplace(*id, messages_.size());
  }
  messages_.push_back(std::move(message));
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

}  // namespace kf::ingest
