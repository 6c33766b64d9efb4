#include "cli/audit_batch.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/args/value_lists.h"
#include "cli/audit_fleet.h"
#include "cli/output.h"
#include "core/analysis/tas.h"
#include "core/metrics/stage_pool.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "pipeline/artifact_set.h"
#include "pipeline/audit_options.h"
#include "pipeline/audit_trace.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/processors.h"

namespace kf::cli {
namespace {

JsonValue failed_object(const std::string& file, std::string_view reason, const std::string& path,
                        const std::string& error) {
  JsonValue v = JsonValue::object();
  // Paths and the messages that name them may hold any bytes: JSON shows
  // them with invalid UTF-8 replaced.
  v["error"] = text::utf8_lossy(error);
  v["file"] = file;
  v["reason"] = reason;
  v["status"] = "skipped";
  v["trace"] = text::utf8_lossy(path);
  return v;
}

// What the batch takes from one file: the lines for standard error in the
// order they arose, and either a row, a skip record, nothing (one of our
// own output files), or the error that ends the batch.
struct FileOutcome {
  std::vector<std::string> err_lines;
  std::optional<FleetRow> row;
  std::optional<JsonValue> skipped;
  bool own_artifact = false;
  std::optional<Error> fatal;
  std::exception_ptr thrown;
};

FileOutcome audit_batch_file(const std::string& path, const AuditSettings& settings);

// File bytes that may be in audit at once, however many workers there are:
// an audit's peak is a few times its file, so a batch of large files keeps
// to a share of the memory. A file larger than this is audited on its own.
std::uint64_t batch_byte_budget() {
  constexpr std::uint64_t kFloor = std::uint64_t{64} << 20;
  return std::max(kFloor, platform::physical_memory_bytes() / 16);
}

// Up to `workers` threads (no more than the `n` files) running `work`; fewer
// when the system refuses more, none for one worker or one file.
template <class Work>
std::vector<std::jthread> start_batch_workers(std::size_t workers, std::size_t n, Work& work) {
  std::vector<std::jthread> threads;
  if (workers <= 1 || n <= 1) return threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < std::min(workers, n); ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling thread takes the rest if none started
    }
  }
  return threads;
}

// One file at a time on this thread, each outcome handed to `take` at once
// until it returns false.
template <class Take>
void audit_files_one_by_one(const std::vector<std::string>& files, const AuditSettings& settings,
                            Take& take) {
  for (const std::string& file : files) {
    FileOutcome outcome = audit_batch_file(file, settings);
    if (!take(outcome)) return;
  }
}

// Audits the files on up to `workers` threads, each analysis using at most
// `stage_threads` threads for its stages, and hands each outcome to
// `take` on the calling thread in input order, as soon as it and those before
// it are done; `take` returns false to stop the batch (the audits under way
// finish, no further one starts). The bytes in audit at once stay within
// batch_byte_budget, except for a single file larger than it.
template <class Take>
void audit_files_in_order(const std::vector<std::string>& files, const AuditSettings& settings,
                          std::size_t workers, std::size_t stage_threads, Take take) {
  const std::size_t n = files.size();
  const std::uint64_t budget = batch_byte_budget();
  std::mutex mutex;
  std::condition_variable done_cv;
  std::condition_variable room_cv;
  std::vector<std::optional<FileOutcome>> done(n);
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t admitted = 0;  // files started, which is in the order they were taken
  std::uint64_t bytes_in_audit = 0;
  bool stop = false;

  auto work = [&] {
    const StageThreadScope limited(stage_threads);
    std::unique_lock lock(mutex);
    while (!stop && next < n) {
      const std::size_t i = next++;
      lock.unlock();
      auto status = platform::file_status(files[i]);
      const std::uint64_t size = status ? status->size : 0;
      lock.lock();
      // Files start in the order they were taken: a large one waiting for
      // room is not overtaken by the smaller ones after it.
      room_cv.wait(lock, [&] {
        return stop || (admitted == i && (running == 0 || bytes_in_audit + size <= budget));
      });
      if (stop) break;
      ++admitted;
      ++running;
      bytes_in_audit += size;
      room_cv.notify_all();
      lock.unlock();
      FileOutcome outcome;
      try {
        outcome = audit_batch_file(files[i], settings);
      } catch (...) {
        outcome = FileOutcome{};
        outcome.thrown = std::current_exception();
      }
      lock.lock();
      --running;
      bytes_in_audit -= size;
      done[i] = std::move(outcome);
      room_cv.notify_all();
      done_cv.notify_all();
    }
  };

  std::vector<std::jthread> threads = start_batch_workers(workers, n, work);
  if (threads.empty()) return audit_files_one_by_one(files, settings, take);
  // However the loop below ends (the last file, a stop, an exception), no
  // further audit starts; the threads, made before this guard, are joined
  // after it.
  struct Halt {
    std::mutex& mutex;
    std::condition_variable& room_cv;
    bool& stop;
    ~Halt() {
      const std::lock_guard guard(mutex);
      stop = true;
      room_cv.notify_all();
    }
  } const halt{mutex, room_cv, stop};
  for (std::size_t i = 0; i < n; ++i) {
    FileOutcome outcome;
    {
      std::unique_lock lock(mutex);
      done_cv.wait(lock, [&] { return done[i].has_value(); });
      outcome = std::move(*done[i]);
      done[i].reset();
    }
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    if (!take(outcome)) return;
  }
}

