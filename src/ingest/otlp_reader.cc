#include "ingest/otlp_reader.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "core/json/json_reader.h"
#include "ingest/doc_probe.h"
#include "ingest/json_access.h"
#include "ingest/otlp_trace_assembly.h"

namespace kf {
namespace {

constexpr std::string_view kParseContext = "Failed to parse OTEL JSON";
constexpr std::string_view kUnknownAgent = "unknown";
constexpr std::string_view kNotARequest =
    "not an OTLP export request (an object with \"resourceSpans\")";

using U128 = SpanStartKey;

// Whether `probe` is that of an OTLP export request object.
bool is_request_probe(const ingest::DocProbe& probe) {
  return probe.kind == ingest::DocProbe::Kind::Object &&
         probe.has(ingest::kKeyResourceSpans | ingest::kKeyResourceSpansSnake);
}

// Calls `on(line number, trimmed line)` for each non-empty line (line feeds
// end lines; numbers count from 1 over every line) until it returns false.
template <class Fn>
void for_each_nonempty_line(std::string_view text, Fn&& on) {
  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = ingest::trim_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && !on(number, line)) return;
  }
}

Error json_lines_error(std::size_t number, Error cause) {
  return Error::with_cause(
      std::string(kParseContext),
      Error::with_cause("line " + std::to_string(number) + " of the JSON Lines export",
                        std::move(cause)));
}

// One export holding the resource spans of every line, in line order.
Result<OtelExport> read_json_lines(std::string_view text) {
  OtelExport all;
  std::optional<Error> error;
  for_each_nonempty_line(text, [&](std::size_t number, std::string_view line) {
    auto probe = ingest::probe_document(line);
    if (!probe) {
      error = json_lines_error(number, std::move(probe.error()));
      return false;
    }
    if (!is_request_probe(*probe)) {
      error = json_lines_error(number, Error(std::string(kNotARequest)));
      return false;
    }
    auto doc = parse_otel_export_json(line);
    if (!doc) {
      error = json_lines_error(number, std::move(doc.error()));
      return false;
    }
    for (ResourceSpan& rs : doc->resource_spans) all.resource_spans.push_back(std::move(rs));
    return true;
  });
  if (error) return fail(std::move(*error));
  return all;
}

// One export holding the resource spans of every request of a JSON array
// of requests, in array order.
Result<OtelExport> read_request_array(std::string_view text) {
  OtelExport all;
  json::Reader r(text);
  r.skip_ws();
  r.eat();  // the '[' that the probe saw
  bool first = true;
  for (std::size_t number = 1;; ++number) {
    auto more = r.next_element(first);
    if (!more) return fail(Error::with_cause(std::string(kParseContext), std::move(more.error())));
    if (!*more) break;
    r.skip_ws();
    const std::size_t start = r.index();
    if (auto skipped = r.skip_value(); !skipped) {
      return fail(Error::with_cause(std::string(kParseContext), std::move(skipped.error())));
    }
    const std::string_view element = text.substr(start, r.index() - start);
    const auto element_error = [number](Error cause) {
      return Error::with_cause(std::string(kParseContext),
                               Error::with_cause("element " + std::to_string(number) +
                                                     " of the array of export requests",
                                                 std::move(cause)));
    };
    auto probe = ingest::probe_document(element);
    if (probe && !is_request_probe(*probe))
      return fail(element_error(Error(std::string(kNotARequest))));
    auto doc = parse_otel_export_json(element);
    if (!doc) return fail(element_error(std::move(doc.error())));
    for (ResourceSpan& rs : doc->resource_spans) all.resource_spans.push_back(std::move(rs));
  }
  if (auto end = r.end_seq(); !end) {
    return fail(Error::with_cause(std::string(kParseContext), std::move(end.error())));
  }
  if (auto end = r.end_of_text(); !end) {
    return fail(Error::with_cause(std::string(kParseContext), std::move(end.error())));
  }
  return all;
}

