// Cost of building a context policy as the trace grows.
//
// Generates traces deterministically (fixed seed) of 5,000 and 10,000 steps
// holding 1,000,000 tokens each (reasoning steps, successful and failed tool
// calls, some flagged loops and filler), and builds the segments and the
// policy at budget ratio 1.0, so the planning budget is the whole trace:
// 7,813 buckets for both sizes. Each build runs in its own process (this
// executable started again with --child), which reports the build's time;
// its peak resident set comes from wait4's rusage, so the sizes do not share
// a heap. Prints the medians per size and the ratios 10,000 / 5,000 of time
// and of peak memory (target: at most 2.2 each; the work is segments times
// buckets). Every option takes at least one bucket, so the 10,000 segments
// of the larger trace cannot all fit 7,813 buckets: its table runs dry part
// way and the builder takes every segment's cheapest option; each line says
// which case it measured.
//
// Usage: trice_bench [--runs N]   (default 5 runs per size)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_rng.h"
#include "core/model/trace.h"
#include "core/trice/option.h"
#include "core/trice/policy_builder.h"
#include "core/trice/segment.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kf::bench::Rng;

constexpr std::uint64_t kTraceTokens = 1'000'000;

const char* const kWords[] = {"the",   "agent", "checks", "order",  "status", "refund",
                              "user",  "asks",  "about",  "item",   "price",  "ship",
                              "check", "later", "plan",   "answer", "next",   "step"};
const char* const kTools[] = {"lookup_order",  "search_docs", "read_file",
                              "update_ticket", "http_get",    "list_items"};

std::string prose(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    s += rng.pick(kWords);
  }
  return s;
}

