// The first stage of an OTLP trace's conversion: each span read on its own
// into a SpanPart, whether it is a model call or a tool execution (by the
// GenAI conventions, the OpenInference span kinds LLM, TOOL and RETRIEVER,
// the Vercel AI SDK's "ai." spans, or OpenLLMetry's "traceloop.span.kind"
// tool, whose workflow, task and agent spans are structure rolled up as
// agent spans, or the Langfuse SDK's "langfuse.observation.type" generation
// and tool), the step it would give with its texts, tool fields and token
// counts, and what the tree needs (ids, times, agent names). Parts are
// records of their own, so the receiver can keep them and assemble a trace
// again from the parts of several requests (ingest/otlp_trace_assembly.h).
// Reading a part cannot fail.
// Thread-safety: pure functions over borrowed spans.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"
#include "ingest/otlp_attribute_map.h"
#include "ingest/otlp_records.h"
#include "ingest/otlp_usage.h"

namespace kf {

// A span of an export (in its records, which outlive the conversion) with
// the agent name its resource declares (none when the resource has no text
// "service.name"). The readers hold spans by pointer, so ordering and
// grouping them moves no span.
struct TaggedSpan {
  Span* span;
  std::optional<std::string> resource_agent_name;
  // The name of the span's instrumentation scope (held with the records),
  // or null.
  const std::string* scope_name = nullptr;
};

// An unsigned 128-bit time in nanoseconds (a GNU extension type, hence the
// marker).
__extension__ typedef unsigned __int128 SpanStartKey;

// A time as sent: an optional "+" and decimal digits; none for anything else
// or a value beyond 2^128 - 1.
std::optional<SpanStartKey> unix_nano_key(const std::optional<std::string>& text);

// A span's start and end times, for ordering.
struct SpanTimeKeys {
  std::optional<SpanStartKey> start;
  std::optional<SpanStartKey> end;
};

// The step order: by start time, then end time; an absent time after every
// present one.
bool span_times_before(const SpanTimeKeys& a, const SpanTimeKeys& b);

// Sorts `items` stably in step order by their `times(item)`; the keys are
// computed once, and the permutation is applied by moves.
template <class T, class Times>
void sort_in_step_order(std::vector<T>& items, Times&& times) {
  std::vector<std::pair<SpanTimeKeys, std::size_t>> keyed;
  keyed.reserve(items.size());
  bool sorted = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    keyed.push_back({times(items[i]), i});
    if (i != 0 && span_times_before(keyed[i].first, keyed[i - 1].first)) sorted = false;
  }
  if (sorted) return;
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return span_times_before(a.first, b.first);
  });
  // Moved into place along the cycles of the order, one item held at a
  // time: a second vector of the items cost more than the sort (its pages
  // are all new).
  std::vector<bool> placed(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (placed[i] || keyed[i].second == i) continue;
    T held = std::move(items[i]);
    for (std::size_t at = i;;) {
      placed[at] = true;
      const std::size_t from = keyed[at].second;
      if (from == i) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

// What one span contributes to its trace, read from the span alone.
struct SpanPart {
  std::string span_id;
  std::optional<std::string> parent_span_id;  // none when absent or empty
  // The span's start and end times as sent (decimal nanoseconds).
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  // The "service.name" of the span's resource.
  std::optional<std::string> resource_agent_name;
  // The name of the instrumentation scope that wrote the span.
  std::optional<std::string> scope;
  // An "invoke_agent" or "create_agent" span.
  bool agent_operation = false;
  // Its "gen_ai.agent.name" text.
  std::optional<std::string> agent_attribute;
  // The model an OpenInference span names.
  std::optional<std::string> model;
  TokenUsage token_usage;
  IssueList usage_issues;
  // The step of a model call or tool execution (id 0): present exactly for
  // the spans that give a step unless they are rolled up.
  std::optional<TraceStep> step;
  IssueList step_issues;  // the usage issues, then those of the texts
  // A total count was reported (or derived) for the span.
  bool provider_reported = false;
  // The step neither lacks expected usage nor has a usage issue; a tool
  // execution that reports no usage at all is clean.
  bool usage_clean = false;
  // Whether usage is expected of the step: of every model call, and of a
  // tool execution only when it reports some.
  bool usage_expected = false;
  // The step's content fell back to the span name.
  bool span_name_content = false;

  KF_JSON_RECORD_MEMBERS(SpanPart);
  friend bool operator==(const SpanPart&, const SpanPart&) = default;
};

// The part of one span.
SpanPart span_part(const TaggedSpan& span);

// The parts of `spans`, in their order.
std::vector<SpanPart> span_parts_of(const std::vector<TaggedSpan>& spans);

// Sorts stably by start time, then end time, times that are absent or not
// decimal counts last.
void sort_span_parts(std::vector<SpanPart>& parts);

// The structured value of `first`, or of `second` when `first` is absent: a
// JSON string holding a complete JSON text is replaced by that value. None
// when neither is present, or when the value cannot become plain JSON (which
// adds "unsupported_structured_content").
std::optional<JsonValue> read_structured_attribute(const AttributeMap& attributes,
                                                   std::string_view first, std::string_view second,
                                                   IssueList& issues);

// The text a structured value adds to a step's texts: none for null, the
// trimmed text of a string that is not blank, else the compact JSON text.
std::optional<std::string> attribute_text(const JsonValue& value);

// The message text of one content attribute, or none (adding
// "unsupported_structured_content" or "unusable_structured_content").
std::optional<std::string> attribute_content_text(const AttributeValue& value, IssueList& issues);

// The texts joined with one space and trimmed; none when that is empty.
std::optional<std::string> join_trimmed_texts(const std::vector<std::string>& texts);

}  // namespace kf

namespace kf::json {

// A part's token usage as its text keeps it: the counts present, the total's
// source unless it is missing, and the provenance and estimate status only
// where they differ from what the counts give (a count read is
// provider-reported, the total's status is whether it is known), since the
// trace's normalisation record writes them out for every span in full; a
// total derived from the input and output counts is the flag
// "total_derived" in place of the total and its source; a span that reports
// no usage has no "token_usage" member. The full form, and parts written with
// the total and source or an empty "token_usage", read as well.
struct PartTokenUsageCodec {
  static Status read(Reader& r, TokenUsage& v);
  static void write(Out o, const TokenUsage& v);
  static JsonValue to_value(const TokenUsage& v);
};

KF_JSON_RECORD(SpanPart, KF_REQUIRED(span_id), KF_OPTIONAL(parent_span_id, Omit::WhenAbsent),
               KF_OPTIONAL(start_time, Omit::WhenAbsent), KF_OPTIONAL(end_time, Omit::WhenAbsent),
               KF_OPTIONAL(resource_agent_name, Omit::WhenAbsent),
               KF_OPTIONAL(scope, Omit::WhenAbsent), KF_DEFAULTED(agent_operation, Omit::WhenFalse),
               KF_OPTIONAL(agent_attribute, Omit::WhenAbsent), KF_OPTIONAL(model, Omit::WhenAbsent),
               with_codec<PartTokenUsageCodec>(KF_DEFAULTED(token_usage, Omit::WhenEmpty)),
               KF_DEFAULTED(usage_issues, Omit::WhenEmpty), KF_OPTIONAL(step, Omit::WhenAbsent),
               KF_DEFAULTED(step_issues, Omit::WhenEmpty),
               KF_DEFAULTED(provider_reported, Omit::WhenFalse),
               KF_DEFAULTED(usage_clean, Omit::WhenFalse),
               KF_DEFAULTED(usage_expected, Omit::WhenFalse),
               KF_DEFAULTED(span_name_content, Omit::WhenFalse));

}  // namespace kf::json
