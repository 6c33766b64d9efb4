// Running time of the fourteen metrics and the two diagnostics on long traces,
// against the time to read the same trace from its JSON text.
//
// Builds two traces deterministically (fixed seed) of 10,000 and 50,000
// steps with realistic texts: reasoning steps of 20 to 90 words, tool calls
// with parameters and outputs (files, searches, shell commands), exact
// repeats of recent calls, short repeated windows (loops), failures and
// retries, occasional new input and goal metadata. The similarity is the
// bag-of-words backend, a fresh one for each run so that its cache starts
// cold as in an analysis.
//
// For each trace it times, as the median of several runs, every metric in
// the analyser's order (the flag passes applied once beforehand, so that
// the later metrics see the flags an analysis would leave) and
// Trace::from_json_text on the trace's compact text, each after one
// untimed warm-up run and with the caches flushed before every run; the runs
// on the two traces alternate, so that the load of a shared machine falls on
// both alike. It then prints, per
// metric, the ratio of the 50,000-step to the 10,000-step time (target: at
// most 6 for five times the steps, i.e. no hidden quadratic) and the ratio
// of the whole 50,000-step set to its JSON read (target: at most 80).
//
// It also times the whole analysis (analyze_trace on a fresh copy of the
// unflagged trace, with a fresh backend), which includes the per-agent
// breakdown's analyses of the two agents' sub-traces: target at most 100
// times the JSON read on 50,000 steps, and at most 6 times the time for
// five times the steps.
//
// Usage: metrics_bench [--runs N] [--small N] [--large N] [--dump DIR] [--only NAME]
// (defaults: 5 runs, 10000 and 50000 steps). Exits 1 when a target is missed.
// --only times one stage, or "analysis" for the whole analysis, and prints
// its times without judging targets (for profiling one stage).
// --dump writes, per trace, the report of one analysis (its duration set to
// 0) and the analysed trace with its flags as DIR/report-N.json and
// DIR/trace-N.json, so that two builds can be compared byte for byte.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_rng.h"
#include "core/analysis/analyzer.h"
#include "core/json/json_value.h"
#include "core/metrics/agf.h"
#include "core/metrics/cce.h"
#include "core/metrics/ccr.h"
#include "core/metrics/csd.h"
#include "core/metrics/dbo.h"
#include "core/metrics/gar.h"
#include "core/metrics/historical_sequence.h"
#include "core/metrics/isr.h"
#include "core/metrics/ldi.h"
#include "core/metrics/obs.h"
#include "core/metrics/rda.h"
#include "core/metrics/reformulation.h"
#include "core/metrics/shl.h"
#include "core/metrics/srr.h"
#include "core/metrics/step_text.h"
#include "core/metrics/tca.h"
#include "core/metrics/tpe.h"
#include "core/metrics/tur.h"
#include "core/metrics/vdi.h"
#include "core/model/trace.h"
#include "semantic/bag_of_words.h"