kf::Trace make_trace(std::size_t steps) {
  Rng rng(0x7a1ce + steps);
  kf::Trace t;
  t.trace_id = "bench-" + std::to_string(steps);
  t.agent_name = "bench-agent";
  t.framework = "native";
  const std::uint64_t avg = kTraceTokens / steps;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    s.tokens = static_cast<std::uint32_t>(rng.between(avg / 2, avg + avg / 2));
    sum += s.tokens;
    const std::uint64_t kind = rng.below(20);
    if (kind < 9) {
      s.step_type = kf::StepType::Reasoning;
      s.content = prose(rng, 12 + rng.below(20)) + " ORD-" + std::to_string(rng.below(500));
      if (kind == 0) s.content += " basically let me double check";
      if (kind == 1) s.flags = {kf::StepFlag::Loop};
    } else {
      s.step_type = kf::StepType::ToolCall;
      s.tool_name = rng.pick(kTools);
      s.content = "call " + *s.tool_name;
      s.tool_success = kind > 10;
      if (!*s.tool_success) s.tool_error = "timeout after 30s";
      s.tool_params = kf::JsonValue{{"id", rng.below(10'000)}};
      s.output = prose(rng, 8 + rng.below(30)) + " /data/" + std::to_string(i);
    }
    t.steps.push_back(std::move(s));
  }
  // Spread the difference to exactly kTraceTokens over the steps.
  std::int64_t diff = static_cast<std::int64_t>(kTraceTokens) - static_cast<std::int64_t>(sum);
  for (std::size_t i = 0; diff != 0; i = (i + 1) % steps) {
    if (diff > 0) {
      ++t.steps[i].tokens, --diff;
    } else if (t.steps[i].tokens > 1) {
      --t.steps[i].tokens, ++diff;
    }
  }
  return t;
}

// The child: one build, its time in nanoseconds and the policy's figures on
// standard output.
int run_child(std::size_t steps) {
  const kf::Trace trace = make_trace(steps);
  const auto start = Clock::now();
  const std::vector<kf::TriceSegment> segments = kf::build_trice_segments(trace);
  const kf::TricePolicy policy = kf::build_trice_policy(segments, 1.0);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Whether a plan fits the table: the lowest slot a plan can reach is the
  // sum of each menu's narrowest option (at least one bucket each), so with
  // more segments than buckets the builder takes every cheapest option.
  std::uint64_t floor = 0, need = 0;
  for (const kf::TriceSegment& seg : segments) {
    std::uint32_t cheapest = 0xFFFFFFFFu;
    for (const kf::TriceOption& o : kf::trice_segment_options(seg))
      cheapest = std::min(cheapest, o.tokens);
    floor += cheapest;
    need += (std::max<std::uint32_t>(cheapest, 1) + 127) / 128;
  }
  const std::uint64_t buckets = (std::max<std::uint64_t>(policy.budget_tokens, floor) + 127) / 128;
  std::printf("%lld %u %u %zu %d %llu %llu\n", static_cast<long long>(ns),
              policy.baseline_input_tokens, policy.policy_tokens, policy.decisions.size(),
              policy.budget_exceeded ? 1 : 0, static_cast<unsigned long long>(buckets),
              static_cast<unsigned long long>(need));
  return 0;
}

struct ChildRun {
  double ms = 0;
  double peak_mib = 0;
  std::string figures;
};

ChildRun spawn_child(const char* self, std::size_t steps) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string count = std::to_string(steps);
  char child_flag[] = "--child";
  std::vector<char*> argv = {const_cast<char*>(self), child_flag, count.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child build of %zu steps failed\n", steps);
    std::exit(1);
  }
  ChildRun run;
  long long ns = 0;
  if (std::sscanf(out.c_str(), "%lld", &ns) != 1) {
    std::fprintf(stderr, "child build of %zu steps printed nothing\n", steps);
    std::exit(1);
  }
  run.ms = static_cast<double>(ns) / 1e6;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  run.figures = out.substr(out.find(' ') + 1);
  while (!run.figures.empty() && run.figures.back() == '\n') run.figures.pop_back();
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
    return run_child(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10)));
  }
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* self = "/proc/self/exe";

  const std::size_t sizes[] = {5'000, 10'000};
  double time_ms[2] = {};
  double peak[2] = {};
  std::printf(
      "context policy build at ratio 1.0 of 1,000,000 tokens; medians of %d runs, "
      "one process per build\n",
      runs);
  for (int s = 0; s < 2; ++s) {
    std::vector<double> ts, ps;
    std::string figures;
    for (int r = 0; r < runs; ++r) {
      const ChildRun run = spawn_child(self, sizes[s]);
      ts.push_back(run.ms);
      ps.push_back(run.peak_mib);
      figures = run.figures;
    }
    time_ms[s] = median(ts);
    peak[s] = median(ps);
    unsigned baseline = 0, policy_tokens = 0, exceeded = 0;
    unsigned long long buckets = 0, need = 0;
    std::size_t decisions = 0;
    std::sscanf(figures.c_str(), "%u %u %zu %u %llu %llu", &baseline, &policy_tokens, &decisions,
                &exceeded, &buckets, &need);
    std::printf(
        "  %6zu steps: build %9.1f ms  peak RSS %7.1f MiB  (%u -> %u tokens%s; %llu "
        "buckets, %s)\n",
        sizes[s], time_ms[s], peak[s], baseline, policy_tokens, exceeded ? ", budget exceeded" : "",
        buckets,
        need <= buckets ? "a plan fits" : "no plan fits whole buckets: cheapest options taken");
  }
  const double time_ratio = time_ms[1] / time_ms[0];
  const double peak_ratio = peak[1] / peak[0];
  std::printf("ratios 10,000 / 5,000 steps:\n");
  std::printf("  build time   %.2fx  (target at most 2.2x: %s)\n", time_ratio,
              time_ratio <= 2.2 ? "met" : "NOT met");
  std::printf("  peak RSS     %.2fx  (target at most 2.2x: %s)\n", peak_ratio,
              peak_ratio <= 2.2 ? "met" : "NOT met");
  return 0;
}
