// The Gemini CLI session reader: a session's JSON records (one a line, with
// "$set" updates and "$rewindTo" rewinds, or the one pretty-printed document
// older versions write) folded into its message list as they come, each
// message read at once into what it gives (a "gemini" message its text step
// and tool calls, a user message its text), so no record is held; then the
// steps numbered in message order, each message's provider total spread over
// the steps it made.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/trace.h"
#include "ingest/transcript_records.h"
#include "platform/error.h"

namespace kf::ingest {

// The trace of a Gemini CLI session, with the label "gemini-cli". Fails with
// the record reader's errors or "Gemini CLI transcript produced no auditable
// messages".
Result<NormalizedTranscript> read_gemini_session(std::string_view text);

// What one session message gives.
struct GeminiMessage {
  enum class Kind : std::uint8_t { Other, Gemini, User } kind = Kind::Other;
  // Of a Gemini message: its steps (ids and input context given later), its
  // provider total and its model.
  std::vector<TraceStep> steps;
  std::optional<std::uint32_t> usage;
  std::optional<std::string> model;
  // Of a user message: its text, none for context the CLI adds itself.
  std::optional<std::string> user;
};

// A message list whose messages are found by their text "id": upsert
// replaces the first message of an equal id in place, else appends (always
// for a message without an id).
class GeminiMessageList {
 public:
  void upsert_message_by_id(const std::optional<std::string>& id, GeminiMessage message);
  // Removes the first message of id `id` and every one after it; all of
  // them when no message has that id.
  void rewind_to(const std::string& id);
  void clear();
  std::vector<GeminiMessage>& messages() { return messages_; }

 private:
  std::vector<GeminiMessage> messages_;
  std::unordered_map<std::string, std::size_t> position_of_id_;
};

}  // namespace kf::ingest