namespace {

using namespace kf;

using kf::bench::Rng;

constexpr const char* kWords[] = {
    "the",      "a",         "to",        "of",       "and",     "in",         "is",
    "it",       "that",      "for",       "on",       "with",    "this",       "we",
    "need",     "check",     "file",      "function", "error",   "test",       "value",
    "config",   "module",    "request",   "response", "user",    "data",       "result",
    "output",   "input",     "should",    "could",    "might",   "probably",   "first",
    "then",     "next",      "because",   "so",       "but",     "now",        "let",
    "me",       "look",      "at",        "see",      "why",     "failing",    "returns",
    "null",     "instead",   "expected",  "handler",  "parser",  "cache",      "timeout",
    "retry",    "database",  "query",     "index",    "schema",  "migration",  "service",
    "endpoint", "token",     "session",   "client",   "server",  "build",      "compile",
    "warning",  "line",      "column",    "stack",    "trace",   "memory",     "thread",
    "lock",     "queue",     "worker",    "job",      "payload", "field",      "missing",
    "update",   "change",    "fix",       "patch",    "commit",  "branch",     "merge",
    "review",   "deploy",    "version",   "release",  "package", "dependency", "import",
    "path",     "directory", "read",      "write",    "open",    "close",      "call",
    "method",   "class",     "object",    "array",    "string",  "number",     "count",
    "loop",     "condition", "branch",    "case",     "default", "option",     "flag",
    "really",   "just",      "basically", "actually", "I",       "think",      "seems",
    "likely",   "maybe",     "perhaps",   "clearly",  "already", "again",      "still",
};
constexpr const char* kModules[] = {"auth", "billing", "search", "storage", "api",
                                    "ui",   "core",    "jobs",   "metrics", "notify"};
constexpr const char* kFiles[] = {"handler", "parser", "client",  "models", "routes",
                                  "utils",   "config", "service", "schema", "cache"};
constexpr const char* kOpeners[] = {"Let me", "I need to",        "Now I should", "Next,",
                                    "Okay,",  "Looking at this,", "So",           "Hmm,",
                                    "Right,", "I think"};

std::string sentence(Rng& rng, std::size_t words) {
  std::string s = rng.pick(kOpeners);
  for (std::size_t k = 0; k < words; ++k) {
    s += ' ';
    s += rng.pick(kWords);
    if (rng.chance(0.04)) {
      s += " src/";
      s += rng.pick(kModules);
      s += '/';
      s += rng.pick(kFiles);
      s += ".py";
    }
    if (rng.chance(0.03)) s += " " + std::to_string(rng.between(2, 5000));
    if (rng.chance(0.07)) s += rng.chance(0.5) ? "." : ",";
  }
  s += '.';
  return s;
}

std::string source_path(Rng& rng) {
  return std::string("src/") + rng.pick(kModules) + "/" + rng.pick(kFiles) + ".py";
}

TraceStep make_tool_call(Rng& rng) {
  TraceStep s;
  s.step_type = StepType::ToolCall;
  switch (rng.below(7)) {
    case 0:
    case 1: {
      const std::string path = source_path(rng);
      s.tool_name = "read_file";
      s.tool_params = JsonValue{{"path", path}};
      s.content = "Reading " + path;
      std::string out;
      const std::size_t lines = rng.between(5, 30);
      for (std::size_t k = 0; k < lines; ++k) {
        out += "def " + std::string(rng.pick(kWords)) + "_" + rng.pick(kWords) + "(self, " +
               rng.pick(kWords) + "):\n    return self." + rng.pick(kWords) + "\n";
      }
      s.output = std::move(out);
      break;
    }
    case 2: {
      const std::string query = sentence(rng, rng.between(3, 8));
      s.tool_name = "search";
      s.tool_params = JsonValue{{"query", query}, {"limit", 10}};
      s.content = "Searching for: " + query;
      s.output = sentence(rng, rng.between(30, 120));
      break;
    }
    case 3: {
      static constexpr const char* kCommands[] = {"cat",   "grep -n 'TODO'",   "ls -la",
                                                  "wc -l", "python -m pytest", "head -50"};
      const std::string command = std::string(rng.pick(kCommands)) + " " + source_path(rng);
      s.tool_name = "bash";
      s.tool_params = JsonValue{{"command", command}};
      s.content = "Running " + command;
      s.output = sentence(rng, rng.between(10, 80));
      break;
    }
    case 4: {
      const std::string path = source_path(rng);
      s.tool_name = "write_file";
      s.tool_params = JsonValue{{"path", path}, {"content", sentence(rng, rng.between(20, 60))}};
      s.content = "Writing the fix to " + path;
      s.output = "ok";
      break;
    }
    case 5: {
      s.tool_name = "list_dir";
      s.tool_params = JsonValue{{"path", std::string("src/") + rng.pick(kModules)}};
      s.content = "Listing the module directory to see which files exist there";
      std::string out;
      for (const char* f : kFiles) out += std::string(f) + ".py\n";
      s.output = std::move(out);
      break;
    }
    default: {
      s.tool_name = "http_get";
      s.tool_params =
          JsonValue{{"url", "https://api.example.com/v2/" + std::string(rng.pick(kModules)) + "/" +
                                std::to_string(rng.between(1, 900))}};
      s.content = sentence(rng, rng.between(4, 16));
      s.output = "{\"status\": " + std::to_string(rng.chance(0.9) ? 200 : 503) +
                 ", \"items\": " + std::to_string(rng.between(0, 40)) + "}";
      break;
    }
  }
  if (rng.chance(0.08)) {
    s.tool_success = false;
    s.tool_error = "exit status 1: " + sentence(rng, 6);
  } else {
    s.tool_success = true;
  }
  return s;
}

Trace make_trace(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  Trace t;
  t.trace_id = "bench-" + std::to_string(n);
  t.agent_name = "bench-agent";
  t.framework = "native";
  t.metadata["task"] = "Fix the failing tests in src/auth/handler.py and src/api/routes.py";
  t.steps.reserve(n);
  while (t.steps.size() < n) {
    const std::size_t roll = rng.below(100);
    if (roll < 6 && t.steps.size() >= 3) {
      // A short loop: the last two or three steps once more.
      const std::size_t w = rng.between(2, 3);
      for (std::size_t k = 0; k < w && t.steps.size() < n; ++k) {
        TraceStep copy = t.steps[t.steps.size() - w];
        t.steps.push_back(std::move(copy));
      }
      continue;
    }
    TraceStep s;
    if (roll < 14 && !t.steps.empty()) {
      // An exact repeat of a recent step (a re-read, a retry, a restated thought).
      s = t.steps[t.steps.size() - 1 - rng.below(std::min<std::size_t>(t.steps.size(), 40))];
      if (s.step_type == StepType::ToolCall && rng.chance(0.5)) s.tool_success = true;
    } else if (roll < 54) {
      s = make_tool_call(rng);
    } else if (roll < 97) {
      s.step_type = StepType::Reasoning;
      s.content = sentence(rng, rng.between(20, 90));
      if (rng.chance(0.2)) {
        s.content += "\n```python\nresult = " + std::string(rng.pick(kWords)) + "(\"" +
                     source_path(rng) + "\")\n```\n";
      }
    } else {
      s.step_type = StepType::Handoff;
      s.content = "Handing over to the reviewer agent: " + sentence(rng, 12);
    }
    s.flags.clear();
    s.flag_details.clear();
    s.input_context.reset();
    if (rng.chance(0.05)) {
      s.input_context = "User: " + sentence(rng, rng.between(8, 40));
      // Now and then the agent opens by restating what it was handed.
      if (s.step_type == StepType::Reasoning && rng.chance(0.3)) {
        s.content = *s.input_context + " " + s.content;
      }
    }
    s.agent_id = rng.chance(0.8) ? "coder" : "reviewer";
    s.tokens = static_cast<std::uint32_t>(rng.between(40, 1800));
    t.steps.push_back(std::move(s));
  }
  for (std::size_t k = 0; k < t.steps.size(); ++k)
    t.steps[k].id = static_cast<std::uint32_t>(k + 1);
  return t;
}

std::vector<HistoricalSequence> make_histories() {
  Rng rng(7);
  static constexpr const char* kTools[] = {"read_file",  "search",   "bash",
                                           "write_file", "list_dir", "http_get"};
  std::vector<HistoricalSequence> histories;
  for (int h = 0; h < 8; ++h) {
    HistoricalSequence seq;
    const std::size_t len = rng.between(50, 400);
    for (std::size_t k = 0; k < len; ++k) seq.tools.emplace_back(rng.pick(kTools));
    seq.total_tokens = static_cast<std::uint32_t>(rng.between(20000, 400000));
    histories.push_back(std::move(seq));
  }
  return histories;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

using Clock = std::chrono::steady_clock;

// Overwrites a buffer larger than the last-level cache before each timed run,
// so the small trace does not get the advantage of staying in cache between
// runs while the large one cannot: both start cold, as a freshly read trace
// does, and the ratio between them shows the algorithm, not the cache size.
void evict_caches() {
  static std::vector<unsigned char> buffer(128u << 20);
  static unsigned char round = 0;
  ++round;
  for (std::size_t k = 0; k < buffer.size(); k += 64) buffer[k] = round;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One timed stage. `run` gets the trace and a fresh similarity backend; it
// returns something derived from its result so that the work is not elided.
// The results the flag passes apply, computed once per trace.
struct FlagInputs {
  SrrResult srr;
  LdiResult ldi;
  TcaResult tca;
  CceResult cce;
  std::vector<Reformulation> reformulations;
};
const FlagInputs* flag_inputs = nullptr;  // of the subject being timed

struct Stage {
  const char* name;
  std::function<std::size_t(Trace&, const SimilarityFn&)> run;
  bool mutates = false;  // runs on a fresh copy each time (a flag pass)
};

std::vector<Stage> stages(const std::vector<HistoricalSequence>& histories) {
  return {
      {"srr",
       [](Trace& t, const SimilarityFn& s) { return compute_srr(t, s).redundant_steps.size(); }},
      {"ldi", [](Trace& t, const SimilarityFn&) { return compute_ldi(t).loops.size(); }},
      {"tca", [](Trace& t, const SimilarityFn&) { return compute_tca(t).misfires.size(); }},
      {"tur",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_tur(t).score * 1000);
       }},
      {"cce",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_cce(t).score * 1000);
       }},
      {"isr",
       [](Trace& t, const SimilarityFn& s) { return compute_isr(t, s).low_novelty_steps.size(); }},
      {"rda",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_rda(t, 40.0).score * 1000);
       }},
      {"dbo",
       [&histories](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_dbo(t, histories).score * 1000);
       }},
      {"vdi",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_vdi(t).score * 1000);
       }},
      {"shl",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_shl(t).score * 1000);
       }},
      {"ccr",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_ccr(t).score * 1000);
       }},
      {"reformulation",
       [](Trace& t, const SimilarityFn&) { return detect_reformulations(t.steps).size(); }},
      {"gar",
       [](Trace& t, const SimilarityFn& s) {
         const auto goal = task_goal_text(t);
         return static_cast<std::size_t>(
             compute_gar(t, s, goal ? std::optional<std::string_view>(*goal) : std::nullopt).score *
             1000);
       }},
      {"csd",
       [](Trace& t, const SimilarityFn& s) {
         return static_cast<std::size_t>(compute_csd(t, s).score * 1000);
       }},
      {"obs",
       [](Trace& t, const SimilarityFn&) {
         return static_cast<std::size_t>(compute_obs(t).score * 1000);
       }},
      {"path_entropy",
       [](Trace& t, const SimilarityFn& s) {
         const auto goal = task_goal_text(t);
         return static_cast<std::size_t>(
             compute_path_entropy(t, s,
                                  goal ? std::optional<std::string_view>(*goal) : std::nullopt)
                 .focus_score *
             1000);
       }},
      {"grounding",
       [](Trace& t, const SimilarityFn&) { return compute_grounding(t).ungrounded.size(); }},
      {"flag passes",
       [](Trace& t, const SimilarityFn&) {
         annotate_srr_flags(t.steps, flag_inputs->srr);
         annotate_ldi_flags(t.steps, flag_inputs->ldi);
         annotate_tca_flags(t.steps, flag_inputs->tca);
         annotate_cce_flags(t.steps, flag_inputs->cce);
         apply_reformulation_flags(t.steps, flag_inputs->reformulations);
         return t.steps.size();
       },
       true},
  };
}

