#include "ingest/otlp_trace_assembly.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ingest/json_access.h"
#include "ingest/parent_links.h"

namespace kf {
namespace {

constexpr std::string_view kMixedIssue = "mixed_trace_export_filtered_by_legacy_parser";
constexpr std::string_view kMixedWarning =
    "export contained spans from multiple OTEL traces; only the most-common traceId was kept";

// The span entry code of an agent span whose usage its GenAI descendants
// carry again.
constexpr std::string_view kAgentRolledUpIssue = "agent_span_rolled_up";
// That of a model-call span over another instrumentation's span of the same
// call, or over the provider calls it made.
constexpr std::string_view kModelRolledUpIssue = "model_span_rolled_up";

bool is_model_call(const SpanPart& part) {
  return part.step && part.step->step_type == StepType::Reasoning && !part.agent_operation;
}

// Which spans are wrappers rolled up into the calls below them, and the
// nearest rolled-up agent span above each span that names its agent.
struct WrapperRollup {
  static constexpr std::size_t kNone = ingest::kNoParent;
  std::vector<bool> agent_rolled_up;     // empty when no span is
  std::vector<bool> model_rolled_up;     // empty when no span is
  std::vector<std::size_t> named_agent;  // per span: a rolled-up ancestor, or kNone
};

// The parent of each part (by the first occurrence of a span id; a span is
// not its own parent), kNone for a root or a parent not among the parts.
std::vector<std::size_t> part_parents(const std::vector<SpanPart>& parts) {
  return ingest::parent_positions(
      parts.size(), [&](std::size_t i) { return &parts[i].span_id; },
      [&](std::size_t i) -> const std::string* {
        const std::optional<std::string>& p = parts[i].parent_span_id;
        return p ? &*p : nullptr;
      });
}

// The spans in depth-first order of the parent tree, so that ancestry is
// one comparison: `a` is a proper ancestor of `x` when x's entry and exit
// fall within a's. Spans caught in a parent cycle are entered from the first
// of them in list order.
class TreeOrder {
 public:
  explicit TreeOrder(const std::vector<std::size_t>& parent) {
    const std::size_t n = parent.size();
    // The children of each span, back to back (counting sort by parent).
    std::vector<std::size_t> first(n + 1, 0);
    for (std::size_t p : parent) {
      if (p != WrapperRollup::kNone) ++first[p + 1];
    }
    for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    std::vector<std::size_t> children(first[n]);
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (parent[i] != WrapperRollup::kNone) children[fill[parent[i]]++] = i;
    }
    enter_.assign(n, 0);
    exit_.assign(n, 0);
    std::vector<bool> seen(n, false);
    std::vector<std::pair<std::size_t, std::size_t>> stack;  // span, next child
    std::size_t clock = 0;
    const auto walk = [&](std::size_t root) {
      seen[root] = true;
      enter_[root] = ++clock;
      stack.emplace_back(root, first[root]);
      while (!stack.empty()) {
        auto& [span, next] = stack.back();
        if (next == first[span + 1]) {
          exit_[span] = ++clock;
          stack.pop_back();
          continue;
        }
        const std::size_t child = children[next++];
        if (seen[child]) continue;
        seen[child] = true;
        enter_[child] = ++clock;
        stack.emplace_back(child, first[child]);
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (parent[i] == WrapperRollup::kNone) walk(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i]) walk(i);
    }
  }

  bool proper_ancestor(std::size_t a, std::size_t x) const {
    return enter_[a] < enter_[x] && exit_[x] < exit_[a];
  }

