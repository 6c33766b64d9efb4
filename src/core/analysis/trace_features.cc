#include "core/analysis/trace_features.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/metrics/ccr.h"
#include "core/metrics/fast_text.h"
#include "core/metrics/step_text.h"
#include "core/text/packed_texts.h"

namespace kf {
namespace {

// Joined observations shorter than this are too short for gzip to say
// anything (its header and trailer dominate).
constexpr std::size_t kMinGzipBytes = 128;
// Observations shorter than this are not searched for in later contexts.
constexpr std::size_t kMinStaleObservationBytes = 40;
// An observation counts as stale only in a context this many steps later.
constexpr std::size_t kStaleDistance = 3;
constexpr double kFullRunSteps = 60.0;
constexpr double kFullStepTokens = 500.0;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

bool is_tool_step(const TraceStep& step) {
  return step.step_type == StepType::ToolCall || step.tool_name.has_value();
}

// The output when present (also an empty one), else the content.
std::string_view observation(const TraceStep& step) {
  return step.output ? std::string_view(*step.output) : std::string_view(step.content);
}

// The observations joined by '\n', compressed as they are passed over.
double gzip_compressibility(const std::vector<const TraceStep*>& tools) {
  std::size_t bytes = tools.empty() ? 0 : tools.size() - 1;
  for (const TraceStep* step : tools) bytes += observation(*step).size();
  if (bytes < kMinGzipBytes) return 0.0;
  GzipStreamLength gzip;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) gzip.add("\n");
    gzip.add(observation(*tools[i]));
  }
  const std::optional<std::size_t> length = gzip.finish();
  if (!length) return 0.0;
  return clamp01(1.0 - static_cast<double>(*length) / static_cast<double>(bytes));
}

// An index of the input contexts by the 8-byte pieces that start at every
// fourth byte, so the stale-observation search looks only at contexts that
// can contain an observation instead of at every later context. If an
// observation occurs in a context at byte s, its piece at offset d (the one
// of 0..3 with s + d a multiple of 4) was indexed for that context; any run
// of four consecutive offsets therefore finds every context that holds it.
// Candidates are confirmed with a plain substring search, so hash collisions
// only cost time.
class ContextPieceIndex {
 public:
  static constexpr std::size_t kPiece = 8;
  static constexpr std::size_t kStride = 4;

  explicit ContextPieceIndex(std::span<const TraceStep> steps) {
    for (std::size_t j = 0; j < steps.size(); ++j) {
      const OptionalText& ctx = steps[j].input_context;
      if (!ctx) continue;
      for (std::size_t p = 0; p + kPiece <= ctx->size(); p += kStride) {
        entries_.push_back({piece_hash(*ctx, p), static_cast<std::uint32_t>(j)});
      }
    }
    std::sort(entries_.begin(), entries_.end());
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    // Bucket starts by the top bits of the hash, so a lookup searches one
    // small bucket instead of the whole (cache-unfriendly) entry list.
    while (bucket_bits_ < 24 && (std::size_t{8} << bucket_bits_) < entries_.size()) ++bucket_bits_;
    bucket_start_.assign((std::size_t{1} << bucket_bits_) + 1, 0);
    for (const Entry& e : entries_) ++bucket_start_[bucket_of(e.first) + 1];
    for (std::size_t b = 1; b < bucket_start_.size(); ++b) bucket_start_[b] += bucket_start_[b - 1];
  }