struct Timings {
  std::size_t steps = 0;
  std::size_t json_bytes = 0;
  double json_read = 0.0;
  std::vector<double> stage;  // median seconds per stage
  double analysis = 0.0;      // median seconds of analyze_trace
};

// One trace under test: its text, its flagged and unflagged forms and the
// results its flag passes apply.
struct Subject {
  Trace trace;      // flagged as after an analysis's flag passes
  Trace unflagged;  // as generated
  std::string json;
  FlagInputs flags;
  Timings timings;
};

Subject prepare(std::size_t n) {
  Subject s;
  s.timings.steps = n;
  s.trace = make_trace(n, 0x5eed0000 + n);
  s.trace.write_json(s.json);
  s.timings.json_bytes = s.json.size();
  s.unflagged = s.trace;
  // The later stages see the flags an analysis leaves; the flag passes
  // themselves are timed on copies of the unflagged trace.
  BowSimilarity backend;
  const SimilarityFn sim = BorrowedBowSimilarity(backend);
  FlagInputs& f = s.flags;
  Trace& t = s.trace;
  f.srr = compute_srr(t, sim);
  f.ldi = compute_ldi(t);
  f.tca = compute_tca(t);
  annotate_srr_flags(t.steps, f.srr);
  annotate_ldi_flags(t.steps, f.ldi);
  annotate_tca_flags(t.steps, f.tca);
  f.cce = compute_cce(t);
  annotate_cce_flags(t.steps, f.cce);
  f.reformulations = detect_reformulations(t.steps);
  apply_reformulation_flags(t.steps, f.reformulations);
  std::printf(
      "%zu steps: %zu redundant, %zu loops, %zu misfires, %zu bloated, %zu reformulations, "
      "%zu low-novelty, %zu ungrounded literals\n",
      n, f.srr.redundant_steps.size(), f.ldi.loops.size(), f.tca.misfires.size(),
      f.cce.bloated_steps.size(), f.reformulations.size(),
      compute_isr(t, sim).low_novelty_steps.size(), compute_grounding(t).ungrounded.size());
  return s;
}

