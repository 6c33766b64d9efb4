#include "ingest/claude_code.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/text/unicode.h"
#include "ingest/json_access.h"

namespace kf {
namespace ingest {
namespace {

constexpr std::size_t kContextChars = 4000;
constexpr std::size_t kTextChars = 2000;

// The model Claude Code names on the stand-in message it writes for a failed
// API call ("API Error: 500 ..."): no call of the model, so no step.
constexpr std::string_view kSyntheticModel = "<synthetic>";

constexpr std::string_view kTokenAccounting =
    "marginal: input + cache_creation + output; cache reads excluded; first-turn "
    "cache_creation excluded";

enum class EntryKind { None, User, Assistant };

EntryKind entry_kind(const JsonValue& entry) {
  const std::string* type = text_member(entry, "type");
  if (type == nullptr) return EntryKind::None;
  if (*type == "user") return EntryKind::User;
  if (*type == "assistant") return EntryKind::Assistant;
  return EntryKind::None;
}

bool bool_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// What a tool result tells of its call: only these two facts are ever used,
// so the block itself is not kept. The text is only ever used cut to the
// step limit, so it is kept cut.
struct ToolOutcome {
  bool failed = false;
  std::string text;
  std::size_t uses = 0;  // tool uses still to take the text; the last one moves it
};

// A "tool_use" block, as far as steps use it.
struct ToolUse {
  std::string call_id;              // "id" when a text, else empty
  std::optional<std::string> name;  // "name" when a text
  std::optional<JsonValue> input;   // "input" when present, any value
  ToolOutcome* outcome = nullptr;   // the matching result, once all entries are read
};

// One assistant message, gathered over every entry with its id. The content
// blocks are kept already sorted into texts and tool uses, in block order.
struct TranscriptMessage {
  std::string model;
  std::vector<std::string> texts;  // "text" and "thinking" texts
  std::vector<ToolUse> tool_uses;
  std::string context;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  bool side_chain = false;
};

// How a message's tokens and context are handed to its steps.
struct MessageState {
  std::uint32_t base = 0;
  std::uint32_t remainder = 0;
  bool side_chain = false;
  std::string* context = nullptr;  // moved into the first step
  bool context_used = false;
};

void push_transcript_step(std::vector<TraceStep>& steps, TraceStep step, MessageState& state) {
  step.id = static_cast<std::uint32_t>(steps.size() + 1);
  step.tokens = state.base;
  if (state.remainder != 0) {
    ++step.tokens;
    --state.remainder;
  }
  if (state.side_chain) step.agent_id = "subagent";
  if (!state.context_used) {
    // Only the first step carries the context, so it is handed over whole.
    if (!state.context->empty()) step.input_context = std::move(*state.context);
    state.context_used = true;
  }
  steps.push_back(std::move(step));
}

// The texts joined with line feeds; a single text is moved, not copied.
std::string join_lines(std::vector<std::string>& texts) {
  if (texts.size() == 1) return std::move(texts.front());
  std::size_t size = texts.empty() ? 0 : texts.size() - 1;
  for (const auto& t : texts) size += t.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

// Whether a user text is the markup Claude Code writes for a command the user
// ran (<command-name>, <command-message>, <command-args>,
// <local-command-stdout> and the like) rather than a prompt.
bool is_command_markup(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  return trimmed.starts_with("<command-") || trimmed.starts_with("<local-command-");
}

// Whether a user text is the output of a command that ran locally.
bool is_local_command_output(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  return trimmed.starts_with("<local-command-stdout>") ||
         trimmed.starts_with("<local-command-stderr>");
}

// The trimmed text between `<tag>` and `</tag>` in `text`, or none.
std::optional<std::string_view> tagged_text(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t from = begin + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return trim_space(text.substr(from, end - from));
}

// "/name args" of a slash command's markup (args left out when empty), or
// none without a command name.
std::optional<std::string> slash_command(std::string_view markup) {
  auto name = tagged_text(markup, "command-name");
  if (!name || name->empty()) return std::nullopt;
  std::string command = name->starts_with('/') ? std::string() : std::string("/");
  command += *name;
  if (auto args = tagged_text(markup, "command-args"); args && !args->empty()) {
    command.push_back(' ');
    command += *args;
  }
  return command;
}

// The state of one call. Entries are taken one at a time as they are read,
// which gives the same result as reading them all first: tool results are
// only looked up once every entry has been taken. Texts are moved out of the
// entries, which are dropped after they are taken.
class TranscriptBuilder {
 public:
  void take(JsonValue& entry, EntryKind kind) {
    any_entry_ = true;
    const bool side_chain = bool_member(entry, "isSidechain");
    find_session_id(entry);
    JsonValue* message = member(entry, "message");
    if (message == nullptr) return;  // adds nothing, to either kind
    if (kind == EntryKind::User) {
      // Claude Code's own additions ("Caveat: The messages below were
      // generated by the user while running local commands...", a slash
      // command's expanded prompt) are marked isMeta: never the task.
      take_user(*message, side_chain || bool_member(entry, "isMeta"));
    } else {
      take_assistant(*message, side_chain);
    }
  }

  Result<Trace> finish();

 private:
  void find_session_id(const JsonValue& entry) {
    if (session_id_) return;
    const JsonValue* id = member(entry, "session_id");
    if (id == nullptr) id = member(entry, "sessionId");
    if (const std::string* text = as_text(id)) session_id_ = *text;
  }

  void add_user_text(std::string text, bool not_task) {
    if (!not_task) take_task_text(text);
    pending_.push_back(std::move(text));
  }

  // The first main-conversation user text decides the task: a slash
  // command's markup gives "/name args", other command markup is passed
  // over, and any other text is the task. A command whose output comes back
  // next as local-command markup (/model, /cost) ran without the model, so
  // the task is open again after it.
  void take_task_text(const std::string& text) {
    const bool after_command = task_from_command_;
    task_from_command_ = false;
    if (!is_command_markup(text)) {
      if (!task_) task_ = text;
    } else if (after_command && is_local_command_output(text)) {
      task_.reset();
    } else if (!task_) {
      if (auto command = slash_command(text)) {
        task_ = std::move(*command);
        task_from_command_ = true;
      }
    }
  }

  // A user message gives its texts to the pending user texts and, unless
  // `not_task` (a side chain or a meta entry), the task; its tool-result
  // blocks also go into the tool-result index.
  void take_user(JsonValue& message, bool not_task) {
    JsonValue* content = member(message, "content");
    if (content == nullptr) return;
    if (content->is_string()) {
      add_user_text(std::move(content->get_ref<std::string&>()), not_task);
      return;
    }
    if (!content->is_array()) return;
    for (JsonValue& block : content->get_ref<JsonArray&>()) {
      const std::string* type = text_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        if (std::string* text = text_member(block, "text")) {
          add_user_text(std::move(*text), not_task);
        }
      } else if (*type == "tool_result") {
        const JsonValue* c = member(block, "content");
        std::string text = c != nullptr ? content_text(*c) : std::string();
        if (const std::string* id = text_member(block, "tool_use_id")) {
          const JsonValue* failed = member(block, "is_error");
          if (failed == nullptr) failed = member(block, "isError");
          ToolOutcome outcome;
          outcome.failed = failed != nullptr && failed->is_boolean() && failed->get<bool>();
          outcome.text = truncate_text_chars(std::string_view(text), kTextChars);
          // A later result for the same call replaces the earlier one.
          tool_results_.insert_or_assign(*id, std::move(outcome));
        }
        pending_.push_back(std::move(text));
      }
    }
  }

  void take_assistant(JsonValue& message, bool side_chain) {
    // A stand-in for a failed call: the pending user texts wait for the
    // call that is made.
    const std::string* model = text_member(message, "model");
    if (model != nullptr && *model == kSyntheticModel) return;
    const std::string* id = text_member(message, "id");
    if (id == nullptr) return;   // the pending user texts stay pending
    task_from_command_ = false;  // the model answered the command
    auto it = message_index_.find(*id);
    std::size_t index = 0;
    if (it == message_index_.end()) {
      TranscriptMessage m;
      if (model != nullptr) m.model = *model;
      m.side_chain = side_chain;
      m.context = truncate_text_chars(join_lines(pending_), kContextChars);
      pending_.clear();
      index = messages_.size();
      messages_.push_back(std::move(m));
      message_index_.emplace(*id, index);
    } else {
      index = it->second;
    }
    TranscriptMessage& m = messages_[index];
    // A streamed message repeats its usage in every entry, each a snapshot
    // that only grows; the largest count of each field is the final one.
    if (const JsonValue* usage = member(message, "usage")) {
      m.input_tokens = std::max(m.input_tokens, read_token_count(*usage, "input_tokens"));
      m.output_tokens = std::max(m.output_tokens, read_token_count(*usage, "output_tokens"));
      m.cache_creation_tokens = std::max(m.cache_creation_tokens,
                                         read_token_count(*usage, "cache_creation_input_tokens"));
    }
    JsonArray* content = array_member(message, "content");
    if (content == nullptr) return;
    for (JsonValue& block : *content) {
      const std::string* type = text_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "text" || *type == "thinking") {
        if (std::string* text = text_member(block, *type)) m.texts.push_back(std::move(*text));
      } else if (*type == "tool_use") {
        ToolUse use;
        if (const std::string* call_id = text_member(block, "id")) use.call_id = *call_id;
        if (const std::string* name = text_member(block, "name")) use.name = *name;
        if (JsonValue* input = member(block, "input")) use.input = std::move(*input);
        m.tool_uses.push_back(std::move(use));
      }
    }
  }

