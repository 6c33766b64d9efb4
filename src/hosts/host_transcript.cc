/*
 * Picks the trace format that belongs to a host and passes the text to the ingest reader with it;
 * a host without a format fails before the text is looked at.
 */
#include "hosts/host_transcript.h"

#include "ingest/parse_trace.h"

namespace kf::hosts {

namespace {

// The transcript format of `host`; none for auto and generic.
std::optional<TraceFormat> host_transcript_format(AgentHost host) {
  switch (host) {
    case AgentHost::Codex:
      return TraceFormat::Codex;
    case AgentHost::Gemini:
      return TraceFormat::Gemini;
    case AgentHost::Claude:
      return TraceFormat::ClaudeCode;
    // Listed by name rather than under a default label, so a compiler can warn when a new host has
    // no case.
    case AgentHost::Auto:
    case AgentHost::Generic:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<NormalizedTranscript> normalize_host_transcript(AgentHost host, std::string_view text) {
  const std::optional<TraceFormat> format = host_transcript_format(host);
  if (!format) return fail("host does not define a transcript format");
  return normalize_transcript(text, *format);
}

}  // namespace kf::hosts
