// The Gemini CLI session reader: a session's JSON records (one a line, with
// "$set" updates and "$rewindTo" rewinds, or the one pretty-printed document
// older versions write) folded into its message list, then each "gemini"
// message read as a text step and its tool calls; each message's provider
// total is spread over the steps it made.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/json_value.h"
#include "ingest/transcript_records.h"
#include "platform/error.h"

namespace kf::ingest {

// The trace of a Gemini CLI session, with the label "gemini-cli". Fails with
// the record reader's errors or "Gemini CLI transcript produced no auditable
// messages".
Result<NormalizedTranscript> read_gemini_session(std::string_view text);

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

}  // namespace kf::ingest
