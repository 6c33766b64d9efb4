/*
 * Settles the two token prices, then reads and audits each file in turn, collecting token totals
 * and estimated savings in one vector and agent names in another. The two vectors grow together,
 * so one row index serves both. The collected entries become a projection, which goes out as JSON
 * or as text. A refused price ends the run before any file is opened, and a read, parse or
 * analysis error ends it before any projection is printed.
 */
#include "cli/cost.h"

#include <array>
#include <utility>

#include "cli/default_analysis.h"
#include "cli/option_checks.h"
#include "cli/output.h"
#include "core/text/format.h"
#include "core/text/unicode.h"
#include "pipeline/audit_options.h"

namespace kf::cli {
namespace {

using text::format_fixed;
using text::format_plain;

struct PresetPrices {
  double input;
  double output;
};

// USD per 1000 tokens, indexed by ProviderPreset.
constexpr std::array<PresetPrices, 5> kPresetPrices = {{
    {0.005, 0.015},      // openai-gpt4o
    {0.00015, 0.0006},   // openai-gpt4o-mini
    {0.003, 0.015},      // anthropic-claude-3-5-sonnet
    {0.00025, 0.00125},  // anthropic-claude-3-haiku
    {0.000075, 0.0003},  // google-gemini-1-5-flash
}};

const std::string kCostRule(54, '-');

}  // namespace

CostPricing preset_pricing(ProviderPreset preset) {
  // The enumerator's value is the row number and its range is not checked here, so kPresetPrices
  // must keep one row per preset, in the order of ProviderPreset.
  const PresetPrices& p = kPresetPrices[static_cast<std::size_t>(preset)];
  return CostPricing{p.input, p.output, kCostOutputShare};
}

CostPricing cost_pricing(const CliCommand::Cost& command) {
  if (command.input_cost && command.output_cost) {
    return CostPricing{*command.input_cost, *command.output_cost, kCostOutputShare};
  }
  // A lone given price lands here too: an input price of 0.01 without an output price, under the
  // openai-gpt4o preset, still yields 0.005 and 0.015.
  return preset_pricing(command.provider);
}

void print_cost_text(Console& console, const CostProjection& p, const CostPricing& pricing,
                     const std::vector<std::string>& agent_names) {
  console.out_line("KESTRELFIN COST PROJECTION");
  console.out_line(kCostRule);
  console.out_line("Provider:  $" + format_fixed(pricing.input_cost, 4) + "/1K in  $" +
                   format_fixed(pricing.output_cost, 4) + "/1K out");
  console.out_line("Volume:    " + text::align_right(format_plain(p.runs_per_month), 10) +
                   " runs/month");
  console.out_line(kCostRule);
  // Row i and agent_names[i] describe the same agent, so the caller must pass at least as many
  // names as there are rows. The printed number starts at 1.
  for (std::size_t i = 0; i < p.per_agent.size(); ++i) {
    const CostProjectionRow& row = p.per_agent[i];
    console.out_line("  [" + format_plain(i + 1) + "] " + agent_names[i] + " - " +
                     format_plain(row.total_tokens) + " tokens, " + format_plain(row.tokens_saved) +
                     " saved (" + format_plain(row.waste_pct) + "% waste)");
  }
  console.out_line(kCostRule);
  console.out_line("Current monthly:   $" + format_fixed(p.current_monthly_usd, 2));
  console.out_line("Optimised monthly: $" + format_fixed(p.optimised_monthly_usd, 2));
  console.out_line("Monthly savings:   $" + format_fixed(p.savings_monthly_usd, 2));
  console.out_line("Annual savings:    $" + format_fixed(p.savings_annual_usd, 2));
  console.out_line("Overall waste:     " + format_fixed(p.overall_waste_pct, 1) + "%");
  // The index is unset when the projection singles out no agent. Otherwise it points into
  // agent_names as well, so names in another order than the rows would blame the wrong agent.
  if (p.worst_offender_index) {
    console.out_line("Worst offender:    " + agent_names[*p.worst_offender_index] + " (" +
                     format_plain(p.worst_offender_waste_pct) + "% waste)");
  }
  console.out_line(kCostRule);
}

CommandOutcome run_cost(const CliCommand::Cost& command, Console& console) {
  // Only a pair of given prices is used, so only a pair is checked.
  if (command.input_cost && command.output_cost) {
    if (auto st = check_price_option("--input-cost", *command.input_cost); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = check_price_option("--output-cost", *command.output_cost); !st) {
      return fail(std::move(st.error()));
    }
  }
  const CostPricing pricing = cost_pricing(command);
  // True when exactly one of the two prices was given. The warning goes to standard error, which
  // keeps it out of the projection on standard output.
  if (command.input_cost.has_value() != command.output_cost.has_value()) {
    // One price alone would mix a given price with a preset's: say that it
    // was ignored and which prices were used instead.
    console.err_line(
        std::string("Warning: ") + (command.input_cost ? "--input-cost" : "--output-cost") +
        " is ignored without " + (command.input_cost ? "--output-cost" : "--input-cost") +
        ": both prices come from --provider " + std::string(as_str(command.provider)) + " ($" +
        format_fixed(pricing.input_cost, 4) + "/1K in, $" + format_fixed(pricing.output_cost, 4) +
        "/1K out).");
  }

  std::vector<AgentCostInput> entries;
  std::vector<std::string> names;
  for (const std::string& path : command.files) {
    auto trace = read_trace_file(path, ParseErrorContext::FailedToParse);
    if (!trace) return fail(std::move(trace.error()));
    // A trace of 4 steps is skipped and one of 5 is analysed. Skipping adds neither an entry nor a
    // name, so the two vectors stay aligned.
    if (trace->steps.size() < kCostMinSteps) {
      console.err_line("Notice: " + text::escape_controls(path) +
                       " has too few steps for analysis.");
      continue;
    }
    auto analysed = analyse_with_defaults(std::move(*trace));
    if (!analysed) return fail(std::move(analysed.error()));
    entries.push_back({analysed->report.total_tokens, analysed->report.savings.tokens_saved});
    names.push_back(std::move(analysed->trace.agent_name));
  }
  // Reached when no file was given or each one was too short. The outcome is the same std::nullopt
  // as after a printed projection, so only the message tells the two apart.
  if (entries.empty()) {
    console.err_line("No analysable traces found.");
    return std::nullopt;
  }

  const CostProjection projection = build_cost_projection(entries, command.runs, pricing);
  // The projection was built without the agent names, so only the text form can show them.
  if (command.format == ReportFormat::Json) {
    std::string out;
    projection.write_json_pretty(out);
    print_json(console, out);
  } else {
    print_cost_text(console, projection, pricing, names);
  }
  return std::nullopt;
}

}  // namespace kf::cli
