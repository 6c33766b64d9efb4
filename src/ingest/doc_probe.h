// What format detection needs to know of a JSON document, found in one pass
// over its text without building a value tree: the kind of the top value, the
// presence of a few member keys, the "type" text, and the same of the first
// element of an array and of top-level "messages" and "runs" members, whether
// the first conversation entry among a top-level array's leading elements is a
// transcript entry, and the kinds of a top object's "data" and "meta". The pass accepts
// and rejects exactly what the JSON reader's whole-value read does, with the
// same error messages and positions, so detection can report them unchanged.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.h"

namespace kf::ingest {

// Member keys that detection asks about, as bits of DocProbe::keys.
enum ProbeKey : std::uint32_t {
  kKeyType = 1u << 0,                 // "type"
  kKeyMessage = 1u << 1,              // "message"
  kKeyRunType = 1u << 2,              // "run_type"
  kKeyChildRuns = 1u << 3,            // "child_runs"
  kKeyObservations = 1u << 4,         // "observations"
  kKeyTraces = 1u << 5,               // "traces"
  kKeyTraceIdCamel = 1u << 6,         // "traceId"
  kKeyUsageDetails = 1u << 7,         // "usageDetails"
  kKeyResourceSpans = 1u << 8,        // "resourceSpans"
  kKeyScopeSpans = 1u << 9,           // "scopeSpans"
  kKeyMessages = 1u << 10,            // "messages"
  kKeyRole = 1u << 11,                // "role"
  kKeyData = 1u << 12,                // "data"
  kKeyMeta = 1u << 13,                // "meta"
  kKeyResourceSpansSnake = 1u << 14,  // "resource_spans"
  kKeyScopeSpansSnake = 1u << 15,     // "scope_spans"
  kKeyRuns = 1u << 16,                // "runs"
  kKeyPayload = 1u << 17,             // "payload"
  kKeySessionIdCamel = 1u << 18,      // "sessionId"
  kKeyProjectHash = 1u << 19,         // "projectHash"
  kKeySetUpdate = 1u << 20,           // "$set"
  kKeyRewindTo = 1u << 21,            // "$rewindTo"
  kKeyTraceId = 1u << 22,             // "trace_id"
  kKeySteps = 1u << 23,               // "steps"
};

// How many leading elements of a top-level array are looked through for the
// first conversation entry.
inline constexpr std::size_t kProbeEntryElements = 64;

struct DocProbe {
  enum class Kind : std::uint8_t { Other, Object, Array } kind = Kind::Other;
  // The value of an object's "type" member (its last occurrence); CodexRecord
  // is a record type of a Codex rollout ("session_meta", "turn_context",
  // "event_msg", "response_item", "compacted").
  enum class TypeText : std::uint8_t {
    None,
    User,
    Assistant,
    CodexRecord,
    Other
  } type = TypeText::None;
  std::uint32_t keys = 0;              // ProbeKey bits of an object's members
  std::unique_ptr<DocProbe> first;     // first element of an array (when probed)
  std::unique_ptr<DocProbe> messages;  // "messages" member of the top object
  std::unique_ptr<DocProbe> runs;      // "runs" member of the top object
  // Of a top-level array: the first of its first kProbeEntryElements elements
  // whose "type" is "user" or "assistant" is a transcript entry.
  bool entry_among_first = false;
  // Of the top object: its "data" member is an array and its "meta" member an
  // object (the last occurrence of each).
  bool data_array = false;
  bool meta_object = false;

  bool has(std::uint32_t key_bits) const { return (keys & key_bits) != 0; }
  // An object whose "type" is "user" or "assistant" and that has "message".
  bool is_transcript_entry() const;
  // An object whose "type" is a Codex record type and that has "payload".
  bool is_codex_record() const;
  // An object that is a Gemini CLI session's header ("sessionId" and
  // "projectHash") or one of its updates ("$set", "$rewindTo").
  bool is_gemini_record() const;
};

// Probes the whole of `text` as one JSON document (only JSON white space may
// follow the value). Fails with the JSON reader's error.
Result<DocProbe> probe_document(std::string_view text);

}  // namespace kf::ingest
