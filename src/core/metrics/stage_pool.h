// Runs the independent stages of an analysis side by side.
//
// `run_stages` takes a list of tasks. The first runs on the calling thread (an
// analysis puts there the one stage that calls the similarity, which is only
// ever called on the analysing thread); the others run on up to
// `stage_thread_count() - 1` worker threads, and on the calling thread as it
// becomes free. Each task writes its own result slot, so the results and the
// order in which the caller combines them are the same as when the tasks run
// one after another. With one processor, or when no thread can be started,
// every task runs on the calling thread in list order. Each worker borrows the
// calling thread's content memo (see SharedContentMemoScope).
//
// Thread-safety: tasks must not touch the same data, except to read it.
// An exception thrown by a task is rethrown on the calling thread once all
// tasks have ended (the first one, in list order).
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace kf {

using StageTask = std::function<void()>;

// The number of threads the stages may use at most: the processors the
// process may run on (at least 1), or the limit set by limit_stage_threads
// or by a StageThreadScope on the calling thread when that is lower.
std::size_t stage_thread_count();

// Caps the threads of every later run_stages call in the process at `n`
// (0 lifts the cap); 1 runs the stages one after another on the calling
// thread. For comparing a concurrent run with a sequential one.
void limit_stage_threads(std::size_t n);

// Caps, while it lives, the stage threads of the analyses run on the thread
// that made it (and on the stage threads those start) at `n` (0: no cap of
// its own). For a job that runs several analyses side by side and shares the
// processors out between them. Scopes nest; the innermost holds.
class StageThreadScope {
 public:
  explicit StageThreadScope(std::size_t n);
  ~StageThreadScope();
  StageThreadScope(const StageThreadScope&) = delete;
  StageThreadScope& operator=(const StageThreadScope&) = delete;

 private:
  std::size_t outer_;
};

// Runs every task once and returns when all have ended.
void run_stages(std::span<const StageTask> tasks);

// Shares the items [0, count) out in consecutive runs, one per stage thread
// but none shorter than `min_per_run`, and calls run(begin, end) for each
// through run_stages; returns when all have ended. For work whose items are
// independent, so that the result is the same however they are shared out.
void run_in_runs(std::size_t count, std::size_t min_per_run,
                 const std::function<void(std::size_t begin, std::size_t end)>& run);

}  // namespace kf