  // Whether a step at position `from` or later has an input_context that
  // contains `obs` (at least kPiece + kStride - 1 bytes long).
  bool found_from(std::span<const TraceStep> steps, std::string_view obs, std::size_t from) const {
    // Every run of four offsets yields a superset of the contexts that hold
    // the observation; of a few runs tried, the two smallest are intersected.
    std::vector<Candidates> runs;
    for (std::size_t base = 0; base + kPiece + kStride - 1 <= obs.size() && runs.size() < kMaxTries;
         base += kStride) {
      Candidates c;
      for (std::size_t d = 0; d < kStride; ++d) {
        const Range r = lookup(piece_hash(obs, base + d), from);
        c.size += static_cast<std::size_t>(r.second - r.first);
        c.ranges[d] = r;
      }
      if (c.size == 0) return false;
      runs.push_back(c);
      if (c.size <= kFewCandidates && runs.size() >= 2) break;
    }
    std::sort(runs.begin(), runs.end(),
              [](const Candidates& a, const Candidates& b) { return a.size < b.size; });
    std::vector<std::uint32_t> candidates = runs[0].positions();
    if (runs.size() > 1) {
      const std::vector<std::uint32_t> other = runs[1].positions();
      std::vector<std::uint32_t> both;
      std::set_intersection(candidates.begin(), candidates.end(), other.begin(), other.end(),
                            std::back_inserter(both), std::greater<>());
      candidates = std::move(both);
    }
    // Later contexts first: a carried-forward observation tends to stay.
    for (std::uint32_t j : candidates) {
      if (steps[j].input_context->find(obs) != std::string::npos) return true;
    }
    return false;
  }

 private:
  using Entry = std::pair<std::uint32_t, std::uint32_t>;  // piece hash, step position
  using Range = std::pair<std::vector<Entry>::const_iterator, std::vector<Entry>::const_iterator>;
  static constexpr std::size_t kMaxTries = 8;
  // Runs this small end the search for smaller ones.
  static constexpr std::size_t kFewCandidates = 8;

  // The entries found for one run of kStride consecutive offsets.
  struct Candidates {
    std::array<Range, kStride> ranges{};
    std::size_t size = 0;

    // Their step positions, latest first, without repeats.
    std::vector<std::uint32_t> positions() const {
      std::vector<std::uint32_t> out;
      out.reserve(size);
      for (const Range& r : ranges)
        for (auto it = r.first; it != r.second; ++it) out.push_back(it->second);
      std::sort(out.begin(), out.end(), std::greater<>());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
  };

  static std::uint32_t piece_hash(std::string_view s, std::size_t pos) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + pos, kPiece);
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> 32);
  }

  std::size_t bucket_of(std::uint32_t hash) const {
    return bucket_bits_ == 0 ? 0 : hash >> (32 - bucket_bits_);
  }

  // The entries of `hash` at step positions `from` or later.
  Range lookup(std::uint32_t hash, std::size_t from) const {
    const std::size_t b = bucket_of(hash);
    const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[b]);
    const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(bucket_start_[b + 1]);
    const auto first = std::lower_bound(
        begin, end,
        Entry{hash, static_cast<std::uint32_t>(std::min<std::size_t>(from, UINT32_MAX))});
    const auto last = std::upper_bound(first, end, Entry{hash, UINT32_MAX});
    return {first, last};
  }

  std::vector<Entry> entries_;
  std::size_t bucket_bits_ = 0;
  std::vector<std::uint32_t> bucket_start_;
};

// Tokens of tool steps whose long observation reappears in the input_context
// of a step at least kStaleDistance positions later.
double stale_tokens(std::span<const TraceStep> steps) {
  static_assert(kMinStaleObservationBytes >=
                ContextPieceIndex::kPiece + ContextPieceIndex::kStride - 1);
  const ContextPieceIndex index(steps);
  double sum = 0.0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const TraceStep& s = steps[i];
    if (!is_tool_step(s)) continue;
    const std::string_view obs = fast_trim_white_space(observation(s));
    if (obs.size() < kMinStaleObservationBytes) continue;
    if (index.found_from(steps, obs, i + kStaleDistance)) sum += static_cast<double>(s.tokens);
  }
  return sum;
}

}  // namespace

std::vector<const TraceStep*> tool_steps(std::span<const TraceStep> steps) {
  std::vector<const TraceStep*> out;
  for (const TraceStep& step : steps)
    if (is_tool_step(step)) out.push_back(&step);
  return out;
}

double estimate_text_tokens(std::string_view text) {
  return 1.3 * static_cast<double>(fast_count_words(text));
}