// The export of a whole document; of JSON Lines of requests when the
// document does not read and its first line is a request; of a JSON array
// of requests (as some tools save a capture) when its first element is one.
Result<OtelExport> read_export(std::string_view text) {
  auto doc = parse_otel_export_json(text);
  if (doc) return doc;
  if (looks_like_otlp_json_lines(text)) return read_json_lines(text);
  if (looks_like_otlp_request_array(text)) return read_request_array(text);
  return fail(Error::with_cause(std::string(kParseContext), std::move(doc.error())));
}

// The error of a whole export read as one trace whose kept spans (`kept` of
// `total`) give no step: an export of something other than an agent run.
Error no_call_spans_error(std::size_t kept, std::size_t total) {
  std::string spans = std::to_string(kept) + (kept == 1 ? " span" : " spans");
  if (kept != total) spans += " of the most common trace id (" + std::to_string(total) + " in all)";
  return Error("OTEL export has no GenAI or LLM spans: " + spans +
               ", none a model call or tool execution (gen_ai.* attributes, an OpenInference "
               "LLM, TOOL or RETRIEVER span, or a Vercel AI SDK ai.* span)");
}

std::vector<const TaggedSpan*> all_of(const std::vector<TaggedSpan>& spans) {
  std::vector<const TaggedSpan*> out;
  out.reserve(spans.size());
  for (const TaggedSpan& s : spans) out.push_back(&s);
  return out;
}

}  // namespace

bool looks_like_otlp_request_array(std::string_view text) {
  auto probe = ingest::probe_document(text);
  return probe && probe->kind == ingest::DocProbe::Kind::Array && probe->first &&
         is_request_probe(*probe->first);
}

bool looks_like_otlp_json_lines(std::string_view text) {
  std::string_view first;
  bool further = false;
  for_each_nonempty_line(text, [&](std::size_t, std::string_view line) {
    if (first.empty()) {
      first = line;
      return true;
    }
    further = true;
    return false;
  });
  if (!further) return false;
  auto probe = ingest::probe_document(first);
  return probe && is_request_probe(*probe);
}

std::optional<U128> span_start_key(const Span& span) {
  return unix_nano_key(span.startTimeUnixNano);
}

void sort_tagged_spans(std::vector<TaggedSpan>& spans) {
  sort_in_step_order(spans, [](const TaggedSpan& s) {
    return SpanTimeKeys{unix_nano_key(s.span->startTimeUnixNano),
                        unix_nano_key(s.span->endTimeUnixNano)};
  });
}

std::vector<const TaggedSpan*> filter_spans_by_trace_id(const std::vector<TaggedSpan>& spans,
                                                        std::string_view trace_id) {
  std::vector<const TaggedSpan*> out;
  for (const TaggedSpan& s : spans) {
    if (s.span->traceId == trace_id) out.push_back(&s);
  }
  return out;
}

std::size_t TraceIdIndex::number_of(std::string_view id) {
  if (!ids_.empty() && *ids_[last_] == id) return last_;
  auto it = numbers_.find(id);
  if (it == numbers_.end()) {
    it = numbers_.emplace(std::string(id), ids_.size()).first;
    ids_.push_back(&it->first);
  }
  return last_ = it->second;
}

Trace trace_of_group(std::string trace_id, std::vector<TaggedSpan>& spans) {
  return trace_of_parts(std::move(trace_id), span_parts_of(spans), kUnknownAgent);
}

namespace {

// One `make(trace id, spans)` per distinct traceId, in order of first
// appearance.
template <class T, class Make>
std::vector<T> groups_of_export(OtelExport doc, Make&& make) {
  // Two passes: the groups are counted first, so each list is allocated once
  // at its size. The groups point into the records, which stay in place.
  TraceIdIndex ids;
  std::vector<std::size_t> span_group;
  for (const ResourceSpan& rs : doc.resource_spans) {
    for (const ScopeSpan& ss : rs.scope_spans) {
      for (const Span& span : ss.spans) span_group.push_back(ids.number_of(span.traceId));
    }
  }
  std::vector<std::vector<TaggedSpan>> groups(ids.size());
  std::vector<std::size_t> sizes(ids.size());
  for (std::size_t g : span_group) ++sizes[g];
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].reserve(sizes[g]);
  std::size_t at = 0;
  for (ResourceSpan& rs : doc.resource_spans) {
    const std::optional<std::string> name = resource_agent_name(rs);
    for (ScopeSpan& ss : rs.scope_spans) {
      for (Span& span : ss.spans) {
        groups[span_group[at++]].push_back({&span, name, scope_name(ss)});
      }
    }
  }
  std::vector<T> out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    out.push_back(make(ids.id(g), groups[g]));
    // Each group's records go once converted, so the records and the
    // results are not all held at once.
    for (TaggedSpan& s : groups[g]) *s.span = Span{};
    groups[g] = {};
  }
  return out;
}

}  // namespace

