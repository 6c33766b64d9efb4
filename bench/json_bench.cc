// Throughput of the JSON core against nlohmann::json on the same trace text.
//
// Builds a trace deterministically (fixed seed), writes it as compact text
// with our writer and then times, each as the median of several runs:
//   our reader (Trace::from_json_text)    vs  nlohmann::json::parse
//   our compact writer (Trace::write_json) vs  nlohmann dump()
//   our pretty writer (write_json_pretty)  vs  nlohmann dump(2)
// and prints MB/s of each and the speed ratios ours/nlohmann. nlohmann's
// parse and dump are the reference here only; the product never calls them.
//
// Targets: the compact writer at least 3x dump(); the reader at least 2.5x
// parse, and at least 3x once freeing the result is counted on both sides.
// The reader builds the typed trace, a block per text field as the model
// holds them, so its time goes into allocating and copying those texts;
// nlohmann's parse leaves much of its cost to freeing its value tree (about
// twelve times our free time), so the whole cost of a read, freeing
// included, is the comparison the 3x holds for.
//
// Before timing it checks that our compact and pretty texts read back into
// the same trace and that the compact text reproduces the input byte for
// byte; it exits 1 when not, and when a target is missed.
//
// The allocator is told to keep the memory it is given back (glibc), so
// repeated runs measure the JSON work, not the kernel zeroing fresh pages:
// on a virtual machine a page fault costs more than writing the page, and
// whether a buffer gets fresh pages would otherwise depend on its size
// crossing glibc's mmap threshold, not on the code being timed.
//
// Usage: json_bench [--steps N] [--runs N] [--save PATH]
// (defaults: 50000 steps, 7 runs); --save also writes the input text to PATH.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_rng.h"
#include "core/json/json_value.h"
#include "core/model/trace.h"

namespace {

using kf::bench::Rng;

// Plain English words; a quarter of the texts also use the non-ASCII words,
// so the strings hit both the ASCII fast path and UTF-8 validation.
const char* const kWords[] = {
    "the",   "agent",   "searches", "for",  "relevant", "files",  "in",     "repository", "and",
    "then",  "reads",   "config",   "to",   "find",     "a",      "value",  "of",         "timeout",
    "which", "is",      "used",     "by",   "server",   "when",   "it",     "starts",     "should",
    "check", "whether", "tests",    "pass", "after",    "change", "result", "looks",      "correct",
    "but",   "need",    "verify",   "edge", "cases",    "first"};
const char* const kNonAsciiWords[] = {"café",    "naïve",      "Größe", "résumé", "日本語",
                                      "данные",  "🙂",       "—",     "São",    "Zürich",
                                      "ünïcödé", "λ-calculus", "→",     "naïveté"};

const char* const kToolNames[] = {"search_files", "read_file", "write_file", "run_tests",
                                  "http_get",     "sql_query", "grep",       "list_dir"};

const char* const kPaths[] = {"src/core/json/json_reader.cc",
                              "src/server/router.cc",
                              "docs/guide/intro.md",
                              "tests/data/fixture.json",
                              "C:\\Users\\dev\\project\\main.py",
                              "/var/log/app/server.log"};

const char* const kFlagDetails[] = {"repeats step 3 with the same parameters",
                                    "tool failed and was called again",
                                    "loop of 4 steps starting here", "context grew by 2,048 tokens",
                                    "query reworded: \"find config\" → \"locate settings\""};

// Prose of `words` words: sentences, some line breaks, quotes, tabs,
// backslashes and a rare control byte (written as \u00XX).
std::string make_text(Rng& rng, std::size_t words) {
  std::string s;
  s.reserve(words * 7);
  const bool non_ascii = rng.chance(0.25);
  bool sentence_start = true;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    std::string w = non_ascii && rng.chance(0.2) ? rng.pick(kNonAsciiWords) : rng.pick(kWords);
    if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentence_start = false;
    std::uint64_t r = rng.below(100);
    if (r < 3) {
      s += '"';
      s += w;
      s += '"';
    } else if (r < 4) {
      s += "path\\to\\";
      s += w;
    } else {
      s += w;
    }
    r = rng.below(100);
    if (r < 8) {
      s += '.';
      sentence_start = true;
      if (rng.chance(0.3)) s += '\n';
      if (rng.chance(0.05)) s += "\n\t- ";
    } else if (r < 12) {
      s += ',';
    } else if (r == 12 && rng.chance(0.2)) {
      s += '\x01';
    }
  }
  return s;
}

