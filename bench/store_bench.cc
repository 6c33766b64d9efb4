// Cost of the trace store as the audits use it.
//
// Builds stored traces deterministically (fixed seed: 12 agents, 15 to 30
// steps each with tool calls and prose, a report with a diff line per step),
// then on a database file in a fresh temporary folder:
//   1. upserts N of them one by one (default 10,000), timing each upsert;
//   2. reads the history one single-trace audit asks for (median steps,
//      baseline tokens, tool sequences and the anomaly baseline, in one
//      read of the table) and finds the audited report's anomalies;
//   3. does the same on a second file holding the first 100 rows, and on a
//      third holding a tenth of the rows;
//   4. does it on a fourth file holding 1,000 rows, all of the audited
//      trace's agent, so every row read also counts for the answers.
//   5. first of all, before any store thread exists: W writer processes
//      (default 16) each run A audits (default 50) into one new file, every
//      audit as a separate command does it: open the store, read its
//      agent's history, save its row, close.
// Prints the median, 90th percentile and maximum upsert time, the median
// time of the history on each store, and the ratio of the audit's whole
// history at N rows to that at 100 rows: a linear cost gives N / 100
// (target: at most 100 for 10,000 rows, and upserts of a few milliseconds);
// for the writers, the saves per second, the failed opens and saves, and the
// rows lost (target: no failure, nothing lost).
//
// Usage: store_bench [--rows N] [--runs R] [--memory] [--writers W] [--audits A]
//                    [--writers-only]
// (defaults: 10,000 rows, 7 runs of each history read, ten times as many on the
// small store; --memory uses in-memory databases, which
// leaves out the file system's commit cost; --writers-only stops after step 5).
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_rng.h"
#include "store/trace_store.h"

namespace {

using Clock = std::chrono::steady_clock;

using kf::bench::Rng;

const char* const kWords[] = {"the",    "agent",  "searches", "for",   "relevant", "files",
                              "reads",  "config", "to",       "find",  "timeout",  "value",
                              "server", "starts", "check",    "tests", "pass",     "after",
                              "change", "result", "verify",   "edge",  "cases",    "first"};
const char* const kTools[] = {"search_files", "read_file", "write_file", "run_tests",
                              "http_get",     "sql_query", "grep",       "list_dir"};

std::string prose(Rng& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) s.push_back(' ');
    s += kWords[rng.below(std::size(kWords))];
  }
  return s;
}

struct Row {
  kf::Trace trace;
  kf::TraceReport report;
};

Row make_row(std::size_t index, Rng& rng) {
  Row row;
  kf::Trace& t = row.trace;
  t.trace_id = "trace-" + std::to_string(index);
  t.agent_name = "agent-" + std::to_string(index % 12);
  t.framework = "native";
  const std::size_t steps = 15 + rng.below(16);
  for (std::size_t i = 0; i < steps; ++i) {
    kf::TraceStep s;
    s.id = static_cast<std::uint32_t>(i + 1);
    const bool tool = rng.below(3) == 0;
    s.step_type = tool ? kf::StepType::ToolCall : kf::StepType::Reasoning;
    s.content = prose(rng, 20 + rng.below(40));
    s.tokens = static_cast<std::uint32_t>(50 + rng.below(900));
    if (tool) {
      s.tool_name = kTools[rng.below(std::size(kTools))];
      s.tool_success = rng.below(10) != 0;
      s.output = prose(rng, 10 + rng.below(20));
    }
    t.steps.push_back(std::move(s));
  }
  kf::TraceReport& r = row.report;
  r.trace_id = t.trace_id;
  r.agent_name = t.agent_name;
  r.framework = t.framework;
  r.total_steps = steps;
  r.total_tokens = kf::total_tokens(t);
  r.score.score = 40.0 + rng.unit() * 55.0;
  r.score.srr.score = rng.unit() * 30.0;
  r.score.ldi.score = rng.unit() * 0.4;
  r.score.tca.score = 50.0 + rng.unit() * 50.0;
  r.score.tur.score = rng.unit();
  r.score.cce.score = rng.unit();
  r.score.rda.score = rng.unit();
  r.score.isr.score = rng.unit() * 100.0;
  r.score.dbo.score = rng.unit();
  r.savings.tokens_saved = static_cast<std::uint32_t>(rng.below(2000));
  for (const auto& s : t.steps) {
    kf::DiffLine line;
    line.action = rng.below(5) == 0 ? kf::DiffAction::Trim : kf::DiffAction::Keep;
    line.step_id = s.id;
    line.step_type = std::string(kf::as_str(s.step_type));
    line.description = s.content.substr(0, 80);
    line.tokens_actual = s.tokens;
    if (line.action == kf::DiffAction::Trim) line.tokens_suggested = s.tokens / 2;
    r.diff.push_back(std::move(line));
  }
  r.summary = prose(rng, 30);
  r.summary_oneliner = prose(rng, 8);
  return row;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (the caller and the connection thread), in
// ms: on a busy machine it is steadier than the wall clock.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

[[noreturn]] void die(const std::string& what, const kf::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.chained().c_str());
  std::exit(1);
}

