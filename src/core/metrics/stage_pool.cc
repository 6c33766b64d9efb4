/*
 * Spreads tasks over short-lived threads that claim indices from a shared counter, while the
 * calling thread takes task 0 and then claims alongside them. The number of threads is worked out
 * on each call from the processor count, a process-wide cap and a per-thread cap, and workers
 * inherit the caller's cap and content memo. Range splitting sits on top: it cuts a count into
 * near-equal runs and passes them on as tasks.
 */
#include "core/metrics/stage_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/metrics/content_memo.h"
#include "platform/processors.h"

namespace kf {

namespace {

std::atomic<std::size_t> stage_thread_limit{0};
// The calling thread's own cap (StageThreadScope); 0 for none.
thread_local std::size_t t_stage_thread_limit = 0;

}  // namespace

std::size_t stage_thread_count() {
  // A thread held to one needs no count of the processors (a system call).
  if (t_stage_thread_limit == 1) return 1;
  std::size_t n = platform::usable_processor_count();
  const std::size_t limit = stage_thread_limit.load(std::memory_order_relaxed);
  if (limit != 0) n = std::min(n, limit);
  if (t_stage_thread_limit != 0) n = std::min(n, t_stage_thread_limit);
  return n;
}

StageThreadScope::StageThreadScope(std::size_t n) : outer_(t_stage_thread_limit) {
  t_stage_thread_limit = n;
}

StageThreadScope::~StageThreadScope() { t_stage_thread_limit = outer_; }

void limit_stage_threads(std::size_t n) { stage_thread_limit.store(n, std::memory_order_relaxed); }

void run_stages(std::span<const StageTask> tasks) {
  if (tasks.empty()) return;
  // One slot per task, so threads store errors without a lock and a failure does not stop the
  // other tasks.
  std::vector<std::exception_ptr> errors(tasks.size());
  auto run_one = [&](std::size_t k) {
    try {
      tasks[k]();
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  // Both subtractions are unsigned and rely on at least one task and a thread count of at least 1.
  // Three tasks and 8 threads give min(2, 7) = 2 workers.
  const std::size_t workers = std::min(tasks.size() - 1, stage_thread_count() - 1);
  if (workers == 0) {
    for (std::size_t k = 0; k < tasks.size(); ++k) run_one(k);
  } else {
    // Tasks after the first are taken in list order by whichever thread is free.
    std::atomic<std::size_t> next{1};
    auto take_rest = [&] {
      for (std::size_t k = next.fetch_add(1); k < tasks.size(); k = next.fetch_add(1)) run_one(k);
    };
    ContentMemo* const memo = active_content_memo();
    // Read before the threads start, because inside a worker the thread-local name would mean the
    // worker's own value.
    const std::size_t own_limit = t_stage_thread_limit;
    // Declared after the counter and the lambda that workers use by reference, so that unwinding
    // joins the threads before those are destroyed.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back([&, memo, own_limit] {
          const SharedContentMemoScope shared(memo);
          const StageThreadScope limited(own_limit);
          take_rest();
        });
      } catch (const std::system_error&) {
        break;  // the calling thread takes what no worker does
      }
    }
    run_one(0);
    take_rest();
    threads.clear();  // joins
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void run_in_runs(std::size_t count, std::size_t min_per_run,
                 const std::function<void(std::size_t begin, std::size_t end)>& run) {
  if (count == 0) return;
  // Rounding down keeps runs at or above the minimum: 10 items with a minimum of 4 allow 2 runs,
  // [0, 5) and [5, 10).
  const std::size_t most = std::max<std::size_t>(1, count / std::max<std::size_t>(min_per_run, 1));
  const std::size_t runs = std::min(stage_thread_count(), most);
  if (runs <= 1) {
    run(0, count);
    return;
  }
  std::vector<StageTask> tasks;
  tasks.reserve(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    tasks.emplace_back(
        [&run, begin = count * r / runs, end = count * (r + 1) / runs] { run(begin, end); });
  }
  run_stages(tasks);
}

}  // namespace kf