  // Ordered maps: the keys are chosen by whoever wrote the transcript.
  std::map<std::string, ToolOutcome, std::less<>> tool_results_;
  std::map<std::string, std::size_t, std::less<>> message_index_;
  std::vector<TranscriptMessage> messages_;
  std::vector<std::string> pending_;
  std::optional<std::string> task_;
  // The task is the slash command of the last main user text, and no model
  // call came after it.
  bool task_from_command_ = false;
  std::optional<std::string> session_id_;
  bool any_entry_ = false;
};

// The message texts that are not blank, joined with line feeds; none when
// every text is blank.
std::optional<std::string> joined_text(std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (std::string& text : texts) {
    if (!is_blank(text)) kept.push_back(std::move(text));
  }
  if (kept.empty()) return std::nullopt;
  return join_lines(kept);
}

// The step of one tool use, with its result's text as its output or, when
// the call failed, its error; the last use of a result takes its text.
TraceStep transcript_tool_step(ToolUse& use) {
  ToolOutcome* outcome = use.outcome;
  const bool failed = outcome != nullptr && outcome->failed;
  TraceStep step;
  step.step_type = StepType::ToolCall;
  step.content = "Call ";
  step.content += use.name ? *use.name : std::string("tool");
  step.content += " with ";
  step.content += use.input ? json::to_compact_text(*use.input) : std::string("null");
  step.tool_name = std::move(use.name);
  step.tool_params = std::move(use.input);
  step.tool_success = !failed;
  if (outcome != nullptr) {
    const bool last_use = --outcome->uses == 0;
    if (failed || !outcome->text.empty()) {
      std::string text = last_use ? std::move(outcome->text) : outcome->text;
      if (failed) {
        step.tool_error = std::move(text);
      } else {
        step.output = std::move(text);
      }
    }
  }
  return step;
}

Result<Trace> TranscriptBuilder::finish() {
  if (!any_entry_) return fail("Claude Code transcript contains no assistant/user entries");
  Trace trace;
  std::vector<std::optional<std::string>> joined;
  joined.reserve(messages_.size());
  std::size_t step_count = 0;
  for (TranscriptMessage& m : messages_) {
    joined.push_back(joined_text(m.texts));
    step_count += m.tool_uses.size() + (joined.back() ? 1 : 0);
    for (ToolUse& use : m.tool_uses) {
      auto found = tool_results_.find(use.call_id);
      if (found == tool_results_.end()) continue;
      use.outcome = &found->second;
      ++use.outcome->uses;
    }
  }
  trace.steps.reserve(step_count);

  std::string trace_model;
  std::uint32_t total = 0;
  bool seen_main_turn = false;
  for (std::size_t k = 0; k < messages_.size(); ++k) {
    TranscriptMessage& m = messages_[k];
    if (trace_model.empty() && !m.model.empty()) trace_model = m.model;
    // The first main-conversation turn writes the prompt cache for the whole
    // session; its cache-creation tokens are not the turn's own spending.
    std::uint32_t w = saturate_u32(std::uint64_t{m.input_tokens} + m.output_tokens);
    if (m.side_chain || seen_main_turn) w = saturating_add_u32(w, m.cache_creation_tokens);
    if (!m.side_chain) seen_main_turn = true;
    total = saturating_add_u32(total, w);

    const std::uint64_t n = m.tool_uses.size() + (joined[k] ? 1 : 0);
    if (n == 0) continue;
    MessageState state;
    state.base = static_cast<std::uint32_t>(w / n);
    state.remainder = static_cast<std::uint32_t>(w % n);
    state.side_chain = m.side_chain;
    state.context = &m.context;

    if (joined[k]) {
      TraceStep step;
      step.step_type = StepType::Reasoning;
      step.content = truncate_text_chars(std::move(*joined[k]), kTextChars);
      push_transcript_step(trace.steps, std::move(step), state);
    }
    for (ToolUse& use : m.tool_uses) {
      push_transcript_step(trace.steps, transcript_tool_step(use), state);
    }
  }
  if (trace.steps.empty()) return fail("Claude Code transcript produced no auditable steps");

  trace.trace_id = session_id_ ? *session_id_ : std::string("claude-code-transcript");
  trace.agent_name =
      trace_model.empty() ? std::string("claude-code") : "claude-code (" + trace_model + ")";
  trace.framework = "claude-code";
  trace.total_tokens = total;
  trace.task_value_score = 1.0;
  trace.metadata["source"] = "claude-code-transcript";
  trace.metadata["token_accounting"] = std::string(kTokenAccounting);
  if (!trace_model.empty()) trace.metadata["model"] = trace_model;
  if (task_ && !is_blank(*task_)) trace.metadata["task"] = *task_;
  return trace;
}

// Reads `trimmed` (which starts with "[") as one JSON array, handing each
// entry to `builder` as soon as it is read, so only one element's value tree
// exists at a time. Fails with the JSON reader's error.
Status read_array(std::string_view trimmed, TranscriptBuilder& builder) {
  json::Reader r(trimmed);
  Status read = json::read_seq(r, "a sequence", [&]() -> Status {
    JsonValue element;
    if (auto s = r.read_any_into(element); !s) return s;
    if (EntryKind kind = entry_kind(element); kind != EntryKind::None) builder.take(element, kind);
    return {};
  });
  if (!read) return read;
  return r.end_of_text();
}

// Reads `text` as JSON lines; lines that are not one JSON value are skipped.
void read_lines(std::string_view text, TranscriptBuilder& builder) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    json::Reader r(line);
    JsonValue entry;
    if (!r.read_any_into(entry) || !r.end_of_text()) continue;
    if (EntryKind kind = entry_kind(entry); kind != EntryKind::None) builder.take(entry, kind);
  }
}

}  // namespace

