// Host transcript normalisation: the transcript an agent host wrote for one
// run (a Codex rollout, a Gemini CLI session, a Claude Code transcript) turned
// into a Trace, with the format label and the warning codes that say where
// token counts were estimated or lines skipped. Per-step tokens are only ever
// distributed from provider-reported totals, never estimated from text.
// Codex and Gemini records are read one JSON line at a time and folded into
// the trace as they come, so a transcript is never held twice as parsed
// records; tool outputs find their call through a hash index by call id.
// A Codex call failed when its output is flagged an error or its command
// exited with a code other than zero (the end event's code, else the one the
// output prints); a Codex run's task is the user's first prompt, not the
// instructions and environment context Codex sends as user messages.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hosts/agent_enums.h"
#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf::hosts {

struct NormalizedTranscript {
  Trace trace;
  // "codex-rollout", "gemini-cli" or "claude-code".
  std::string format;
  // "invalid_transcript_records_skipped", "token_distribution_estimated",
  // "missing_provider_usage"; empty for Claude Code.
  std::vector<std::string> warnings;
};

// The trace of `text` in the transcript format of `host`. Fails with
// "host does not define a transcript format" (auto, generic), the record
// reader's errors, "Codex transcript produced no auditable response items",
// "Gemini CLI transcript produced no auditable messages" or "failed to
// normalize Claude Code transcript" (the reader's error as cause).
Result<NormalizedTranscript> normalize_host_transcript(AgentHost host, std::string_view text);

// Calls `each` with every record of a transcript in order: the elements of a
// text that begins with "[" (one JSON array), the one value of a text that is
// one JSON document (whatever its line feeds), else each non-blank line that
// parses. Returns the count of lines
// that did not parse. Fails with "transcript is empty", "transcript JSON
// array is invalid" (the parse error as cause) or "transcript contains no
// valid JSON records".
Result<std::size_t> for_each_transcript_record(std::string_view text,
                                               const std::function<void(JsonValue&&)>& each);

struct TranscriptRecords {
  std::vector<JsonValue> records;
  std::size_t skipped = 0;
};

// All records at once, as for_each_transcript_record reads them.
Result<TranscriptRecords> read_transcript_records(std::string_view text);

// The provider token count of a usage object: the first usable total
// ("total_tokens", "totalTokenCount", "total"), else the saturating sum of
// the usable part counts; none when nothing is usable. A usable count is a
// non-negative integer or a text of an optional "+" and digits, capped at
// 4294967295.
std::optional<std::uint32_t> extract_token_usage(const JsonValue& usage);

// The readable text of a content value: a text itself; an array's non-blank
// element texts joined by line feeds; an object's non-blank "text",
// "summary_text", "output_text", "subject", "description" joined by line
// feeds, else the text of its "content"; empty for anything else.
std::string collect_block_text(const JsonValue& value);

// collect_block_text, else the compact JSON of a value that is not null.
std::string tool_output_text(const JsonValue& value);

// `text` when it has at most `max` characters, else its first `max`
// characters followed by "...[+N chars]" with the number cut off.
std::string truncate_chars(std::string_view text, std::size_t max);

// Appends a reasoning step of `text` (cut to 2000 characters) taking the
// pending user text (cut to 4000) as its input context.
void push_text_step(std::vector<TraceStep>& steps, std::string_view text,
                    const std::optional<std::string>& pending_user,
                    const std::optional<std::string>& agent_id);

// A message list whose messages are found by their text "id": upsert
// replaces the first message of an equal id in place, else appends.
class GeminiMessageList {
 public:
  void upsert_message_by_id(JsonValue value);
  // Removes the first message of id `id` and every one after it; all of
  // them when no message has that id.
  void rewind_to(const std::string& id);
  void clear();
  std::vector<JsonValue>& messages() { return messages_; }

 private:
  std::vector<JsonValue> messages_;
  std::unordered_map<std::string, std::size_t> position_of_id_;
};

}  // namespace kf::hosts
