// The Codex rollout reader: a rollout's JSON records (session metadata, turn
// context, event messages, response items), one a line or as one JSON array,
// folded into a Trace as they come, so a rollout is never held twice as
// parsed records; tool outputs find their call through a hash index by call
// id. A call failed when its output is flagged an error or its command exited
// with a code other than zero (the end event's code, else the one the output
// prints); the task is the user's first prompt, not the instructions and
// environment context Codex sends as user messages, and of a prompt an IDE
// wrote, the request it holds. The session total is spread over the steps.
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "ingest/transcript_records.h"
#include "platform/error.h"

namespace kf::ingest {

// The trace of a Codex rollout, with the label "codex-rollout". Fails with
// the record reader's errors or "Codex transcript produced no auditable
// response items".
Result<NormalizedTranscript> read_codex_rollout(std::string_view text);

}  // namespace kf::ingest
