// The normalised trace: one agent run as an ordered list of steps with their
// token counts and tool details. Every ingest reader produces one, every
// metric reads one, and its JSON form is the native trace format.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_text.h"
#include "core/json/json_value.h"
#include "core/model/trace_metadata.h"
#include "core/text/optional_text.h"
#include "platform/error.h"

namespace kf {

enum class StepType : std::uint8_t { Reasoning, ToolCall, Handoff, Unknown };

enum class StepFlag : std::uint8_t {
  Redundant,
  Loop,
  LoopStart,
  Misfire,
  Retry,
  OverDepth,
  ContextBloat,
  Reformulation,
};

// The text of a step type, as in its JSON form.
std::string_view as_str(StepType t);
std::string_view as_str(StepFlag f);

struct TraceStep {
  // The members are ordered for a small step (the JSON field order is that of
  // RecordTraits<TraceStep>): the small ones share words, and the texts most
  // steps leave out are OptionalText (one pointer when absent). tool_name and
  // output are present on most tool calls, where std::optional<std::string>
  // holds them without a heap block of their own.
  std::uint32_t id = 0;
  std::uint32_t tokens = 0;
  StepType step_type = StepType::Unknown;
  std::optional<bool> tool_success;
  std::string content;
  std::optional<std::string> tool_name;
  // Kept as compact text (one pointer; null holds no block). Absent and
  // present-but-null are kept apart: foreign readers produce the latter, and
  // the writer then emits "tool_params": null.
  std::optional<JsonText> tool_params;
  OptionalText tool_error;
  OptionalText agent_id;
  OptionalText input_context;
  std::optional<std::string> output;
  std::vector<StepFlag> flags;
  std::vector<std::string> flag_details;

  // The reader takes the object or the array form from the reader's
  // position; the writers append the compact / pretty text of the step.
  KF_JSON_RECORD_MEMBERS(TraceStep);

  friend bool operator==(const TraceStep&, const TraceStep&) = default;
};

struct Trace {
  std::string trace_id;
  std::string agent_name;
  std::string framework;
  std::vector<TraceStep> steps;
  std::uint32_t total_tokens = 0;
  double task_value_score = 1.0;
  // Written in ascending byte order of the keys, so compact text is stable.
  TraceMetadata metadata;

  // from_json_text reads a whole text as one trace; only whitespace may
  // follow it.
  KF_JSON_RECORD_MEMBERS(Trace);

  friend bool operator==(const Trace&, const Trace&) = default;
};

// The trace's token count: the recorded total_tokens when it is not 0, else
// the sum of the steps' tokens, saturated at 4294967295.
std::uint32_t total_tokens(const Trace& trace);

}  // namespace kf

namespace kf::json {

KF_JSON_ENUM(StepType, "reasoning", "tool_call", "handoff", "unknown");

KF_JSON_ENUM(StepFlag, "REDUNDANT", "LOOP", "LOOP_START", "MISFIRE", "RETRY", "OVER_DEPTH",
             "CONTEXT_BLOAT", "REFORMULATION");

KF_JSON_RECORD(TraceStep, KF_REQUIRED(id), KF_DEFAULTED_AS("type", step_type), KF_REQUIRED(content),
               KF_REQUIRED(tokens), KF_OPTIONAL(tool_name, Omit::WhenAbsent),
               KF_OPTIONAL(tool_params, Omit::WhenAbsent),
               KF_OPTIONAL(tool_success, Omit::WhenAbsent),
               KF_OPTIONAL(tool_error, Omit::WhenAbsent), KF_OPTIONAL(agent_id, Omit::WhenAbsent),
               KF_OPTIONAL(input_context, Omit::WhenAbsent), KF_OPTIONAL(output, Omit::WhenAbsent),
               KF_DEFAULTED(flags), KF_DEFAULTED(flag_details));

KF_JSON_RECORD(Trace, KF_REQUIRED(trace_id), KF_REQUIRED(agent_name), KF_REQUIRED(framework),
               KF_REQUIRED(steps), KF_DEFAULTED(total_tokens), KF_DEFAULTED(task_value_score),
               KF_DEFAULTED(metadata));

}  // namespace kf::json