kf::TraceStore open_store(const std::string& dir, const std::string& name, bool memory) {
  auto store = memory ? kf::TraceStore::open_in_memory().wait()
                      : kf::TraceStore::open(dir + "/" + name).wait();
  if (!store) die("open", store.error());
  return std::move(*store);
}

// One audit's history: the store's one read of the agent's rows, then the
// anomalies of the audited report against it. Returns the median
// milliseconds over `runs` runs and checks the answers.
struct HistoryTimes {
  double wall = 0;
  double cpu = 0;  // process CPU time
};

HistoryTimes time_history(const kf::TraceStore& store, const Row& audited, int runs) {
  std::vector<double> wall, cpu;
  const std::string agent = audited.trace.agent_name;
  for (int i = 0; i < runs; ++i) {
    const double cpu0 = process_cpu_ms();
    const auto t0 = Clock::now();
    auto history = store.audit_history(agent).wait();
    if (!history) die("audit_history", history.error());
    const auto anomalies = kf::find_anomalies(history->metric_vectors, audited.report.score);
    wall.push_back(ms_since(t0));
    cpu.push_back(process_cpu_ms() - cpu0);
    if (history->tool_sequences.empty() || !history->median_steps) {
      die("audit_history", kf::Error("no history read"));
    }
    (void)anomalies;
  }
  return {median(wall), median(cpu)};
}