Result<std::vector<Trace>> parse_otlp_json(std::string_view text) {
  auto doc = read_export(text);
  if (!doc) return fail(std::move(doc.error()));
  return groups_of_export<Trace>(std::move(*doc),
                                 [](const std::string& id, std::vector<TaggedSpan>& spans) {
                                   return trace_of_group(id, spans);
                                 });
}

Result<std::vector<SpanPartGroup>> parse_otlp_json_parts(std::string_view text) {
  auto doc = read_export(text);
  if (!doc) return fail(std::move(doc.error()));
  return groups_of_export<SpanPartGroup>(std::move(*doc),
                                         [](const std::string& id, std::vector<TaggedSpan>& spans) {
                                           return SpanPartGroup{id, span_parts_of(spans)};
                                         });
}

Result<Trace> parse_otel_trace(std::string_view text) {
  auto read = read_otel_trace(text);
  if (!read) return fail(std::move(read.error()));
  return std::move(read->trace);
}

Result<OtelTraceRead> read_otel_trace(std::string_view text) {
  auto doc = read_export(text);
  if (!doc) return fail(std::move(doc.error()));
  std::string agent(kUnknownAgent);
  std::vector<TaggedSpan> spans;
  std::size_t count = 0;
  for (const ResourceSpan& rs : doc->resource_spans) {
    for (const ScopeSpan& ss : rs.scope_spans) count += ss.spans.size();
  }
  spans.reserve(count);
  for (ResourceSpan& rs : doc->resource_spans) {
    std::optional<std::string> name = resource_agent_name(rs);
    if (agent == kUnknownAgent && name) agent = *name;
    for (ScopeSpan& ss : rs.scope_spans) {
      for (Span& span : ss.spans) spans.push_back({&span, name, scope_name(ss)});
    }
  }
  if (spans.empty()) return fail("OTEL export contains no spans");
  sort_tagged_spans(spans);
  const std::string& reference = spans.front().span->traceId;
  const bool single = std::all_of(spans.begin(), spans.end(), [&](const TaggedSpan& s) {
    return s.span->traceId == reference;
  });
  if (single) {
    std::string trace_id = reference;
    OtelTraceRead read{
        convert_spans_to_trace(all_of(spans), std::move(trace_id), std::move(agent), false), {}};
    if (read.trace.steps.empty()) return fail(no_call_spans_error(spans.size(), spans.size()));
    return read;
  }
  // The most common trace id; among equals, the one seen first in sorted
  // order, so the choice does not depend on any hash order.
  struct Count {
    std::size_t count = 0;
    std::size_t first = 0;
  };
  std::map<std::string_view, Count> counts;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto [it, inserted] = counts.try_emplace(spans[i].span->traceId, Count{0, i});
    ++it->second.count;
  }
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second.count > best->second.count ||
        (it->second.count == best->second.count && it->second.first < best->second.first)) {
      best = it;
    }
  }
  std::string trace_id(best->first);
  const auto kept = filter_spans_by_trace_id(spans, trace_id);
  OtelTraceRead read{convert_spans_to_trace(kept, std::move(trace_id), std::move(agent), true), {}};
  if (read.trace.steps.empty()) return fail(no_call_spans_error(kept.size(), spans.size()));
  // The conversion has put the reader's text under "warning".
  if (auto note = read.trace.metadata.member_value("warning"); note && note->is_string()) {
    read.warning = "WARNING: " + note->get<std::string>() + " (kept " +
                   std::to_string(kept.size()) + " of " + std::to_string(spans.size()) + " spans)";
  }
  return read;
}

}  // namespace kf
