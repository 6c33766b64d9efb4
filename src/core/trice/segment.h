// Context segments: every step of a recorded trace seen as one piece of an
// agent's context, with a conservative state that says how safely its text
// could be compressed or dropped, a lock on the steps that must stay, its
// token cost, a SHA-256 receipt of its text, a pointer from which the text
// could be fetched again, and the evidence tokens (identifiers, numbers,
// paths) whose survival a replay measures. The policy builder and the replay
// both start from these.
// Thread-safety: pure functions over caller-owned values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"

namespace kf {

// The segment states.
inline constexpr std::string_view kStateEssential = "essential";
inline constexpr std::string_view kStateExpired = "expired";
inline constexpr std::string_view kStateRedundant = "redundant";
inline constexpr std::string_view kStateRehydratable = "rehydratable";
inline constexpr std::string_view kStateDistractor = "distractor";
inline constexpr std::string_view kStateUnknown = "unknown";

// At most this many evidence tokens are kept per segment.
inline constexpr std::size_t kMaxEvidenceTokens = 12;

struct TriceSegment {
  // "s" and the step id ("s12").
  std::string segment_id;
  std::uint32_t step_id = 0;
  // One of the kState* texts.
  std::string state;
  // True exactly when the state is essential.
  bool locked = false;
  // The step's tokens, raised to 1 when 0.
  std::uint32_t original_tokens = 1;
  // sha256_hex of the segment text.
  std::string receipt;
  // "trace:{trace_id}:step:{id}"; always set on a built segment.
  std::optional<std::string> rehydrate_pointer;
  // Distinct evidence tokens in order of first occurrence.
  std::vector<std::string> evidence_tokens;

  friend bool operator==(const TriceSegment&, const TriceSegment&) = default;
};

// One segment per step, in step order.
std::vector<TriceSegment> build_trice_segments(const Trace& trace);

// The text a segment stands for: the trimmed content, output and
// input_context (each only when not blank), "tool:{name}", "error:{text}"
// and the compact JSON of tool_params, each when present, joined by line
// feeds. Trimming removes Unicode white space.
std::string trice_segment_text(const TraceStep& step);

// The evidence tokens of `text`: words split at every byte other than an
// ASCII letter or digit or one of "-./:_", trimmed of punctuation, at least
// 3 characters long, that contain a digit, "." or "/", or "::", or consist
// only of upper-case letters, digits, "_" and "-". Distinct (exact
// comparison), in order, at most kMaxEvidenceTokens.
std::vector<std::string> extract_evidence_tokens(std::string_view text);

// The state of the step at `position` of `trace.steps`, by the first rule
// that applies: a failed call is expired when a later step calls the same
// tool successfully, else essential; the first and the last step are
// essential; so is a successful state-changing call; loop, redundancy and
// reformulation flags, re-parsing phrases and repeated refund talk make it
// redundant; a successful tool call is rehydratable; filler-heavy content is
// a distractor; anything else is unknown.
std::string_view classify_segment_state(const Trace& trace, const TraceStep& step,
                                        std::size_t position);

// `text` without the characters "(),.:;" at either end, removed repeatedly;
// nothing inside is touched.
std::string_view trim_punctuation(std::string_view text);

}  // namespace kf