 private:
  std::vector<std::size_t> enter_;
  std::vector<std::size_t> exit_;
};

// How many calls still open are looked through, nearest first, for one that
// encloses a call: the other instrumentation's span of the same call is the
// nearest, and the bound keeps a sender's deep nesting from costing more.
constexpr std::size_t kEnclosingCallsSeen = 64;

// Two instrumentations of one model call (a framework's and the client
// library's) give two model-call spans of the same call. Mostly the inner is
// a descendant of the outer; when the client library lost the context, the
// inner hangs higher up the tree instead, while its time lies within the
// outer's. Such an outer span, whose inner call's parent is an ancestor of
// the outer's own parent, is marked too. Calls side by side under one parent
// are left to mark_sibling_instrumentations.
void mark_time_nested_models(const std::vector<SpanPart>& parts,
                             const std::vector<std::size_t>& parent, std::vector<bool>& wrapped) {
  struct Interval {
    SpanStartKey start;
    SpanStartKey end;
    std::size_t index;
  };
  std::vector<Interval> calls;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_model_call(parts[i]) || parent[i] == WrapperRollup::kNone) continue;
    auto start = unix_nano_key(parts[i].start_time);
    auto end = unix_nano_key(parts[i].end_time);
    if (start && end && *start <= *end) calls.push_back({*start, *end, i});
  }
  if (calls.size() < 2) return;
  // By start, the longer first: the calls that enclose a call were opened
  // before it.
  std::stable_sort(calls.begin(), calls.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  const TreeOrder tree(parent);
  // The calls opened so far, latest on top; a call ended before the current
  // one starts can enclose no later call and leaves the top when met there.
  std::vector<Interval> open;
  for (const Interval& inner : calls) {
    while (!open.empty() && open.back().end < inner.start) open.pop_back();
    const std::size_t inner_parent = parent[inner.index];
    std::size_t seen = 0;
    for (auto it = open.rbegin(); it != open.rend() && seen < kEnclosingCallsSeen; ++it, ++seen) {
      const Interval& outer = *it;
      if (outer.end < inner.end || wrapped[outer.index]) continue;
      if (tree.proper_ancestor(inner_parent, parent[outer.index])) wrapped[outer.index] = true;
    }
    open.push_back(inner);
  }
}

// Two instrumentations of one model call (a framework's and the client
// library's, each its own scope) may also write their spans side by side
// under one parent. Two model calls with the same parent, from different
// scopes, whose times overlap and whose usage is the same are one call: the
// one that started first (the longer, at the same start) is marked, the
// other is the step. Overlap, not nesting: the client library's span may
// close just after the framework's.
void mark_sibling_instrumentations(const std::vector<SpanPart>& parts,
                                   const std::vector<std::size_t>& parent,
                                   std::vector<bool>& wrapped) {
  struct Call {
    std::size_t parent;
    SpanStartKey start;
    SpanStartKey end;
    std::size_t index;
  };
  std::vector<Call> calls;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_model_call(parts[i]) || !parts[i].scope || parent[i] == WrapperRollup::kNone) continue;
    auto start = unix_nano_key(parts[i].start_time);
    auto end = unix_nano_key(parts[i].end_time);
    if (start && end && *start <= *end) calls.push_back({parent[i], *start, *end, i});
  }
  if (calls.size() < 2) return;
  // By parent, then start, the longer first.
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) {
    if (a.parent != b.parent) return a.parent < b.parent;
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  const auto same_usage = [&](std::size_t a, std::size_t b) {
    const TokenUsage& x = parts[a].token_usage;
    const TokenUsage& y = parts[b].token_usage;
    return x.total_tokens && x.total_tokens == y.total_tokens && x.input_tokens == y.input_tokens &&
           x.output_tokens == y.output_tokens;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& outer = calls[i];
    for (std::size_t j = i + 1, seen = 0; j < calls.size() && seen < kEnclosingCallsSeen;
         ++j, ++seen) {
      const Call& inner = calls[j];
      if (inner.parent != outer.parent || inner.start > outer.end) break;
      if (wrapped[inner.index]) continue;
      if (*parts[inner.index].scope == *parts[outer.index].scope) continue;
      if (!same_usage(outer.index, inner.index)) continue;
      wrapped[outer.index] = true;
      break;
    }
  }
}

