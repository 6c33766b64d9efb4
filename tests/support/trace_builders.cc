/*
 * Builds in-memory traces from ready steps or plain texts, and scores two texts by the words they
 * share.
 */
#include "support/trace_builders.h"

#include <set>
#include <sstream>
#include <utility>

namespace kf::test {

Trace trace_of(std::vector<TraceStep> steps, std::optional<std::string> task) {
  Trace t;
  t.steps = std::move(steps);
  if (task) t.metadata["task"] = *task;
  return t;
}

Trace trace_of_numbered(std::vector<TraceStep> steps, std::uint32_t first_id) {
  for (TraceStep& step : steps) step.id = first_id++;
  return trace_of(std::move(steps));
}

Trace trace_of_texts(const std::vector<std::string>& contents, std::uint32_t first_id,
                     StepType type) {
  Trace t;
  for (const std::string& content : contents) {
    TraceStep step;
    step.id = first_id++;
    step.step_type = type;
    step.content = content;
    t.steps.push_back(std::move(step));
  }
  return t;
}

double word_jaccard(std::string_view a, std::string_view b) {
  // Repeated words collapse to one; case and punctuation count, so "Pay" and "pay." differ.
  const auto words = [](std::string_view s) {
    std::set<std::string> out;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  const std::set<std::string> x = words(a);
  const std::set<std::string> y = words(b);
  // Two empty sets would otherwise give 0 / 0, a NaN.
  if (x.empty() && y.empty()) return 1.0;
  std::size_t common = 0;
  for (const std::string& w : x) common += y.count(w);
  // The divisor is the size of the union: "a b c" and "b c d" share 2 words, giving 2 / (3 + 3 -
  // 2) = 0.5.
  return static_cast<double>(common) / static_cast<double>(x.size() + y.size() - common);
}

}  // namespace kf::test