std::string truncate_text_chars(std::string_view text, std::size_t max) {
  // A text of at most `max` bytes has at most `max` characters.
  if (text.size() <= max) return std::string(text);
  const std::size_t count = text::count_scalars(text);
  if (count <= max) return std::string(text);
  constexpr std::string_view kMark = "\u2026[+";
  constexpr std::string_view kEnd = " chars]";
  const std::string_view kept = text::cut_scalars(text, max);
  const std::string cut = std::to_string(count - max);
  std::string out;
  out.reserve(kept.size() + kMark.size() + cut.size() + kEnd.size());
  out.append(kept).append(kMark).append(cut).append(kEnd);
  return out;
}

std::uint32_t read_token_count(const JsonValue& usage, std::string_view name) {
  const JsonValue* count = member(usage, name);
  if (count == nullptr) return 0;
  std::optional<std::uint64_t> value;
  if (count->is_number()) {
    value = non_negative_integer(*count);
  } else if (const std::string* text = as_text(count)) {
    value = parse_count_text(*text);
  }
  return value ? saturate_u32(*value) : 0;
}

std::string truncate_text_chars(std::string&& text, std::size_t max) {
  if (text.size() <= max || text::count_scalars(text) <= max) return std::move(text);
  return truncate_text_chars(std::string_view(text), max);
}

Result<Trace> read_claude_code_transcript(std::string_view text) {
  TranscriptBuilder builder;
  const std::string_view trimmed = trim_space(text);
  if (!trimmed.empty() && trimmed.front() == '[') {
    if (auto s = read_array(trimmed, builder); !s) {
      return fail(Error::with_cause("Invalid Claude Code transcript JSON array", s.error()));
    }
  } else {
    read_lines(text, builder);
  }
  return builder.finish();
}

}  // namespace ingest

Result<Trace> parse_claude_code_transcript(std::string_view text) {
  return ingest::read_claude_code_transcript(ingest::skip_bom(text));
}

}  // namespace kf