// An "invoke_agent" or "create_agent" span with a GenAI span among its
// descendants (through parentSpanId, within these spans) is rolled up: its
// run's calls report the usage again. So is a model call with a model call
// among its descendants, not below a tool span between them (or enclosing
// one that lost its context, see mark_time_nested_models): the innermost
// call is the step.
WrapperRollup wrapper_rollup(const std::vector<SpanPart>& parts) {
  WrapperRollup out;
  const std::size_t n = parts.size();
  bool any_agent = false;
  std::size_t models = 0;
  for (const SpanPart& p : parts) {
    any_agent = any_agent || p.agent_operation;
    if (is_model_call(p)) ++models;
  }
  // Most exports hold no agent span and few model calls: nothing to walk.
  if (!any_agent && models < 2) return out;
  const std::vector<std::size_t> parent = part_parents(parts);

  if (models >= 2) {
    // A model call made by a tool the outer call's run executed is a call of
    // its own: the walk up stops at a tool span.
    std::vector<bool> model_below = ingest::mark_ancestors(
        parent, [&](std::size_t i) { return is_model_call(parts[i]); },
        [&](std::size_t p) {
          return parts[p].step && parts[p].step->step_type == StepType::ToolCall;
        });
    mark_time_nested_models(parts, parent, model_below);
    mark_sibling_instrumentations(parts, parent, model_below);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      model_below[i] = model_below[i] && is_model_call(parts[i]);
      any = any || model_below[i];
    }
    if (any) out.model_rolled_up = std::move(model_below);
  }
  if (!any_agent) return out;

  const std::vector<bool> genai_below = ingest::mark_ancestors(
      parent, [&](std::size_t i) { return parts[i].step.has_value(); },
      [](std::size_t) { return false; });
  out.agent_rolled_up.assign(n, false);
  std::vector<bool> names(n, false);
  bool any_rolled = false;
  for (std::size_t i = 0; i < n; ++i) {
    out.agent_rolled_up[i] = parts[i].agent_operation && genai_below[i];
    any_rolled = any_rolled || out.agent_rolled_up[i];
    names[i] = out.agent_rolled_up[i] && parts[i].agent_attribute.has_value();
  }
  if (!any_rolled) {
    out.agent_rolled_up.clear();
    return out;
  }

  // Each span's nearest named rolled-up ancestor, resolved once per span
  // along the path to the first span already resolved.
  out.named_agent.assign(n, WrapperRollup::kNone);
  enum : std::uint8_t { kOpen, kOnPath, kDone };
  std::vector<std::uint8_t> state(n, kOpen);
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < n; ++i) {
    path.clear();
    std::size_t j = i;
    while (j != WrapperRollup::kNone && state[j] == kOpen) {
      state[j] = kOnPath;
      path.push_back(j);
      j = parent[j];
    }
    // j is none, resolved, or on the path (a cycle, resolved no further).
    std::size_t above = WrapperRollup::kNone;
    if (j != WrapperRollup::kNone) {
      above = names[j] ? j : (state[j] == kDone ? out.named_agent[j] : WrapperRollup::kNone);
    }
    for (std::size_t k = path.size(); k-- > 0;) {
      const std::size_t x = path[k];
      out.named_agent[x] = above;
      state[x] = kDone;
      above = names[x] ? x : above;
    }
  }
  return out;
}

// The index N of "{prefix}{N}.content": an optional "+" and one or more

}  // namespace

namespace {

// A trace under assembly, with the figures of its normalisation record.
struct TraceAssembly {
  Trace trace;
  IssueList global;
  std::vector<SpanEntry> entries;
  std::size_t provider_reported_steps = 0;
  std::size_t usage_expected_steps = 0;
  std::size_t content_steps = 0;
  bool enforcement = true;
  std::optional<std::string> model;
};

// The entry of a part with its span's ids and usage.
SpanEntry part_entry(const SpanPart& part) {
  SpanEntry entry;
  entry.span_id = part.span_id;
  entry.parent_span_id = part.parent_span_id;
  entry.token_usage = part.token_usage;
  return entry;
}

// The entry of a part that gives no step. A rolled-up wrapper's usage is not
// counted: the calls below it carry that usage.
void add_ignored_part(TraceAssembly& a, SpanPart& part, bool agent_rolled_up,
                      bool model_rolled_up) {
  SpanEntry entry = part_entry(part);
  entry.normalization_status = NormalizationStatus::IgnoredNonGenaiSpan;
  entry.content_status = ContentStatus::NotApplicable;
  entry.issues = std::move(part.usage_issues);
  if (agent_rolled_up) add_issue_code(entry.issues, kAgentRolledUpIssue);
  if (model_rolled_up) add_issue_code(entry.issues, kModelRolledUpIssue);
  a.entries.push_back(std::move(entry));
}

// The next step, moved out of `parts[index]`, with its entry. Its agent is
// the span's own, else that of the rolled-up agent span above it, else its
// resource's when that is not the trace's agent.
void add_step_part(TraceAssembly& a, std::vector<SpanPart>& parts, std::size_t index,
                   const WrapperRollup& rollup, const std::string& agent_name) {
  SpanPart& part = parts[index];
  SpanEntry entry = part_entry(part);
  TraceStep step = std::move(*part.step);
  step.id = static_cast<std::uint32_t>(a.trace.steps.size() + 1);
  if (!part.usage_clean) a.enforcement = false;
  if (part.provider_reported) ++a.provider_reported_steps;
  if (part.usage_expected) ++a.usage_expected_steps;
  if (part.span_name_content) {
    entry.content_status = ContentStatus::SpanNameFallback;
    a.enforcement = false;
  } else {
    entry.content_status = ContentStatus::Normalized;
    ++a.content_steps;
  }

  const std::size_t agent_span =
      rollup.named_agent.empty() ? WrapperRollup::kNone : rollup.named_agent[index];
  if (part.agent_attribute) {
    step.agent_id = *part.agent_attribute;
  } else if (agent_span != WrapperRollup::kNone) {
    step.agent_id = *parts[agent_span].agent_attribute;
  } else if (part.resource_agent_name && *part.resource_agent_name != agent_name) {
    step.agent_id = part.resource_agent_name;
  }
  if (!a.model) a.model = part.model;

  for (const std::string& code : part.step_issues) add_issue_code(a.global, code);
  entry.normalization_status = NormalizationStatus::Normalized;
  entry.step_id = step.id;
  entry.issues = std::move(part.step_issues);
  a.entries.push_back(std::move(entry));
  a.trace.total_tokens = ingest::saturating_add_u32(a.trace.total_tokens, step.tokens);
  a.trace.steps.push_back(std::move(step));
}

}  // namespace