// A double of any magnitude, sign and digit count.
double make_float(Rng& rng) {
  switch (rng.below(6)) {
    case 0:
      return static_cast<double>(rng.below(1000));  // written with ".0"
    case 1:
      return rng.unit();
    case 2:
      return -rng.unit() * 100.0;
    case 3:
      return static_cast<double>(rng.below(100000)) / 100.0;  // short decimals
    case 4:
      return rng.unit() * 1e-7;
    default:
      return rng.unit() * 1e22;
  }
}

kf::JsonValue make_number(Rng& rng) {
  switch (rng.below(5)) {
    case 0:
      return kf::JsonValue(rng.below(100));
    case 1:
      return kf::JsonValue(rng.next());  // up to 2^64-1
    case 2:
      return kf::JsonValue(-static_cast<std::int64_t>(rng.between(1, 1'000'000'000'000)));
    default:
      return kf::JsonValue(make_float(rng));
  }
}

// A tool's parameters: scalars of every kind plus nested objects and arrays.
kf::JsonValue make_params(Rng& rng, std::string_view tool, int depth = 0) {
  kf::JsonValue p = kf::JsonValue::object();
  p["path"] = rng.pick(kPaths);
  if (tool == "search_files" || tool == "grep" || tool == "sql_query") {
    p["query"] = make_text(rng, rng.between(1, 12));
  }
  p["limit"] = rng.between(1, 500);
  p["recursive"] = rng.chance(0.5);
  p["threshold"] = make_float(rng);
  if (rng.chance(0.3)) p["cursor"] = nullptr;
  kf::JsonValue list = kf::JsonValue::array();
  for (std::uint64_t i = rng.below(6); i > 0; --i) {
    if (rng.chance(0.5)) {
      list.push_back(make_number(rng));
    } else {
      list.push_back(rng.chance(0.2) ? rng.pick(kNonAsciiWords) : rng.pick(kWords));
    }
  }
  p["values"] = std::move(list);
  if (depth < 2 && rng.chance(0.5)) {
    kf::JsonValue opts = kf::JsonValue::object();
    opts["max_depth"] = rng.below(10);
    opts["offset"] = -static_cast<std::int64_t>(rng.below(1000));
    opts["ratio"] = make_float(rng);
    opts["encoding"] = rng.chance(0.5) ? "utf-8" : "latin-1";
    if (rng.chance(0.5)) opts["nested"] = make_params(rng, tool, depth + 1);
    kf::JsonValue rows = kf::JsonValue::array();
    for (std::uint64_t i = rng.below(3); i > 0; --i) {
      rows.push_back(kf::JsonValue::array({make_number(rng), rng.chance(0.5), make_float(rng)}));
    }
    opts["matrix"] = std::move(rows);
    p["options"] = std::move(opts);
  }
  return p;
}

