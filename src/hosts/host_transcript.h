// The transcript of a host's run read by the ingest reader of the host's
// transcript format: Codex rollouts, Gemini CLI sessions and Claude Code
// transcripts (ingest/parse_trace.h, normalize_transcript).
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "hosts/agent_enums.h"
#include "ingest/trace_format.h"
#include "ingest/transcript_records.h"
#include "platform/error.h"

namespace kf::hosts {

using ingest::NormalizedTranscript;

// The trace of `text` in the transcript format of `host`. Fails with
// "host does not define a transcript format" (auto, generic) or the reader's
// error.
Result<NormalizedTranscript> normalize_host_transcript(AgentHost host, std::string_view text);

}  // namespace kf::hosts