Trace assemble_trace(std::vector<SpanPart> parts, std::string trace_id, std::string agent_name,
                     bool filtered_from_mixed_export) {
  TraceAssembly a;
  a.entries.reserve(parts.size());
  // At most one step a part that gives one: the steps are not moved again as
  // they grow.
  a.trace.steps.reserve(static_cast<std::size_t>(
      std::ranges::count_if(parts, [](const SpanPart& p) { return p.step.has_value(); })));
  a.enforcement = !filtered_from_mixed_export;
  if (filtered_from_mixed_export) add_issue_code(a.global, kMixedIssue);

  const WrapperRollup rollup = wrapper_rollup(parts);
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const bool agent_rolled_up = !rollup.agent_rolled_up.empty() && rollup.agent_rolled_up[index];
    const bool model_rolled_up = !rollup.model_rolled_up.empty() && rollup.model_rolled_up[index];
    if (!parts[index].step || agent_rolled_up || model_rolled_up) {
      add_ignored_part(a, parts[index], agent_rolled_up, model_rolled_up);
    } else {
      add_step_part(a, parts, index, rollup, agent_name);
    }
  }

  Trace& trace = a.trace;
  if (trace.steps.empty() && !parts.empty()) {
    add_issue_code(a.global, "no_usable_genai_steps");
    a.enforcement = false;
  }
  if (filtered_from_mixed_export) trace.metadata["warning"] = kMixedWarning;
  if (a.model) trace.metadata["model"] = std::move(*a.model);
  // Packed: as generic JSON the record would take several times the steps.
  trace.metadata.put_packed(
      "otlp",
      std::make_shared<const PackedRecord<NormalizationRecord>>(build_normalization_record(
          parts.size(), trace.steps.size(), a.provider_reported_steps, a.usage_expected_steps,
          a.content_steps, a.enforcement, a.global, std::move(a.entries))));
  trace.trace_id = std::move(trace_id);
  trace.agent_name = std::move(agent_name);
  trace.framework = "otel";
  trace.task_value_score = 1.0;
  return std::move(trace);
}

bool span_part_is_plain(const SpanPart& part) {
  return !part.step || (part.usage_clean && !part.span_name_content && part.step_issues.empty());
}

bool span_part_keeps_step(const SpanPart& part) {
  return part.step && !part.agent_operation && !is_model_call(part);
}

bool span_part_is_agent_wrapper(const SpanPart& part) {
  return part.agent_operation && part.step && !span_part_is_plain(part);
}

Trace trace_of_parts(std::string trace_id, std::vector<SpanPart> parts,
                     std::string_view unknown_agent) {
  sort_span_parts(parts);
  std::string agent(unknown_agent);
  for (const SpanPart& p : parts) {
    if (p.resource_agent_name) {
      agent = *p.resource_agent_name;
      break;
    }
  }
  return assemble_trace(std::move(parts), std::move(trace_id), std::move(agent), false);
}

Trace convert_spans_to_trace(std::span<const TaggedSpan* const> spans, std::string trace_id,
                             std::string agent_name, bool filtered_from_mixed_export) {
  std::vector<SpanPart> parts;
  parts.reserve(spans.size());
  for (const TaggedSpan* s : spans) parts.push_back(span_part(*s));
  return assemble_trace(std::move(parts), std::move(trace_id), std::move(agent_name),
                        filtered_from_mixed_export);
}

}  // namespace kf
