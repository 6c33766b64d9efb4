#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/analysis/analyzer.h"
#include "core/json/json_value.h"
#include "core/metrics/similarity.h"
#include "core/metrics/srr.h"
#include "core/metrics/stage_pool.h"
#include "support/trace_builders.h"

namespace kf {
namespace {

// Restores the default thread count when a test ends.
struct StageThreadLimit {
  explicit StageThreadLimit(std::size_t n) { limit_stage_threads(n); }
  ~StageThreadLimit() { limit_stage_threads(0); }
};

TEST(StagePool, RunsEveryTaskOnceWithAnyThreadCount) {
  for (const std::size_t threads : {1u, 2u, 0u}) {
    const StageThreadLimit limit(threads);
    for (const std::size_t count : {0u, 1u, 2u, 17u}) {
      std::vector<int> runs(count, 0);
      std::vector<StageTask> tasks;
      for (std::size_t k = 0; k < count; ++k) tasks.push_back([&runs, k] { ++runs[k]; });
      run_stages(tasks);
      EXPECT_EQ(runs, std::vector<int>(count, 1)) << threads << " threads, " << count << " tasks";
    }
  }
}

TEST(StagePool, RunsShareEveryItemOnceInConsecutiveRuns) {
  for (const std::size_t threads : {1u, 3u, 0u}) {
    const StageThreadLimit limit(threads);
    for (const std::size_t count : {0u, 5u, 100u, 1000u}) {
      std::vector<std::atomic<int>> seen(count);
      std::mutex mutex;
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      run_in_runs(count, 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) ++seen[k];
        const std::lock_guard<std::mutex> lock(mutex);
        runs.emplace_back(begin, end);
      });
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(seen[k], 1) << count << " items, " << k;
      std::sort(runs.begin(), runs.end());
      // One run per thread at most, none shorter than 64 unless it is the only one.
      EXPECT_LE(runs.size(), std::max<std::size_t>(1, stage_thread_count()));
      for (const auto& [begin, end] : runs) {
        EXPECT_TRUE(end - begin >= 64 || runs.size() == 1) << begin << ".." << end;
      }
      if (threads == 1 && count > 0) {
        EXPECT_EQ(runs.size(), 1u);
      }
    }
  }
}

// A thread's own cap holds for the stage threads it starts too, so that the
// analyses a batch runs side by side do not each take every processor.
TEST(StagePool, ThreadScopeCapsItsThreadAndTheStagesItStarts) {
  const std::size_t all = stage_thread_count();
  std::vector<std::size_t> seen(3, 0);
  {
    const StageThreadScope scope(2);
    EXPECT_EQ(stage_thread_count(), std::min<std::size_t>(all, 2));
    const std::vector<StageTask> tasks = {[&] { seen[0] = stage_thread_count(); },
                                          [&] { seen[1] = stage_thread_count(); },
                                          [&] { seen[2] = stage_thread_count(); }};
    run_stages(tasks);
    {
      const StageThreadScope inner(1);
      EXPECT_EQ(stage_thread_count(), 1u);
    }
    EXPECT_EQ(stage_thread_count(), std::min<std::size_t>(all, 2));
  }
  EXPECT_EQ(seen, std::vector<std::size_t>(3, std::min<std::size_t>(all, 2)));
  EXPECT_EQ(stage_thread_count(), all);
  // The cap is the calling thread's: another thread keeps the whole count.
  std::size_t other = 0;
  {
    const StageThreadScope scope(1);
    std::thread([&] { other = stage_thread_count(); }).join();
  }
  EXPECT_EQ(other, all);
}

TEST(StagePool, FirstTaskRunsOnTheCallingThread) {
  std::thread::id first;
  const std::vector<StageTask> tasks = {[&] { first = std::this_thread::get_id(); }, [] {}, [] {}};
  run_stages(tasks);
  EXPECT_EQ(first, std::this_thread::get_id());
}

TEST(StagePool, RethrowsTheFirstFailureAfterAllTasksEnd) {
  std::atomic<int> ran{0};
  const std::vector<StageTask> tasks = {
      [&] { ++ran; },
      [&] {
        ++ran;
        throw std::runtime_error("second");
      },
      [&] {
        ++ran;
        throw std::runtime_error("third");
      },
      [&] { ++ran; },
  };
  try {
    run_stages(tasks);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ran.load(), 4);
}

// A long trace with every kind of step the stages look at: reasoning,
// tool calls with parameters and outputs, failures, exact repeats and short
// loops, two agents, and a goal.
Trace mixed_trace(std::size_t n) {
  const char* tools[] = {"search_docs", "read_file", "run_tests", "edit_file"};
  std::vector<TraceStep> steps;
  for (std::size_t i = 0; i < n; ++i) {
    TraceStep step;
    step.tokens = static_cast<std::uint32_t>(40 + (i * 37) % 300);
    step.agent_id = i % 5 == 0 ? "helper" : "main";
    if (i % 3 == 0) {
      step.step_type = StepType::Reasoning;
      step.content = "I think we should perhaps look at module " + std::to_string(i % 17) +
                     " because case " + std::to_string(i % 41) + " still fails after the change";
    } else {
      const std::size_t k = i % 23 < 4 ? 0 : i;  // repeats of one call
      step.step_type = StepType::ToolCall;
      step.tool_name = tools[k % 4];
      step.content = std::string("call ") + tools[k % 4] + " on m" + std::to_string(k % 29);
      JsonObject params;
      params.emplace("target", JsonValue(std::string("m") + std::to_string(k % 29)));
      step.tool_params = JsonValue(std::move(params));
      step.tool_success = i % 11 != 0;
      step.output =
          "result " + std::to_string(k % 97) + " lines of module " + std::to_string(k % 29);
    }
    steps.push_back(std::move(step));
  }
  return test::trace_of_numbered(std::move(steps), 1);
}

