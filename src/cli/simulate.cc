/*
 * Projects how a trace would score with some steps removed or merged, and prints the result as
 * text or JSON. The command reads the trace, checks the requested ids against it, turns the flat
 * merge list into pairs and only then simulates. The check has to come before the pairing, because
 * the pairing drops an id without a partner silently.
 */
#include "cli/simulate.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "cli/default_analysis.h"
#include "cli/output.h"
#include "core/analysis/analyzer.h"
#include "core/metrics/format_ids.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "semantic/bag_of_words.h"

namespace kf::cli {
namespace {

using text::format_fixed;
using text::format_fixed_signed;
using text::format_plain;

// Parentheses matter: with braces, 54 and '-' would be taken as two characters instead of a count
// and a fill.
const std::string kSimulationRule(54, '-');

// The direction word of a metric delta: the bounds themselves give "=".
const char* simulated_direction(double delta) {
  // Only the word is damped: a delta of 0.004 gives "=", while its row still prints the figure to
  // three decimals.
  return delta > 0.005 ? "up" : delta < -0.005 ? "down" : "=";
}

// The trace's step ids, sorted, each once.
std::vector<std::uint32_t> sorted_step_ids(const Trace& trace) {
  std::vector<std::uint32_t> ids;
  ids.reserve(trace.steps.size());
  for (const TraceStep& step : trace.steps) ids.push_back(step.id);
  std::ranges::sort(ids);
  // `unique` drops only neighbouring duplicates, so it relies on the sort above. The binary search
  // and the range text in turn rely on this order, and a repeated id would split a run: 1, 1, 2
  // would read "1, 1-2".
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Sorted ids with runs of consecutive ones written as "first-last":
// "1-5, 7, 9-12".
std::string step_id_ranges(std::span<const std::uint32_t> ids) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < ids.size();) {
    // `j` walks to the last id of the run that starts at `i`. For 1, 2, 3, 7 it stops at index 2
    // and gives "1-3", then `i` becomes 3 and gives "7". No ids give an empty text.
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    runs.push_back(format_plain(ids[i]) + (j > i ? "-" + format_plain(ids[j]) : ""));
    i = j + 1;
  }
  return text::join(runs, ", ");
}

// Refuses an unpaired --merge id and an id of either list that no step has,
// naming the ids the trace has so that the next attempt can pick from them.
Status check_simulated_ids(const CliCommand::Simulate& command, const Trace& trace) {
  const std::vector<std::uint32_t> known = sorted_step_ids(trace);
  auto refuse = [&](const std::string& what) {
    return fail(what + " (the trace's step ids: " + step_id_ranges(known) + ")");
  };
  // Tested first, so an odd list is refused even if its ids are unknown too. An odd count is at
  // least one, so `back()` has an element; for 6, 7, 8 the message names 8.
  if (command.merge.size() % 2 != 0) {
    return refuse("--merge takes step ids in pairs: " + format_plain(command.merge.back()) +
                  " has no partner");
  }
  // Takes the list by reference because the returned iterator is compared with the caller's own
  // `end()`. It points at the first unknown id, so one refusal names one id, and --remove is
  // searched before --merge.
  auto unknown = [&](const std::vector<std::uint32_t>& ids) {
    return std::ranges::find_if(
        ids, [&](std::uint32_t id) { return !std::ranges::binary_search(known, id); });
  };
  if (auto it = unknown(command.remove); it != command.remove.end()) {
    return refuse("--remove: the trace has no step " + format_plain(*it));
  }
  if (auto it = unknown(command.merge); it != command.merge.end()) {
    return refuse("--merge: the trace has no step " + format_plain(*it));
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> merge_pairs(
    std::span<const std::uint32_t> ids) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Testing `i + 1` rather than `size() - 1` keeps an empty list from wrapping around. For 6, 7,
  // 8, 9 the pairs are (6, 7) and (8, 9); a last id without a partner is left out.
  for (std::size_t i = 0; i + 1 < ids.size(); i += 2) pairs.emplace_back(ids[i], ids[i + 1]);
  return pairs;
}

void print_simulation_text(Console& console, const SimulationRequest& request,
                           const SimulationResult& r) {
  console.out_line("KESTRELFIN SIMULATION");
  console.out_line(kSimulationRule);
  // An empty list prints no line; the command itself gets here with at least one of the two
  // filled.
  if (!request.remove.empty()) {
    console.out_line("Remove steps:  " + text::join(u32s_to_strings(request.remove), ", "));
  }
  if (!request.merge.empty()) {
    console.out_line("Merge pairs:   " + text::join(step_pairs_to_strings(request.merge), ", "));
  }
  console.out_line(kSimulationRule);
  console.out_line("TAS:           " + format_fixed(r.original_tas, 1) + " -> " +
                   format_fixed(r.projected_tas, 1) + "  (" + format_fixed_signed(r.tas_delta, 1) +
                   ")");
  console.out_line("Steps:         " + format_plain(r.original_steps) + " -> " +
                   format_plain(r.projected_steps));
  // The plus sign is added by hand, so an unchanged token count prints "+0"; a negative delta
  // brings its own minus.
  console.out_line("Tokens:        " + format_plain(r.original_tokens) + " -> " +
                   format_plain(r.projected_tokens) + "  (" + (r.token_delta >= 0 ? "+" : "") +
                   format_plain(r.token_delta) + ")");
  console.out_line(kSimulationRule);
  console.out_line("METRIC DELTAS (projected - original)");
  const MetricDeltas& d = r.metric_deltas;
  const std::pair<std::string_view, double> rows[] = {
      {"SRR", d.srr}, {"LDI", d.ldi}, {"TCA", d.tca}, {"TUR", d.tur},
      {"CCE", d.cce}, {"RDA", d.rda}, {"ISR", d.isr}, {"DBO", d.dbo},
  };
  for (const auto& [name, delta] : rows) {
    console.out_line("  " + text::align_left(name, 6) + " " + simulated_direction(delta) +
                     format_fixed_signed(delta, 3));
  }
  console.out_line(kSimulationRule);
}

CommandOutcome run_simulate(const CliCommand::Simulate& command, Console& console) {
  auto trace = read_trace_file(command.file, ParseErrorContext::FailedToParse);
  if (!trace) return fail(std::move(trace.error()));
  if (auto checked = check_simulated_ids(command, *trace); !checked) {
    return fail(std::move(checked.error()));
  }
  SimulationRequest request;
  request.remove = command.remove;
  request.merge = merge_pairs(command.merge);
  // Asking for nothing is not an error: the hint goes to standard error, standard output stays
  // empty even for JSON, and the run ends with success. The trace has been read by then, so an
  // unreadable file is reported first.
  if (request.remove.empty() && request.merge.empty()) {
    console.err_line("No mutations specified. Use --remove or --merge.");
    console.err_line("Example: kestrelfin simulate trace.json --remove 3,8,9 --merge 6,7");
    return std::nullopt;
  }
  // Default options and bag-of-words similarity are used for the projection; the command passes no
  // analysis settings of its own.
  const SimulationResult result =
      simulate_trace(*trace, request, AnalysisOptions{}, owned_bow_similarity());
  if (command.format == ReportFormat::Json) {
    std::string out;
    result.write_json_pretty(out);
    print_json(console, out);
  } else {
    print_simulation_text(console, request, result);
  }
  return std::nullopt;
}

}  // namespace kf::cli