// One writer process: `audits` audits of distinct traces, each on a store
// opened for it alone. The counts of failed opens and failed saves go to
// the parent through `out_fd` as two numbers in one write.
void run_writer(const std::string& path, std::size_t writer, std::size_t audits, int out_fd) {
  Rng rng(20250400 + writer);
  unsigned failed_opens = 0, failed_saves = 0;
  for (std::size_t i = 0; i < audits; ++i) {
    const Row row = make_row(100000 + writer * audits + i, rng);
    auto store = kf::TraceStore::open(path).wait();
    if (!store) {
      ++failed_opens;
      std::fprintf(stderr, "writer %zu: %s\n", writer, store.error().chained().c_str());
      continue;
    }
    auto history = store->audit_history(row.trace.agent_name).wait();
    auto saved = store->save_trace(row.trace, row.report).wait();
    if (!history || !saved) {
      ++failed_saves;
      std::fprintf(stderr, "writer %zu: %s\n", writer,
                   (!history ? history.error() : saved.error()).chained().c_str());
    }
  }
  kf::stop_store_threads();
  const unsigned counts[2] = {failed_opens, failed_saves};
  if (::write(out_fd, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) _exit(3);
  _exit(0);
}

// Step 5: the writers' case. Forks before this process starts any thread.
void time_writers(const std::string& dir, std::size_t writers, std::size_t audits) {
  const std::string path = dir + "/writers.db";
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const auto t0 = Clock::now();
  std::vector<pid_t> children;
  for (std::size_t w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(path, w, audits, fds[1]);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  unsigned failed_opens = 0, failed_saves = 0, crashed = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++crashed;
    }
  }
  const double wall_ms = ms_since(t0);
  unsigned counts[2];
  while (::read(fds[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
    failed_opens += counts[0];
    failed_saves += counts[1];
  }
  ::close(fds[0]);
  std::size_t stored = 0;
  {
    auto store = kf::TraceStore::open(path).wait();
    if (!store) die("open", store.error());
    auto rows = store->all_stored().wait();
    if (!rows) die("all_stored", rows.error());
    stored = rows->size();
  }
  const std::size_t expected = writers * audits;
  std::printf(
      "\n%zu writer processes x %zu audits into one file: %.0f ms, %.1f saves/s; "
      "failed opens %u, failed saves %u, crashed writers %u; %zu of %zu rows stored "
      "(lost %zu)\n",
      writers, audits, wall_ms, static_cast<double>(stored) * 1000.0 / wall_ms, failed_opens,
      failed_saves, crashed, stored, expected, expected > stored ? expected - stored : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 10000;
  int runs = 7;
  bool memory = false;
  std::size_t writers = 16, audits = 50;
  bool writers_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      rows = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--memory") {
      memory = true;
    } else if (arg == "--writers" && i + 1 < argc) {
      writers = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--audits" && i + 1 < argc) {
      audits = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--writers-only") {
      writers_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: store_bench [--rows N] [--runs R] [--memory] [--writers W] "
                   "[--audits A] [--writers-only]\n");
      return 2;
    }
  }
  constexpr std::size_t kSmall = 100;
  rows = std::max(rows, kSmall);

  std::string tmpl = (std::filesystem::temp_directory_path() / "kf-store-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  time_writers(dir, writers, audits);
  if (writers_only) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }

  Rng rng(20250301);
  std::vector<Row> data;
  data.reserve(rows + 1);
  for (std::size_t i = 0; i <= rows; ++i) data.push_back(make_row(i, rng));
  const Row audited = std::move(data.back());  // the trace under audit, not stored
  data.pop_back();

  std::size_t row_bytes = 0;
  {
    kf::StoredTrace sample{"2025-03-01T09:15:02.123456700+00:00", data[0].trace, data[0].report};
    std::string text;
    sample.write_json(text);
    row_bytes = text.size();
  }
  std::printf("store_bench: %zu rows of about %zu bytes, %s, %d runs per query\n", rows, row_bytes,
              memory ? "in-memory databases" : ("files in " + dir).c_str(), runs);

  double big_history = 0, small_history = 0, big_cpu = 0, small_cpu = 0, mid_history = 0;
  const std::size_t mid_rows = std::max<std::size_t>(rows / 10, kSmall);
  {
    kf::TraceStore big = open_store(dir, "big.db", memory);
    std::vector<double> upserts;
    upserts.reserve(rows);
    const auto fill_start = Clock::now();
    for (const auto& row : data) {
      const auto t0 = Clock::now();
      auto s = big.save_trace(row.trace, row.report).wait();
      upserts.push_back(ms_since(t0));
      if (!s) die("save_trace", s.error());
    }
    const double fill_ms = ms_since(fill_start);
    std::printf(
        "\nupsert of a new row (%zu rows): median %.3f ms, p90 %.3f ms, max %.3f ms; "
        "all %.0f ms\n",
        rows, median(upserts), percentile(upserts, 0.9), percentile(upserts, 1.0), fill_ms);

    // An upsert of an existing key at full size, as a re-audit does.
    std::vector<double> replace;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto s = big.save_trace(data[static_cast<std::size_t>(i) * 37 % rows].trace, data[0].report)
                   .wait();
      replace.push_back(ms_since(t0));
      if (!s) die("save_trace", s.error());
    }
    std::printf("upsert of an existing row: median %.3f ms\n", median(replace));

    kf::TraceStore small = open_store(dir, "small.db", memory);
    for (std::size_t i = 0; i < kSmall; ++i) {
      auto s = small.save_trace(data[i].trace, data[i].report).wait();
      if (!s) die("save_trace", s.error());
    }

    // A store of a tenth of the rows: its reads no longer fit the processor
    // caches either, so big / mid shows the growth without the cache step
    // that the 100-row store (about 2 MB, all of it cached) adds.
    kf::TraceStore mid = open_store(dir, "mid.db", memory);
    for (std::size_t i = 0; i < mid_rows; ++i) {
      auto s = mid.save_trace(data[i].trace, data[i].report).wait();
      if (!s) die("save_trace", s.error());
    }
    const HistoryTimes tm = time_history(mid, audited, runs);
    mid_history = tm.wall;

    const HistoryTimes tb = time_history(big, audited, runs);
    // The small store answers in milliseconds: more runs steady its median.
    const HistoryTimes ts = time_history(small, audited, runs * 10);
    std::printf("\nhistory of one audit (median ms)    %10s %10s %8s\n",
                (std::to_string(rows) + " rows").c_str(), "100 rows", "ratio");
    auto line = [](const char* name, double b, double s) {
      std::printf("  %-32s %10.3f %10.3f %8.1f\n", name, b, s, b / s);
    };
    line("one read, wall", tb.wall, ts.wall);
    line("one read, process CPU time", tb.cpu, ts.cpu);
    big_history = tb.wall;
    small_history = ts.wall;
    big_cpu = tb.cpu;
    small_cpu = ts.cpu;
    std::printf("  per stored row: %.2f us at %zu rows, %.2f us at 100 rows\n",
                big_history * 1000.0 / static_cast<double>(rows), rows,
                small_history * 1000.0 / static_cast<double>(kSmall));
  }

  {
    // The audited agent's own rows only, drawn from a second sequence.
    constexpr std::size_t kAgentRows = 1000;
    kf::TraceStore agent_store = open_store(dir, "agent.db", memory);
    Rng agent_rng(20250302);
    for (std::size_t k = 0; k < kAgentRows; ++k) {
      const Row row = make_row(rows % 12 + 12 * k, agent_rng);
      auto s = agent_store.save_trace(row.trace, row.report).wait();
      if (!s) die("save_trace", s.error());
    }
    const HistoryTimes ta = time_history(agent_store, audited, runs);
    std::printf("\none audit's history with %zu stored rows of its agent (median ms)\n",
                kAgentRows);
    std::printf("  %-32s %10.3f\n", "one read, wall", ta.wall);
    std::printf("  %-32s %10.3f\n", "one read, process CPU time", ta.cpu);
  }

  const double ratio = big_history / small_history;
  const double cpu_ratio = big_cpu / small_cpu;
  const double linear = static_cast<double>(rows) / static_cast<double>(kSmall);
  std::printf(
      "\nratio of the history at %zu rows to 100 rows: %.1f wall, %.1f CPU (linear: %.0f)"
      " -> %s\n",
      rows, ratio, cpu_ratio, linear,
      std::min(ratio, cpu_ratio) <= linear ? "within the linear target" : "ABOVE linear");

  std::printf("ratio of the history at %zu rows to %zu rows: %.1f wall (linear: %.0f)\n", rows,
              mid_rows, big_history / mid_history,
              static_cast<double>(rows) / static_cast<double>(mid_rows));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
