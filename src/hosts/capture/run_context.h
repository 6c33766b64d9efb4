// The identifiers of one agent run (run, session, agent, parent agent, W3C
// trace and parent span, traceparent text, policy path), how new ones are
// made or stable ones derived, the W3C traceparent reader, and the
// environment variables that hand the context to child processes.
// Thread-safety: plain values and functions; read_env_var reads the
// process environment, the generators the OS random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"

namespace kf::hosts {

// The variables that carry a run context.
inline constexpr std::string_view kRunIdVar = "KESTRELFIN_RUN_ID";
inline constexpr std::string_view kSessionIdVar = "KESTRELFIN_SESSION_ID";
inline constexpr std::string_view kAgentIdVar = "KESTRELFIN_AGENT_ID";
inline constexpr std::string_view kParentAgentIdVar = "KESTRELFIN_PARENT_AGENT_ID";
inline constexpr std::string_view kPolicyVar = "KESTRELFIN_POLICY";
inline constexpr std::string_view kTraceIdVar = "KESTRELFIN_TRACE_ID";
inline constexpr std::string_view kParentSpanIdVar = "KESTRELFIN_PARENT_SPAN_ID";
inline constexpr std::string_view kTraceparentVar = "TRACEPARENT";
inline constexpr std::string_view kTraceparentLowerVar = "traceparent";

struct RunContext {
  std::string run_id;
  std::string session_id;
  std::string agent_id;
  std::string parent_agent_id;
  std::string trace_id;
  std::string parent_span_id;
  std::string traceparent;
  std::string policy;
};

// The value of an environment variable exactly as set, or none when it is
// unset, not valid UTF-8, empty or only Unicode white space.
std::optional<std::string> read_env_var(std::string_view name);

// "{prefix}-{milliseconds since the epoch}-{16 random lowercase hex digits}".
std::string generate_id(std::string_view prefix, platform::Clock& clock = platform::system_clock());

// 2 x byte_count lowercase hex digits from the OS random source, never all
// zero. The random source is not expected to fail; if it does the process
// ends (abort).
std::string random_hex_id(std::size_t byte_count);

// "{prefix}-{first 24 hex digits of the SHA-256 of source}".
std::string derive_stable_id(std::string_view prefix, std::string_view source);

// The trace id and parent span id of a W3C version 00 traceparent, exactly
// as written. Fails with "TRACEPARENT must be a valid W3C version 00 trace
// context" (no cause) on any other text.
Result<std::pair<std::string, std::string>> parse_traceparent(std::string_view text);

// Appends two lowercase hex digits per byte to `text`.
void append_hex_bytes(std::string& text, std::span<const std::uint8_t> bytes);

// A fresh trace context: "00-" + random_hex_id(16) + "-" + random_hex_id(8) + "-01".
std::string new_traceparent();

}  // namespace kf::hosts
