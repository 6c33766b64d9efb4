// Times the trace features of a long trace against reading the same trace's
// compact JSON text (the reference, measured in the same run), each as the
// median of several rounds. The trace gives every step an input_context, so
// the stale-observation search (the one quadratic part) runs in full.
//
// Usage: trace_features_bench [steps] [rounds]   (defaults 50000 and 5)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/analysis/trace_features.h"
#include "core/model/trace.h"

namespace {

// Xorshift generator: a zero state would stay zero forever, so the seed must be nonzero. The fixed
// seed in make_trace gives the same draws on every run.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Yields 0 to n - 1; n must not be zero, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

const char* const kWords[] = {"the",   "result", "file",  "search", "query", "page",  "token",
                              "cache", "index",  "value", "error",  "retry", "plan",  "agent",
                              "tool",  "output", "path",  "node",   "graph", "table", "row"};

// Joins words that each carry a number from 0 to 999, such as "cache417 plan8"; a count of zero
// gives an empty string.
std::string text(Rng& rng, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) out += ' ';
    out += kWords[rng.below(std::size(kWords))];
    out += std::to_string(rng.below(1000));
  }
  return out;
}

// All draws share one generator, so adding, removing or reordering one changes the rest of the
// trace and makes timings incomparable with earlier runs.
kf::Trace make_trace(std::size_t steps) {
  Rng rng{0x9E3779B97F4A7C15ull};
  kf::Trace t;
  t.trace_id = "bench-features";
  t.agent_name = "researcher";
  t.framework = "native";
  std::string recent;  // the last observations, carried forward as context
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.content = text(rng, 3 + rng.below(25));
    // A quarter of the byte count plus 0 to 49: 100 bytes of content give 25 to 74 tokens.
    s.tokens = static_cast<std::uint32_t>(s.content.size() / 4 + rng.below(50));
    if (rng.below(2) == 0) {
      s.step_type = kf::StepType::ToolCall;
      s.tool_name = kWords[rng.below(6)];
      s.tool_params = kf::JsonValue::object({{"q", kWords[rng.below(std::size(kWords))]}});
      // About one output in ten is long, 60 to 179 words; the others have 0 to 19, so an output
      // can be present but empty.
      s.output = text(rng, rng.below(10) == 0 ? 60 + rng.below(120) : rng.below(20));
    } else {
      s.step_type = kf::StepType::Reasoning;
    }
    s.input_context = text(rng, 5 + rng.below(35));
    if (rng.below(4) == 0) s.input_context->append(" ").append(recent);
    // Updated only after the context is built, so a step never carries its own output. The cut at
    // 200 bytes cannot split a character, because the text is ASCII.
    if (s.output && !s.output->empty()) recent = s.output->substr(0, 200);
    t.steps.push_back(std::move(s));
  }
  return t;
}

// Sorts its own copy; v must not be empty. An even count takes the upper middle: of 4 values, the
// third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long steps = argc > 1 ? std::atol(argv[1]) : 50000;
  const long rounds = argc > 2 ? std::atol(argv[2]) : 5;
  // atol gives 0 for text that is not a number, so such arguments end here too.
  if (steps <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: trace_features_bench [steps] [rounds]\n");
    return 2;
  }
  const kf::Trace trace = make_trace(static_cast<std::size_t>(steps));
  std::string json;
  trace.write_json(json);

  using Clock = std::chrono::steady_clock;
  std::vector<double> read_s;
  std::vector<double> features_s;
  std::size_t keys = 0;
  for (long r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto back = kf::Trace::from_json_text(json);
    read_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Checked after the clock is read, so the test adds nothing to the read time.
    if (!back) {
      std::fprintf(stderr, "trace does not read back\n");
      return 1;
    }
    start = Clock::now();
    // Adding up the sizes uses each result; the sum is divided by rounds when printed.
    keys += kf::compute_trace_features(trace).size();
    features_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double read_ms = median(read_s) * 1e3;
  const double features_ms = median(features_s) * 1e3;
  std::printf("input: %ld steps, %zu bytes of compact JSON; median of %ld runs (%zu keys)\n", steps,
              json.size(), rounds, keys / static_cast<std::size_t>(rounds));
  std::printf("read JSON (reference): %9.2f ms\n", read_ms);
  std::printf("trace features:        %9.2f ms   ratio %.2f x read\n", features_ms,
              features_ms / read_ms);
  return 0;
}