// Times the JSON read and every stage on each subject. The runs of the
// subjects alternate, so that a change in the machine's load while the
// benchmark runs falls on all of them alike; run -1 of each warms up and is
// not kept.
void measure(std::vector<Subject>& subjects, int runs, const std::vector<Stage>& list,
             bool with_analysis) {
  std::vector<std::vector<double>> t(subjects.size());
  for (int r = -1; r < runs; ++r) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      evict_caches();
      const auto start = Clock::now();
      auto read = Trace::from_json_text(subjects[k].json);
      if (r >= 0) t[k].push_back(seconds_since(start));
      if (!read || read->steps.size() != subjects[k].timings.steps) {
        std::fprintf(stderr, "reading the generated trace failed\n");
        std::exit(1);
      }
    }
  }
  for (std::size_t k = 0; k < subjects.size(); ++k) subjects[k].timings.json_read = median(t[k]);

  std::size_t sink = 0;
  for (const Stage& stage : list) {
    for (auto& v : t) v.clear();
    for (int r = -1; r < runs; ++r) {
      for (std::size_t k = 0; k < subjects.size(); ++k) {
        Subject& subject = subjects[k];
        BowSimilarity backend;  // cold cache each run, as in a fresh analysis
        const SimilarityFn sim = BorrowedBowSimilarity(backend);
        Trace copy;
        if (stage.mutates) copy = subject.unflagged;
        Trace& target = stage.mutates ? copy : subject.trace;
        flag_inputs = &subject.flags;
        evict_caches();
        const auto start = Clock::now();
        sink += stage.run(target, sim);
        if (r >= 0) t[k].push_back(seconds_since(start));
      }
    }
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      subjects[k].timings.stage.push_back(median(t[k]));
    }
  }
  for (auto& v : t) v.clear();
  for (int r = -1; with_analysis && r < runs; ++r) {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& subject = subjects[k];
      BowSimilarity backend;
      const SimilarityFn sim = BorrowedBowSimilarity(backend);
      Trace copy = subject.unflagged;
      evict_caches();
      const auto start = Clock::now();
      auto report = analyze_trace(copy, sim, AnalysisOptions{});
      if (r >= 0) t[k].push_back(seconds_since(start));
      if (!report) {
        std::fprintf(stderr, "the analysis failed\n");
        std::exit(1);
      }
      sink += report->per_agent.size();
    }
  }
  if (!with_analysis) return;
  for (std::size_t k = 0; k < subjects.size(); ++k) subjects[k].timings.analysis = median(t[k]);
  if (sink == 0) std::printf("(no findings)\n");
}

