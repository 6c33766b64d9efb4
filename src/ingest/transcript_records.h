// What the agent-host transcript readers (Codex rollouts, Gemini CLI
// sessions) share: the result they return beside the trace (a format label
// and warning codes), the record reader over a transcript's JSON lines or its
// one JSON document, the provider usage count, the readable text of content
// blocks, the step builders and the cut of long texts. Per-step tokens are
// only ever distributed from provider-reported totals, never estimated from
// text.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_text.h"
#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "platform/error.h"

namespace kf::ingest {

struct NormalizedTranscript {
  Trace trace;
  // "codex-rollout", "gemini-cli" or "claude-code".
  std::string format;
  // "invalid_transcript_records_skipped", "token_distribution_estimated",
  // "missing_provider_usage"; empty for Claude Code.
  std::vector<std::string> warnings;
};

inline constexpr std::size_t kTranscriptStepChars = 2000;
inline constexpr std::size_t kTranscriptContextChars = 4000;
inline constexpr std::string_view kRecordsSkippedWarning = "invalid_transcript_records_skipped";
inline constexpr std::string_view kDistributionEstimatedWarning = "token_distribution_estimated";
inline constexpr std::string_view kMissingUsageWarning = "missing_provider_usage";

// Calls `each` with every record of a transcript in order: the elements of a
// text that begins with "[" (one JSON array), the one value of a text that is
// one JSON document (whatever its line feeds), else each non-blank line that
// parses. Returns the count of lines that did not parse. Fails with
// "transcript is empty", "transcript JSON array is invalid" (the parse error
// as cause) or "transcript contains no valid JSON records".
Result<std::size_t> for_each_transcript_record(std::string_view text,
                                               const std::function<void(JsonValue&&)>& each);

// The same, with each record of a JSON lines text handed to `read_line` as
// its trimmed line instead of as a value tree: it reads and takes the
// record, or returns false when the line is not one JSON value (the line is
// then skipped, as a line that does not parse).
Result<std::size_t> for_each_transcript_record(
    std::string_view text, const std::function<void(JsonValue&&)>& each,
    const std::function<bool(std::string_view line)>& read_line);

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

// A walk over a compact text as the writer writes it (no white space,
// strings in the writer's form), for reading parts of a value this process
// made without a value tree: a string is passed over by finding its closing
// quote. Every step checks its bounds; on a text of another form the walk
// fails (ok() false, and it stops at the end), never reading outside it.
class CompactWalk {
 public:
  explicit CompactWalk(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The byte at the position, or '\0' at the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // Passes over one value.
  void skip() { pos_ = value_end(pos_); }
  // The text of the value at the position, which is passed over.
  std::string_view take_raw() {
    const std::size_t begin = pos_;
    skip();
    return text_.substr(begin, pos_ - begin);
  }
  // The string at the position, decoded, and passed over; none (and the
  // walk failed) when it is no string.
  std::optional<std::string> read_string();

  // Calls `each(key)` for every member of the object at the position, with
  // the walk at the member's value, which `each` reads or passes over.
  template <class Each>
  void each_member(Each&& each) {
    if (!open('{', '}')) return;
    for (;;) {
      std::optional<std::string> key = peek() == '"' ? read_string() : std::nullopt;
      if (!key || !eat(':')) return fail();
      each(std::string_view(*key));
      if (!ok_ || eat('}')) return;
      if (!eat(',')) return fail();
    }
  }
  // Calls `each()` for every element of the array at the position.
  template <class Each>
  void each_element(Each&& each) {
    if (!open('[', ']')) return;
    for (;;) {
      each();
      if (!ok_ || eat(']')) return;
      if (!eat(',')) return fail();
    }
  }

 private:
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Enters the container that `first` opens; false when it is empty (then
  // passed over) or is none (the walk failed).
  bool open(char first, char last) {
    if (!eat(first)) {
      fail();
      return false;
    }
    return !eat(last);
  }
  void fail() {
    ok_ = false;
    pos_ = text_.size();
  }
  std::size_t string_end(std::size_t open) const;
  std::size_t value_end(std::size_t at);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// What collect_block_text gives of the value whose compact text (as the
// writer writes it) is `compact`, read from the text without a value tree;
// none when `compact` is no such text. `element_member`, when given, is
// offered each member of the objects that are elements of a top-level array
// whose key is none of those collect_block_text reads, with the walk at the
// member's value: it reads or passes over the value and returns true, or
// leaves it and returns false.
using CompactMemberHook = std::function<bool(std::string_view key, CompactWalk& walk)>;
std::optional<std::string> collect_compact_block_text(
    std::string_view compact, const CompactMemberHook* element_member = nullptr);

// truncate_chars(tool_output_text(value), max), without writing the compact
// JSON that the cut drops: a result of megabytes costs what its first `max`
// characters cost.
std::string tool_output_text_cut(const JsonValue& value, std::size_t max);

// tool_output_text_cut of the value whose compact text is `compact`, given
// what collect_block_text gives of it.
std::string tool_output_text_cut_compact(std::string_view compact, const std::string& block_text,
                                         std::size_t max);

// `text` when it has at most `max` characters, else its first `max`
// characters followed by "...[+N chars]" with the number cut off.
std::string truncate_chars(std::string_view text, std::size_t max);

// Whether a printed exit code (an optional "-" and digits, white space
// around) is other than zero; none when `code` is no such number.
std::optional<bool> printed_code_failed(std::string_view code);

// `first` and, when `second` is not blank, a line feed (only after a
// non-empty `first`) and `second`.
std::string joined_with_content(std::string first, const std::string& second);

// Appends a reasoning step of `text` (cut to 2000 characters) taking the
// pending user text (cut to 4000) as its input context.
void push_text_step(std::vector<TraceStep>& steps, std::string_view text,
                    const std::optional<std::string>& pending_user,
                    const std::optional<std::string>& agent_id);

// push_text_step, then the pending user text is cleared.
void push_pending_text_step(std::vector<TraceStep>& steps, std::string_view text,
                            std::optional<std::string>& pending_user);

// Appends a tool step "Call {name} with provided arguments" taking (and
// clearing) the pending user text as its input context.
TraceStep& push_tool_step(std::vector<TraceStep>& steps, const std::string& name,
                          std::optional<JsonText> params, std::optional<std::string>& pending_user);

// `total` spread over steps [first, first + count): each gets the quotient,
// the first (total mod count) one more.
void distribute_step_tokens(std::vector<TraceStep>& steps, std::size_t first, std::size_t count,
                            std::uint32_t total);

// The transcript metadata: "source", "token_accounting", and "model" and
// "task" when given.
void set_transcript_metadata(Trace& trace, std::string_view source, std::string_view accounting,
                             const std::optional<std::string>& model,
                             std::optional<std::string> first_user);

}  // namespace kf::ingest