FileOutcome audit_batch_file(const std::string& path, const AuditSettings& settings) {
  FileOutcome out;
  std::string name = fleet_file_name(path);
  auto text = platform::read_input_file(path);
  if (!text) {
    out.err_lines.push_back(text::escape_controls("skip " + path + ": " + text.error().chained()));
    out.skipped = failed_object(name, "read_error", path, text.error().chained());
    return out;
  }
  // The reports, fixes and summaries an earlier import --audit wrote
  // beside its traces are no traces: neither audited nor counted.
  if (is_own_artifact(*text)) {
    out.own_artifact = true;
    return out;
  }
  auto parsed = parse_audit_trace(std::move(*text), settings);
  if (!parsed) {
    const std::string error = parsed.error().chained();
    out.err_lines.push_back(text::escape_controls("skip " + path + ": parse failed: " + error));
    out.skipped = failed_object(name, "parse_error", path, error);
    return out;
  }
  auto audited = audit_trace(std::move(*parsed), settings);
  // The batch settings raise no warning of their own: these are the
  // reader's, one line per affected file.
  for (std::string& warning : audited ? audited->warnings : audited.error().warnings) {
    out.err_lines.push_back(std::move(warning));
  }
  if (!audited) {
    out.fatal = std::move(audited.error().error);
    return out;
  }
  if (!audited->report) {
    JsonValue row = below_min_steps_object(path, audited->trace.steps.size(), settings.min_steps);
    row["file"] = std::move(name);
    out.skipped = std::move(row);
    return out;
  }
  const TraceReport& report = *audited->report;
  out.row = FleetRow{std::move(name), std::string(display(report.score.grade)), report.score.score,
                     report.fixes.size(), report.savings.tokens_saved};
  return out;
}

}  // namespace

JsonValue below_min_steps_object(const std::string& path, std::uint64_t steps,
                                 std::uint64_t min_steps) {
  JsonValue v = JsonValue::object();
  v["min_steps"] = min_steps;
  v["reason"] = "below_min_steps";
  v["status"] = "skipped";
  v["steps_found"] = steps;
  v["trace"] = text::utf8_lossy(path);
  return v;
}

std::string below_min_steps_notice(std::string_view trace_id, std::uint64_t steps,
                                   std::uint64_t min_steps) {
  return "Notice: Trace '" + text::escape_controls(trace_id) + "' has " + std::to_string(steps) +
         " steps (minimum " + std::to_string(min_steps) + " required).";
}

CommandOutcome run_batch_audit(const std::vector<std::string>& files,
                               const CliCommand::Audit& command, Console& console) {
  // The weights file is read once, before any trace.
  AuditSettings settings =
      audit_settings(command.threshold, command.cost_per_million, command.weights);
  if (settings.weights_file) {
    auto weights = load_weights_file(*settings.weights_file);
    if (!weights) return fail(std::move(weights.error()));
    settings.analysis.weights = *weights;
    settings.weights_file.reset();
  }
  settings.format = to_trace_format(command.trace_format);
  settings.min_steps = effective_min_steps(command.min_steps);
  settings.record_manifest = false;

  // The traces are audited side by side, one per processor; each analysis
  // gets its share of the processors for its own stages. What is printed
  // and kept follows the input order, as if they ran one after another.
  const std::size_t processors = platform::usable_processor_count();
  const std::size_t workers = std::min(processors, files.size());
  if (workers > 1) platform::allow_allocator_arenas(static_cast<int>(workers) + 1);
  const std::size_t stage_threads =
      std::max<std::size_t>(1, processors / std::max<std::size_t>(workers, 1));

  std::vector<FleetRow> rows;
  std::vector<JsonValue> skipped;
  std::uint64_t artifacts = 0;
  std::optional<Error> fatal;
  audit_files_in_order(files, settings, workers, stage_threads, [&](FileOutcome& outcome) {
    for (const std::string& line : outcome.err_lines) console.err_line(line);
    if (outcome.fatal) {
      fatal = std::move(outcome.fatal);
      return false;
    }
    if (outcome.own_artifact) ++artifacts;
    if (outcome.row) rows.push_back(std::move(*outcome.row));
    if (outcome.skipped) skipped.push_back(std::move(*outcome.skipped));
    return true;
  });
  if (fatal) return fail(std::move(*fatal));
  if (artifacts > 0) {
    console.err_line("Passed over " + std::to_string(artifacts) +
                     " KestrelFin output file(s) (reports, fixes, summaries, run records): they "
                     "are not traces.");
  }
  if (rows.empty()) {
    return fail("no analysable traces in batch (" + std::to_string(skipped.size()) + " skipped)");
  }
  const FleetReport fleet =
      build_fleet_report(files.size() - artifacts, std::move(rows), std::move(skipped));
  if (command.format == ReportFormat::Json) {
    print_json(console, write_json_value_pretty(fleet_report_json(fleet)));
  } else {
    console.out(render_fleet_text(fleet));
  }
  if (command.threshold && *command.threshold > fleet.mean_tas) {
    console.err_line("FAIL: mean TAS " + text::format_fixed(fleet.mean_tas, 1) +
                     " is below threshold " + text::format_fixed(*command.threshold, 1));
    console.flush();
    return 1;
  }
  return std::nullopt;
}

}  // namespace kf::cli