// Writes one analysis of each subject for comparison between builds.
void dump(const std::vector<Subject>& subjects, const std::string& dir) {
  for (const Subject& subject : subjects) {
    BowSimilarity backend;
    const SimilarityFn sim = BorrowedBowSimilarity(backend);
    Trace copy = subject.unflagged;
    auto report = analyze_trace(copy, sim, AnalysisOptions{});
    if (!report) {
      std::fprintf(stderr, "the analysis failed\n");
      std::exit(1);
    }
    report->analysis_duration_ms = 0;
    const std::string n = std::to_string(subject.timings.steps);
    std::string text;
    report->write_json(text);
    std::string trace_text;
    copy.write_json(trace_text);
    // The locked backend must give the same report.
    Trace again = subject.unflagged;
    auto shared = analyze_trace(again, SharedBowSimilarity::new_boxed(), AnalysisOptions{});
    std::string shared_text;
    if (shared) {
      shared->analysis_duration_ms = 0;
      shared->write_json(shared_text);
    }
    if (shared_text != text) {
      std::fprintf(stderr, "the shared backend's report differs\n");
      std::exit(1);
    }
    for (const auto& [name, bytes] :
         {std::pair{"/report-", &text}, std::pair{"/trace-", &trace_text}}) {
      const std::string path = dir + name + n + ".json";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size() ||
          std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
    }
  }
}

