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

template <>
struct EnumTraits<StepType> {
  static constexpr std::array<std::string_view, 4> texts = {"reasoning", "tool_call", "handoff",
                                                            "unknown"};
};

template <>
struct EnumTraits<StepFlag> {
  static constexpr std::array<std::string_view, 8> texts = {
      "REDUNDANT", "LOOP",       "LOOP_START",    "MISFIRE",
      "RETRY",     "OVER_DEPTH", "CONTEXT_BLOAT", "REFORMULATION"};
};

template <>
struct RecordTraits<TraceStep> {
  static constexpr std::string_view name = "TraceStep";
  static constexpr auto fields = std::make_tuple(
      required("id", &TraceStep::id), defaulted("type", &TraceStep::step_type),
      required("content", &TraceStep::content), required("tokens", &TraceStep::tokens),
      optional("tool_name", &TraceStep::tool_name, Omit::WhenAbsent),
      optional("tool_params", &TraceStep::tool_params, Omit::WhenAbsent),
      optional("tool_success", &TraceStep::tool_success, Omit::WhenAbsent),
      optional("tool_error", &TraceStep::tool_error, Omit::WhenAbsent),
      optional("agent_id", &TraceStep::agent_id, Omit::WhenAbsent),
      optional("input_context", &TraceStep::input_context, Omit::WhenAbsent),
      optional("output", &TraceStep::output, Omit::WhenAbsent),
      defaulted("flags", &TraceStep::flags), defaulted("flag_details", &TraceStep::flag_details));
};

template <>
struct RecordTraits<Trace> {
  static constexpr std::string_view name = "Trace";
  static constexpr auto fields = std::make_tuple(
      required("trace_id", &Trace::trace_id), required("agent_name", &Trace::agent_name),
      required("framework", &Trace::framework), required("steps", &Trace::steps),
      defaulted("total_tokens", &Trace::total_tokens),
      defaulted("task_value_score", &Trace::task_value_score),
      defaulted("metadata", &Trace::metadata));
};

}  // namespace kf::json
