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
// Before timing it checks that our compact and pretty texts read back into
// the same trace and that the compact text reproduces the input byte for
// byte; it exits 1 when not.
//
// Usage: json_bench [--steps N] [--runs N]   (defaults: 50000 steps, 7 runs)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.h"
#include "core/model/trace.h"

namespace {

// splitmix64: a fixed, portable sequence, so every machine times the same text
// (the standard distributions are implementation-defined).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Mostly plain English with some non-ASCII words, so the strings hit both the
// ASCII fast path and UTF-8 validation.
const char* const kWords[] = {
    "the",      "agent",   "searches", "for",        "relevant", "files",   "in",
    "repository", "and",   "then",     "reads",      "config",   "to",      "find",
    "a",        "value",   "of",       "timeout",    "which",    "is",      "used",
    "by",       "server",  "when",     "it",         "starts",   "should",  "check",
    "whether",  "tests",   "pass",     "after",      "change",   "result",  "looks",
    "correct",  "but",     "need",     "verify",     "edge",     "cases",   "first",
    "café",     "naïve",   "Größe",    "résumé",     "日本語",   "данные",  "🙂",
    "—",        "São",     "Zürich",   "ünïcödé",    "λ-calculus"};

const char* const kToolNames[] = {"search_files", "read_file", "write_file", "run_tests",
                                  "http_get",     "sql_query", "grep",       "list_dir"};

const char* const kPaths[] = {"src/core/json/json_reader.cc", "src/server/router.cc",
                              "docs/guide/intro.md",          "tests/data/fixture.json",
                              "C:\\Users\\dev\\project\\main.py", "/var/log/app/server.log"};

const char* const kFlagDetails[] = {
    "repeats step 3 with the same parameters", "tool failed and was called again",
    "loop of 4 steps starting here",           "context grew by 2,048 tokens",
    "query reworded: \"find config\" → \"locate settings\""};

// Prose of `words` words: sentences, some line breaks, quotes, tabs,
// backslashes and a rare control byte (written as \u00XX).
std::string make_text(Rng& rng, std::size_t words) {
  std::string s;
  s.reserve(words * 7);
  bool sentence_start = true;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    std::string w = rng.pick(kWords);
    if (sentence_start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentence_start = false;
    std::uint64_t r = rng.below(100);
    if (r < 3) {
      s += '"' + w + '"';
    } else if (r < 4) {
      s += "path\\to\\" + w;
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
    case 0: return static_cast<double>(rng.below(1000));  // written with ".0"
    case 1: return rng.unit();
    case 2: return -rng.unit() * 100.0;
    case 3: return static_cast<double>(rng.below(100000)) / 100.0;  // short decimals
    case 4: return rng.unit() * 1e-7;
    default: return rng.unit() * 1e22;
  }
}

kf::JsonValue make_number(Rng& rng) {
  switch (rng.below(5)) {
    case 0: return kf::JsonValue(rng.below(100));
    case 1: return kf::JsonValue(rng.next());  // up to 2^64-1
    case 2: return kf::JsonValue(-static_cast<std::int64_t>(rng.between(1, 1'000'000'000'000)));
    default: return kf::JsonValue(make_float(rng));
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
      list.push_back(rng.pick(kWords));
    }
  }
  p["values"] = std::move(list);
  if (depth < 2 && rng.chance(0.6)) {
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
    std::size_t words = rng.chance(0.1) ? rng.between(150, 400) : rng.between(3, 60);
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
      s.output = make_text(rng, rng.chance(0.15) ? rng.between(100, 300) : rng.between(0, 30));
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

// Median seconds of `runs` calls of fn.
template <class Fn>
double median_seconds(int runs, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Keeps results observable, so no timed work is optimised away.
std::size_t g_sink = 0;

struct Row {
  const char* name;
  double seconds;
  std::size_t bytes;
  double mb_per_s() const { return static_cast<double>(bytes) / 1e6 / seconds; }
};

void print_row(const Row& r) {
  std::printf("  %-34s %9.2f ms  %8.1f MB/s  (%zu bytes)\n", r.name, r.seconds * 1e3, r.mb_per_s(),
              r.bytes);
}

// Prints the speed ratio and, when `target` is above 0, whether it is met.
void print_ratio(const char* name, const Row& ours, const Row& ref, double target) {
  double ratio = ours.mb_per_s() / ref.mb_per_s();
  if (target <= 0) {
    std::printf("  %-34s %6.2fx\n", name, ratio);
    return;
  }
  std::printf("  %-34s %6.2fx  (target %.0fx: %s)\n", name, ratio, target,
              ratio >= target ? "met" : "MISSED");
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
  long steps = 50000;
  long runs = 7;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    long* target = arg == "--steps" ? &steps : arg == "--runs" ? &runs : nullptr;
    if (target == nullptr || i + 1 >= argc || !parse_count(argv[i + 1], *target)) {
      std::fprintf(stderr, "usage: json_bench [--steps N] [--runs N]\n");
      return 2;
    }
    ++i;
  }

  const kf::Trace generated = make_trace(static_cast<std::size_t>(steps), 20240611);
  std::string text;
  generated.write_json(text);

  // Sanity: the text reads back, and both our layouts round-trip to the same
  // trace; the compact text of what we read is the input itself.
  auto trace = kf::Trace::from_json_text(text);
  if (!trace) {
    std::fprintf(stderr, "reading the generated text failed: %s\n", trace.error().chained().c_str());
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
  const int n = static_cast<int>(runs);

  Row read{"our reader (Trace::from_json_text)", median_seconds(n, [&] {
             auto t = kf::Trace::from_json_text(text);
             g_sink += t ? t->steps.size() : 0;
           }),
           text.size()};
  Row parse{"nlohmann::json::parse", median_seconds(n, [&] {
              auto v = kf::JsonValue::parse(text, nullptr, false);
              g_sink += v.size();
            }),
            text.size()};
  Row write{"our compact writer", median_seconds(n, [&] {
              std::string out;
              trace->write_json(out);
              g_sink += out.size();
            }),
            compact.size()};
  Row dump{"nlohmann dump()", median_seconds(n, [&] { g_sink += reference.dump().size(); }),
           ref_compact_size};
  Row write_pretty{"our pretty writer", median_seconds(n, [&] {
                     std::string out;
                     trace->write_json_pretty(out);
                     g_sink += out.size();
                   }),
                   pretty.size()};
  Row dump_pretty{"nlohmann dump(2)", median_seconds(n, [&] { g_sink += reference.dump(2).size(); }),
                  ref_pretty_size};

  for (const Row& r : {read, parse, write, dump, write_pretty, dump_pretty}) print_row(r);
  std::printf("ratios ours/nlohmann (MB/s):\n");
  print_ratio("reader vs parse", read, parse, 3);
  print_ratio("compact writer vs dump()", write, dump, 3);
  print_ratio("pretty writer vs dump(2)", write_pretty, dump_pretty, 0);
  return g_sink == 0 ? 1 : 0;
}