namespace {

// The repeated-call and repeated-observation rates of the tool steps `tools`
// (at least one) of `steps`, whose call keys are `call_keys`.
void add_repeat_rates(std::map<std::string, double>& f, std::span<const TraceStep> steps,
                      const std::vector<const TraceStep*>& tools,
                      const text::PackedTexts& call_keys, double t) {
  std::unordered_set<std::string_view> keys;
  keys.reserve(tools.size());
  std::size_t repeats = 0;
  for (std::size_t p = 0; p < steps.size(); ++p)
    if (is_tool_step(steps[p]) && !keys.insert(call_keys[p]).second) ++repeats;
  f["redundant_tool_call_rate"] =
      std::min(1.0, static_cast<double>(repeats) / static_cast<double>(tools.size()));

  std::unordered_set<std::string_view> seen;
  double repeated = 0.0;
  for (const TraceStep* step : tools) {
    const std::string_view obs = fast_trim_white_space(observation(*step));
    if (obs.empty()) continue;
    if (!seen.insert(obs).second) repeated += static_cast<double>(step->tokens);
  }
  f["repeated_obs_rate"] = clamp01(repeated / t);
}

// The stale-observation retention and the context growth, when at least
// half of the `n` steps carry an input context.
void add_context_features(std::map<std::string, double>& f, std::span<const TraceStep> steps,
                          double n, double t) {
  const TraceStep* first_ctx = nullptr;
  const TraceStep* last_ctx = nullptr;
  std::size_t with_ctx = 0;
  for (const TraceStep& step : steps) {
    if (!step.input_context) continue;
    ++with_ctx;
    if (first_ctx == nullptr) first_ctx = &step;
    last_ctx = &step;
  }
  if (static_cast<double>(with_ctx) / n < 0.5) return;
  f["stale_obs_retention"] = clamp01(stale_tokens(steps) / t);
  const double first = estimate_text_tokens(*first_ctx->input_context);
  const double last = estimate_text_tokens(*last_ctx->input_context);
  f["context_growth"] = last > 0.0 ? clamp01((last - first) / last) : 0.0;
}

}  // namespace

std::map<std::string, double> compute_trace_features(const Trace& trace) {
  std::map<std::string, double> f;
  const std::span<const TraceStep> steps(trace.steps);
  if (steps.empty()) return f;
  const double n = static_cast<double>(steps.size());

  double all_tokens = 0.0;
  for (const TraceStep& step : steps) all_tokens += static_cast<double>(step.tokens);
  const double t = std::max(all_tokens, 1.0);

  const std::vector<const TraceStep*> tools = tool_steps(steps);
  double tool_tokens = 0.0;
  for (const TraceStep* step : tools) tool_tokens += static_cast<double>(step->tokens);
  const double tool_count = static_cast<double>(tools.size());

  f["obs_token_share"] = clamp01(tool_tokens / t);
  f["obs_gzip_compressibility"] = gzip_compressibility(tools);

  // Each step's call key, built once for the repeated-call and revisit rates.
  const text::PackedTexts call_keys = tool_call_keys(steps);
  if (!tools.empty()) add_repeat_rates(f, steps, tools, call_keys, t);

  f["step_count_norm"] = std::min(1.0, n / kFullRunSteps);
  f["mean_step_tokens_norm"] = std::min(1.0, t / n / kFullStepTokens);

  std::size_t run = 0;
  std::size_t longest = 0;
  for (const TraceStep& step : steps) {
    run = is_tool_step(step) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  f["reasoning_run_max"] = std::min(1.0, static_cast<double>(longest) / n);

  std::unordered_set<std::string_view> visited;
  visited.reserve(steps.size());
  std::size_t revisits = 0;
  for (std::size_t p = 0; p < call_keys.size(); ++p)
    if (!visited.insert(call_keys[p]).second) ++revisits;
  f["revisit_rate"] = std::min(1.0, static_cast<double>(revisits) / n);

  if (!tools.empty()) {
    std::unordered_set<std::string_view> names;
    for (const TraceStep* step : tools)
      if (step->tool_name) names.insert(*step->tool_name);
    f["tool_diversity"] = std::min(1.0, static_cast<double>(names.size()) / tool_count);
  }

  add_context_features(f, steps, n, t);
  return f;
}

}  // namespace kf