kf::Trace make_trace(std::size_t steps, std::uint64_t seed) {
  Rng rng(seed);
  kf::Trace t;
  t.trace_id = "bench-trace-0001";
  t.agent_name = "researcher";
  t.framework = "native";
  t.task_value_score = 0.8125;
  t.metadata["model"] = "m-large-2";
  t.metadata["temperature"] = 0.7;
  t.metadata["task"] = make_text(rng, 40);
  t.metadata["tags"] = kf::JsonValue::array({"bench", "json", "Zürich"});
  t.metadata["budget"] = kf::JsonValue::object({{"tokens", 2000000}, {"usd", 12.5}});
  t.steps.reserve(steps);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    std::uint64_t kind = rng.below(100);
    // Lengths: mostly short to medium, with a long tail.
    std::size_t words = rng.chance(0.08) ? rng.between(100, 260) : rng.between(3, 28);
    s.content = make_text(rng, words);
    s.tokens = static_cast<std::uint32_t>(s.content.size() / 4 + rng.below(50));
    if (kind < 50) {
      s.step_type = kf::StepType::Reasoning;
    } else if (kind < 95) {
      s.step_type = kf::StepType::ToolCall;
      std::string tool = rng.pick(kToolNames);
      s.tool_params = make_params(rng, tool);
      s.tool_name = std::move(tool);
      s.tool_success = rng.chance(0.85);
      if (!*s.tool_success && rng.chance(0.7)) s.tool_error = "exit status 1: " + make_text(rng, 6);
      s.output = make_text(rng, rng.chance(0.1) ? rng.between(60, 180) : rng.between(0, 20));
    } else {
      s.step_type = kf::StepType::Handoff;
      s.agent_id = "agent-" + std::to_string(rng.below(8));
      if (rng.chance(0.5)) s.input_context = make_text(rng, rng.between(5, 40));
    }
    if (rng.chance(0.2)) {
      for (std::uint64_t f = rng.between(1, 3); f > 0; --f) {
        s.flags.push_back(static_cast<kf::StepFlag>(rng.below(8)));
        s.flag_details.push_back(rng.pick(kFlagDetails));
      }
    }
    total += s.tokens;
    t.steps.push_back(std::move(s));
  }
  t.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu));
  return t;
}

using Clock = std::chrono::steady_clock;

// One timed task: `fn` reads or writes and keeps what it made, `release`
// frees that after the clock has stopped. Both are timed, apart.
struct Task {
  const char* name;
  std::function<void()> fn;
  std::function<void()> release;
  std::size_t bytes;  // of the text it reads or writes
  std::vector<double> seconds;
  std::vector<double> release_seconds;

  static double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / median(seconds); }
};

// Runs every task once per round, so ours and the reference see the same
// load on a shared machine.
void run_rounds(std::vector<Task>& tasks, int rounds) {
  auto seconds_of = [](const std::function<void()>& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    for (Task& task : tasks) {
      task.seconds.push_back(seconds_of(task.fn));
      task.release_seconds.push_back(seconds_of(task.release));
    }
  }
}

// Keeps results observable, so no timed work is optimised away.
std::size_t g_sink = 0;

void print_task(const Task& t) {
  std::printf("  %-34s %8.2f ms %8.1f MB/s  %7.2f ms to free  (%zu bytes)\n", t.name,
              Task::median(t.seconds) * 1e3, t.mb_per_s(), Task::median(t.release_seconds) * 1e3,
              t.bytes);
}

// Prints the speed ratio and, when `target` is above 0, whether it is met;
// then the ratio of the times that include freeing the result, and whether
// `freed_target` is met when it is above 0. Returns false when a target is
// missed.
bool print_ratio(const char* name, const Task& ours, const Task& ref, double target,
                 double freed_target = 0) {
  const double ratio = ours.mb_per_s() / ref.mb_per_s();
  auto with_free = [](const Task& t) {
    return Task::median(t.seconds) + Task::median(t.release_seconds);
  };
  const double freed = with_free(ref) / with_free(ours) * static_cast<double>(ours.bytes) /
                       static_cast<double>(ref.bytes);
  bool met = true;
  std::printf("  %-28s %6.2fx", name, ratio);
  if (target > 0) {
    met = ratio >= target;
    std::printf("  (target %.1fx: %s)", target, met ? "met" : "MISSED");
  }
  std::printf("  with freeing the result %.2fx", freed);
  if (freed_target > 0) {
    met = met && freed >= freed_target;
    std::printf("  (target %.1fx: %s)", freed_target, freed >= freed_target ? "met" : "MISSED");
  }
  std::printf("\n");
  return met;
}