long parse_count(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) {
    std::fprintf(stderr, "not a positive count: %s\n", text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Keep freed memory instead of returning it, so runs time the metrics, not
  // the kernel's zeroing of fresh pages.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  long runs = 5;
  long small = 10000;
  long large = 50000;
  std::string dump_dir;
  std::string only;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--runs") == 0) {
      runs = parse_count(argv[k + 1]);
    } else if (std::strcmp(argv[k], "--small") == 0) {
      small = parse_count(argv[k + 1]);
    } else if (std::strcmp(argv[k], "--large") == 0) {
      large = parse_count(argv[k + 1]);
    } else if (std::strcmp(argv[k], "--dump") == 0) {
      dump_dir = argv[k + 1];
    } else if (std::strcmp(argv[k], "--only") == 0) {
      only = argv[k + 1];
    } else {
      std::fprintf(
          stderr,
          "usage: metrics_bench [--runs N] [--small N] [--large N] [--dump DIR] [--only NAME]\n");
      return 2;
    }
  }
  const auto histories = make_histories();
  auto list = stages(histories);
  if (!only.empty()) {
    std::erase_if(list, [&](const Stage& stage) { return only != stage.name; });
    if (list.empty() && only != "analysis") {
      std::fprintf(stderr, "no stage named %s\n", only.c_str());
      return 2;
    }
  }
  std::vector<Subject> subjects;
  subjects.push_back(prepare(static_cast<std::size_t>(small)));
  subjects.push_back(prepare(static_cast<std::size_t>(large)));
  if (!dump_dir.empty()) {
    dump(subjects, dump_dir);
    std::printf("wrote the reports and traces to %s\n", dump_dir.c_str());
    return 0;
  }
  measure(subjects, static_cast<int>(runs), list, only.empty() || only == "analysis");
  if (!only.empty()) {
    for (const Subject& subject : subjects) {
      const Timings& timing = subject.timings;
      const double ms = only == "analysis" ? timing.analysis : timing.stage[0];
      std::printf("%s on %zu steps: %.2f ms (%.1fx its JSON read of %.2f ms)\n", only.c_str(),
                  timing.steps, ms * 1e3, ms / timing.json_read, timing.json_read * 1e3);
    }
    return 0;
  }
  const Timings& a = subjects[0].timings;
  const Timings& b = subjects[1].timings;
  const double step_ratio = static_cast<double>(b.steps) / static_cast<double>(a.steps);
  const double bound = 6.0 * step_ratio / 5.0;  // 6x time for 5x steps

  std::printf("traces: %zu steps (%.1f MB JSON), %zu steps (%.1f MB JSON); median of %ld runs\n",
              a.steps, a.json_bytes / 1e6, b.steps, b.json_bytes / 1e6, runs);
  std::printf("%-14s %12s %12s %8s  %s\n", "stage", "small ms", "large ms", "ratio", "target");
  bool ok = true;
  double total_a = 0.0;
  double total_b = 0.0;
  std::size_t slowest = 0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const double ratio = b.stage[k] / a.stage[k];
    const bool met = ratio <= bound;
    ok = ok && met;
    total_a += a.stage[k];
    total_b += b.stage[k];
    if (b.stage[k] > b.stage[slowest]) slowest = k;
    std::printf("%-14s %12.2f %12.2f %8.2f  %s\n", list[k].name, a.stage[k] * 1e3, b.stage[k] * 1e3,
                ratio, met ? "met" : "MISSED");
  }
  const double total_ratio = total_b / total_a;
  const bool total_met = total_ratio <= bound;
  ok = ok && total_met;
  std::printf("%-14s %12.2f %12.2f %8.2f  %s\n", "total", total_a * 1e3, total_b * 1e3, total_ratio,
              total_met ? "met" : "MISSED");
  std::printf("%-14s %12.2f %12.2f %8.2f\n", "json read", a.json_read * 1e3, b.json_read * 1e3,
              b.json_read / a.json_read);
  const double vs_json = total_b / b.json_read;
  const bool json_met = vs_json <= 80.0;
  ok = ok && json_met;
  std::printf("targets: each stage and the total at most %.1fx for %.1fx the steps\n", bound,
              step_ratio);
  std::printf("all stages on %zu steps / JSON read: %.1fx (target at most 80x): %s\n", b.steps,
              vs_json, json_met ? "met" : "MISSED");
  const double analysis_growth = b.analysis / a.analysis;
  const double analysis_vs_json = b.analysis / b.json_read;
  const bool analysis_met = analysis_growth <= bound && analysis_vs_json <= 100.0;
  ok = ok && analysis_met;
  std::printf("%-14s %12.2f %12.2f %8.2f  %s\n", "analysis", a.analysis * 1e3, b.analysis * 1e3,
              analysis_growth, analysis_growth <= bound ? "met" : "MISSED");
  std::printf("whole analysis on %zu steps / JSON read: %.1fx (target at most 100x): %s\n", b.steps,
              analysis_vs_json, analysis_vs_json <= 100.0 ? "met" : "MISSED");
  std::printf("slowest stage on %zu steps: %s (%.2f ms, %.1f%% of the total)\n", b.steps,
              list[slowest].name, b.stage[slowest] * 1e3, 100.0 * b.stage[slowest] / total_b);
  return ok ? 0 : 1;
}
