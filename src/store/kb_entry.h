// Knowledge-base records: a known good path (`KgpEntry`) captured from an
// audit that scored well, with the steps of its optimal path (`KgpStep`).
// The JSON form is both the data of a kb_entries row and the form the HTTP
// API serves: every key written in declaration order (absent values as
// null); read from an object (every entry field required, a step's tool_name
// and tokens_optimal optional, repeated keys refused) or from an array of
// all the values in declaration order (12 for an entry, 6 for a step).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_value.h"

namespace kf {

struct KgpStep {
  std::uint32_t step_id = 0;
  // The step's kind as plain text, not read as a StepType.
  std::string step_type;
  std::string content_summary;
  std::optional<std::string> tool_name;
  std::uint32_t tokens_actual = 0;
  std::optional<std::uint32_t> tokens_optimal;

  KF_JSON_RECORD_MEMBERS(KgpStep);

  friend bool operator==(const KgpStep&, const KgpStep&) = default;
};

struct KgpEntry {
  // A random version-4 UUID, 36 lower-case characters; the row key.
  std::string kb_id;
  std::string source_trace_id;
  std::string agent_name;
  // kb_task_hint of the source trace.
  std::string task_hint;
  double tas_score = 0.0;
  // "EXCELLENT", "GOOD", "FAIR" or "POOR".
  std::string grade;
  std::uint64_t total_steps = 0;
  std::uint64_t optimal_steps = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t optimal_tokens = 0;
  std::vector<KgpStep> path;
  // RFC 3339 UTC with the offset +00:00.
  std::string captured_at;

  KF_JSON_RECORD_MEMBERS(KgpEntry);

  friend bool operator==(const KgpEntry&, const KgpEntry&) = default;
};

// A knowledge-base match: the stored entry and the similarity of its task
// hint to the audited trace's (bag of words, four decimals).
struct KbMatch {
  KgpEntry entry;
  double similarity = 0.0;

  void write_json(std::string& out) const;
  void write_json_pretty(std::string& out, int level = 0) const;
  JsonValue to_json_value() const;

  friend bool operator==(const KbMatch&, const KbMatch&) = default;
};

// Which entries a bounded listing answers: `limit` of them from `offset`,
// in row order.
struct KbSlice {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// A bounded listing: the entries' compact JSON array and how many entries
// the store holds.
struct KbPage {
  std::string json;
  std::uint64_t total = 0;
};

}  // namespace kf

namespace kf::json {

KF_JSON_RECORD(KgpStep, KF_REQUIRED(step_id), KF_REQUIRED(step_type), KF_REQUIRED(content_summary),
               KF_OPTIONAL(tool_name), KF_REQUIRED(tokens_actual), KF_OPTIONAL(tokens_optimal));

KF_JSON_RECORD(KgpEntry, KF_REQUIRED(kb_id), KF_REQUIRED(source_trace_id), KF_REQUIRED(agent_name),
               KF_REQUIRED(task_hint), KF_REQUIRED(tas_score), KF_REQUIRED(grade),
               KF_REQUIRED(total_steps), KF_REQUIRED(optimal_steps), KF_REQUIRED(total_tokens),
               KF_REQUIRED(optimal_tokens), KF_REQUIRED(path), KF_REQUIRED(captured_at));

KF_JSON_RECORD(KbMatch, KF_REQUIRED(entry), KF_REQUIRED(similarity));

}  // namespace kf::json