bool parse_count(const char* text, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Large blocks from the heap, and freed memory kept there for reuse.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  long steps = 50000;
  long runs = 7;
  const char* save_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool ok = i + 1 < argc;
    if (ok && arg == "--save") {
      save_path = argv[i + 1];
    } else if (ok && (arg == "--steps" || arg == "--runs")) {
      ok = parse_count(argv[i + 1], arg == "--steps" ? steps : runs);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: json_bench [--steps N] [--runs N] [--save PATH]\n");
      return 2;
    }
    ++i;
  }

  const kf::Trace generated = make_trace(static_cast<std::size_t>(steps), 20240611);
  std::string text;
  generated.write_json(text);
  if (save_path != nullptr) {
    std::FILE* f = std::fopen(save_path, "wb");
    bool saved = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr && std::fclose(f) != 0) saved = false;
    if (!saved) {
      std::fprintf(stderr, "cannot write %s\n", save_path);
      return 1;
    }
  }

  // Sanity: the text reads back, and both our layouts round-trip to the same
  // trace; the compact text of what we read is the input itself.
  auto trace = kf::Trace::from_json_text(text);
  if (!trace) {
    std::fprintf(stderr, "reading the generated text failed: %s\n",
                 trace.error().chained().c_str());
    return 1;
  }
  std::string compact;
  trace->write_json(compact);
  std::string pretty;
  trace->write_json_pretty(pretty);
  auto again = kf::Trace::from_json_text(compact);
  auto again_pretty = kf::Trace::from_json_text(pretty);
  if (!again || *again != *trace || compact != text) {
    std::fprintf(stderr, "compact output does not read back to the same trace\n");
    return 1;
  }
  if (!again_pretty || *again_pretty != *trace) {
    std::fprintf(stderr, "pretty output does not read back to the same trace\n");
    return 1;
  }

  const kf::JsonValue reference = kf::JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reference.is_discarded()) {
    std::fprintf(stderr, "nlohmann::json could not parse the generated text\n");
    return 1;
  }
  const std::size_t ref_compact_size = reference.dump().size();
  const std::size_t ref_pretty_size = reference.dump(2).size();

  std::printf("input: %ld steps, %zu bytes of compact JSON (%.1f MB); median of %ld runs\n", steps,
              text.size(), static_cast<double>(text.size()) / 1e6, runs);

  // What the timed runs make, freed by each task's release.
  kf::Result<kf::Trace> read_result = kf::Trace{};
  kf::JsonValue parse_result;
  std::string written;
  auto keep_size = [&] { g_sink += written.size(); };
  std::vector<Task> tasks = {
      {"our reader (Trace::from_json_text)",
       [&] { read_result = kf::Trace::from_json_text(text); },
       [&] {
         g_sink += read_result ? read_result->steps.size() : 0;
         read_result = kf::Trace{};
       },
       text.size(),
       {},
       {}},
      {"nlohmann::json::parse",
       [&] { parse_result = kf::JsonValue::parse(text, nullptr, false); },
       [&] {
         g_sink += parse_result.size();
         parse_result = nullptr;
       },
       text.size(),
       {},
       {}},
      {"our compact writer",
       [&] {
         written = std::string();
         trace->write_json(written);
       },
       [&] {
         keep_size();
         written = std::string();
       },
       compact.size(),
       {},
       {}},
      {"nlohmann dump()",
       [&] { written = reference.dump(); },
       [&] {
         keep_size();
         written = std::string();
       },
       ref_compact_size,
       {},
       {}},
      {"our pretty writer",
       [&] {
         written = std::string();
         trace->write_json_pretty(written);
       },
       [&] {
         keep_size();
         written = std::string();
       },
       pretty.size(),
       {},
       {}},
      {"nlohmann dump(2)",
       [&] { written = reference.dump(2); },
       [&] {
         keep_size();
         written = std::string();
       },
       ref_pretty_size,
       {},
       {}},
  };
  run_rounds(tasks, static_cast<int>(runs));

  for (const Task& t : tasks) print_task(t);
  std::printf("ratios ours/nlohmann (MB/s):\n");
  bool met = print_ratio("reader vs parse", tasks[0], tasks[1], 2.5, 3);
  met = print_ratio("compact writer vs dump()", tasks[2], tasks[3], 3) && met;
  print_ratio("pretty writer vs dump(2)", tasks[4], tasks[5], 0);
  return g_sink == 0 || !met ? 1 : 0;
}