// The report (its duration set to 0) and the analysed trace, as JSON text;
// empty when the analysis failed.
std::string report_and_trace_text(Result<TraceReport> report, const Trace& trace) {
  EXPECT_TRUE(report.has_value());
  if (!report) return std::string();
  report->analysis_duration_ms = 0;
  std::string text;
  report->write_json(text);
  trace.write_json(text);
  return text;
}

// The concurrent stages give the sequential run's report, byte for byte,
// with two agents (the per-agent analyses share remembered signatures) and
// with one (the redundancy search signs its texts on the stage threads). The
// trace is long enough for the redundancy search to run on a thread of its
// own beside the judging of its candidates.
// Also the test the thread checker runs (scripts/tsan_stages.sh).
TEST(StagePool, ConcurrentAnalysisEqualsSequential) {
  Trace one_agent = mixed_trace(2500);
  for (TraceStep& step : one_agent.steps) step.agent_id = std::nullopt;
  for (const Trace& trace : {mixed_trace(2500), one_agent}) {
    const SimilarityFn similarity = test::word_jaccard;
    auto text_of = [&](std::size_t threads) {
      const StageThreadLimit limit(threads);
      Trace copy = trace;
      return report_and_trace_text(analyze_trace(copy, similarity, AnalysisOptions{}), copy);
    };
    const std::string sequential = text_of(1);
    EXPECT_EQ(text_of(0), sequential);
  }
}

// A similarity that fails while the redundancy search still runs on its own
// thread ends the stage with that failure, and the search, which may be
// waiting to hand on candidates no one takes, ends with it.
TEST(StagePool, AFailedJudgingEndsTheSearchBesideIt) {
  const StageThreadLimit limit(2);
  const Trace trace = mixed_trace(6000);
  std::atomic<int> calls{0};
  const SimilarityFn failing = [&calls](std::string_view a, std::string_view b) {
    if (++calls == 50) throw std::runtime_error("similarity failed");
    return test::word_jaccard(a, b);
  };
  EXPECT_THROW(compute_srr(trace, failing), std::runtime_error);
  EXPECT_EQ(calls.load(), 50);
}

// A backend that can be had twice: word-set overlap of the two texts, and
// for each instance the threads that called it.
class ForkableOverlap final : public IndexedSimilarity {
 public:
  explicit ForkableOverlap(std::atomic<int>& forks) : forks_(forks) {}
  double similarity(std::string_view a, std::string_view b) override {
    note_thread();
    return test::word_jaccard(a, b);
  }
  Handle index_text(std::string_view text) override {
    note_thread();
    texts_.emplace_back(text);
    return static_cast<Handle>(texts_.size() - 1);
  }
  double similarity_of(Handle a, Handle b) override { return similarity(texts_[a], texts_[b]); }
  std::size_t held_texts() const override { return texts_.size() - first_held_; }
  void forget_texts() override { first_held_ = texts_.size(); }
  std::shared_ptr<IndexedSimilarity> fresh_backend() const override {
    ++forks_;
    auto fork = std::make_shared<ForkableOverlap>(forks_);
    instances().push_back(fork);
    return fork;
  }
  std::size_t threads_used() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
  }
  static std::vector<std::shared_ptr<ForkableOverlap>>& instances() {
    static std::vector<std::shared_ptr<ForkableOverlap>> all;
    return all;
  }

 private:
  void note_thread() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id id = std::this_thread::get_id();
    if (std::find(threads_.begin(), threads_.end(), id) == threads_.end()) threads_.push_back(id);
  }
  std::atomic<int>& forks_;
  std::vector<std::string> texts_;
  std::size_t first_held_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// With threads to spare, the comparing stages after SRR run on a fresh
// backend of their own, each backend called from one thread only, and the
// report and flags are those of the analysis held to one thread (which
// forks nothing).
TEST(StagePool, ComparingStagesOnAForkedBackendGiveTheSequentialReport) {
  Trace trace = mixed_trace(600);
  for (TraceStep& step : trace.steps) step.agent_id = std::nullopt;
  trace.metadata.emplace("task", JsonValue(std::string("fix the failing case in module 3")));
  auto text_of = [&](std::size_t threads, int& forks_made) {
    const StageThreadLimit limit(threads);
    const int forks_expected = stage_thread_count() > 1 ? 1 : 0;
    std::atomic<int> forks{0};
    ForkableOverlap::instances().clear();
    auto backend = std::make_shared<ForkableOverlap>(forks);
    Trace copy = trace;
    auto report =
        analyze_trace(copy, SimilarityFn(OwnedIndexedSimilarity(backend)), AnalysisOptions{});
    EXPECT_LE(backend->threads_used(), 1u);
    for (const auto& fork : ForkableOverlap::instances()) EXPECT_LE(fork->threads_used(), 1u);
    forks_made = forks.load() - forks_expected;
    return report_and_trace_text(std::move(report), copy);
  };
  int sequential_forks = -1, concurrent_forks = -1;
  const std::string sequential = text_of(1, sequential_forks);
  EXPECT_EQ(text_of(4, concurrent_forks), sequential);
  // Each run forked exactly when it had threads to spare.
  EXPECT_EQ(sequential_forks, 0);
  EXPECT_EQ(concurrent_forks, 0);
}

}  // namespace
}  // namespace kf
