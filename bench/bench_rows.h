// Stored rows for the service benchmarks: generated traces with a report
// and one diff line per step, saved into a store.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "bench_rng.h"
#include "store/trace_store.h"

namespace kf::bench {

inline const char* const kBenchWords[] = {"the",   "agent", "reads", "config", "finds", "value",
                                          "tests", "pass",  "check", "server", "edge",  "result"};

inline std::string bench_prose(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    s += kBenchWords[rng.below(std::size(kBenchWords))];
  }
  return s;
}

// Saves row `index` of agent `agent`: 15 to 30 steps of prose, a report with
// a score, savings and a diff line per step. Ends the process when the save
// fails.
inline void store_bench_row(const kf::TraceStore& store, std::size_t index,
                            const std::string& agent, Rng& rng) {
  kf::Trace t;
  t.trace_id = "trace-" + std::to_string(index);
  t.agent_name = agent;
  t.framework = "native";
  const std::size_t steps = 15 + rng.below(16);
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.step_type = rng.below(3) == 0 ? kf::StepType::ToolCall : kf::StepType::Reasoning;
    s.content = bench_prose(rng, 20 + rng.below(40));
    s.tokens = static_cast<std::uint32_t>(50 + rng.below(900));
    t.steps.push_back(std::move(s));
  }
  kf::TraceReport r;
  r.trace_id = t.trace_id;
  r.agent_name = t.agent_name;
  r.total_steps = steps;
  r.score.score = 40.0 + rng.unit() * 55.0;
  r.savings.tokens_saved = static_cast<std::uint32_t>(rng.below(2000));
  for (const auto& s : t.steps) {
    kf::DiffLine line;
    line.step_id = s.id;
    line.description = s.content.substr(0, 80);
    line.tokens_actual = s.tokens;
    r.diff.push_back(std::move(line));
  }
  if (auto saved = store.save_trace(t, r).wait(); !saved) {
    std::fprintf(stderr, "save_trace: %s\n", saved.error().chained().c_str());
    std::exit(1);
  }
}

}  // namespace kf::bench
