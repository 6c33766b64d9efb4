/*
 * Turns a finished TraceReport into plain text by appending section after section to one string.
 * render_text_report owns that string and passes it to the section functions, which read the
 * report and share no other state, so the order of its calls alone fixes the layout. Sections for
 * optional findings return before writing when they have nothing to show, and every section that
 * does write closes with separator_line. The metric table is driven by the metric list at compile
 * time, with row_note overloads adding text for particular result types. Scores, grades and pass
 * flags are taken from the report as stored, while the verbosity driver and the suggested totals
 * are worked out here.
 */
#include "core/analysis/text_report.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/analysis/tas.h"
#include "core/metrics/format_ids.h"
#include "core/model/metric_table.h"
#include "core/model/token_math.h"
#include "core/text/format.h"
#include "core/text/join.h"

namespace kf {
namespace {

using text::align_left;
using text::align_right;
using text::format_fixed;
using text::format_plain;
using text::join;

// Built at run time during static initialisation, so the report must not be rendered from the
// initialiser of a global in another source file, which may run earlier.
const std::string kSeparator(54, '-');

std::string_view status(bool pass) { return pass ? "PASS" : "FAIL"; }

void separator_line(std::string& out) {
  out += kSeparator;
  out += '\n';
}

void header(std::string& out, const TraceReport& r) {
  out += "KESTRELFIN REPORT\n";
  separator_line(out);
  out += "Trace:     " + r.trace_id + "\n";
  out += "Agent:     " + r.agent_name + "\n";
  out += "Framework: " + r.framework + "\n";
  out += "Steps:     " + format_plain(r.total_steps) +
         "   Tokens: " + format_plain(r.total_tokens) + "\n";
  out += "Analysed:  " + format_plain(r.analysis_duration_ms) + "ms\n";
  separator_line(out);
}

void score_block(std::string& out, const TraceReport& r) {
  const TasScore& s = r.score;
  std::string note;
  // With a task value of 1 the factor 0.3 * tv + 0.7 in compute_tas is 1 and the score equals the
  // raw one, so the note would only repeat it. With raw 80 and task value 0.5 the factor is 0.85,
  // the score is 68, and the note shows where the other 12 points went.
  if (std::abs(s.task_value_score - 1.0) > 0.001) {
    note = "  (raw structural: " + format_fixed(s.raw_tas, 0) +
           ", task value: " + format_fixed(s.task_value_score, 2) + ")";
  }
  // The --threshold gate compares the unrounded score: where the one decimal
  // says more than the whole number, it is shown too, so that "66 / 100"
  // failing a threshold of 66 is not a surprise.
  const std::string whole = format_fixed(s.score, 0);
  const std::string tenths = format_fixed(s.score, 1);
  // A score of 65.6 gives "66" and "65.6", which differs from "66.0", so " (65.6)" is added; a
  // score of 66.0 adds nothing. NaN and infinity are ruled out first because they have no decimal
  // that could say more.
  const std::string exact =
      !std::isfinite(s.score) || tenths == whole + ".0" ? std::string() : " (" + tenths + ")";
  out += "KESTRELFIN SCORE:  " + whole + " / 100" + exact + "  [" + std::string(display(s.grade)) +
         "]" + note + "\n";
  out += "VAE SCORE:         " + format_fixed(s.vae, 2) + "\n";
  // mvtg is stored as a fraction, so 0.25 prints as "25.0%". The text is built once because the
  // line shows it twice.
  const std::string mvtg = format_fixed(r.mvtg * 100.0, 1);
  out += "MVTG:              " + mvtg + "%  (trace is " + mvtg +
         "% above minimum viable token count)\n";
  out +=
      "Note: TAS is an *ordinal* heuristic score \u2014 compare runs within one\n"
      "project over time, not as an absolute efficiency percentage.\n";
  separator_line(out);
}

// The driver names the largest of the three weighted verbosity shares; ties
// between VDI and SHL go to SHL, and CCR wins unless one of them exceeds it.
void verbosity_alert(std::string& out, const TraceReport& r) {
  const TasScore& s = r.score;
  // Written as a negated comparison so that a NaN avs also skips the alert; exactly 0.4 skips it
  // too.
  if (!(s.avs > 0.4)) return;
  // A high VDI score is good while high SHL and CCR scores are bad, hence the inversion; the clamp
  // keeps this share within 0 to 0.45. The three factors repeat those compute_tas uses for avs and
  // must change together with them. With VDI 0.4, SHL 0.5 and CCR 0.8 the shares are 0.27, 0.15
  // and 0.20, so VDI is named.
  const double v = (1.0 - std::clamp(s.vdi.score, 0.0, 1.0)) * 0.45;
  const double h = s.shl.score * 0.3;
  const double c = s.ccr.score * 0.25;
  std::string_view driver = "CCR (compression ratio)";
  if (std::max(v, h) > c) driver = v > h ? "VDI (verbosity density)" : "SHL (sycophancy/hedging)";
  // An avs of 0.62 on 1000 tokens gives about 620 verbose tokens. The cap keeps the estimate from
  // exceeding the tokens the trace really has.
  const std::uint32_t verbose =
      std::min(tokens::from_rounded(s.avs * static_cast<double>(r.total_tokens)), r.total_tokens);
  out += "!! VERBOSITY ALERT  AVS: " + format_fixed(s.avs, 3) +
         "  Primary driver: " + std::string(driver) +
         "  Est. verbose tokens: " + format_plain(verbose) + "\n";
  separator_line(out);
}

// Scores on the percent scale are already in percent, so 12.5 becomes "12.5%" with no
// multiplication, unlike mvtg above.
std::string percent_text(double score) { return format_fixed(score, 1) + "%"; }
std::string unit_text(double score) { return format_fixed(score, 3); }

// "{:<6} {:<30} {:<8} {:<8} {status}{suffix}\n"
void metric_row(std::string& out, std::string_view code, std::string_view name,
                const std::string& score, std::string_view target, bool pass,
                const std::string& suffix = {}) {
  // The suffix varies in length, so it comes after the status, where it cannot shift a column.
  out += align_left(code, 6) + " " + align_left(name, 30) + " " + align_left(score, 8) + " " +
         align_left(target, 8) + " " + std::string(status(pass)) + suffix + "\n";
}

// "<15%", ">0.60": the target's sign, then the target in the metric's scale.
std::string target_text(const MetricInfo& info) {
  std::string out(info.comparison);
  if (info.scale == MetricScale::Percent) return out + format_fixed(info.target, 0) + "%";
  return out + format_fixed(info.target, 2);
}

// The metric's code: its key in upper case ("SRR").
std::string code_text(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    // Converts ASCII letters only and does not depend on the locale; digits and other bytes pass
    // through unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// What a metric's row adds after its status: nothing, unless an overload
// below says otherwise.
std::string row_note(const auto&) { return {}; }
// For its own result type a non-template overload wins over the generic one. Overloads must stay
// above metric_rows: one declared later in this unnamed namespace would not be found from the
// generic lambda there, and its row would silently lose the note.
std::string row_note(const RdaResult& r) { return r.uses_historical_baseline ? " [hist]" : ""; }
std::string row_note(const DboResult& r) { return r.cold_start ? " [cold]" : ""; }

// The goal proxy is always shown, with a dash when no goal step is known; the off-track list
// appears only when it has entries. Low steps 4 and 7 with goal step 9 give "  [steps off-track:
// 4, 7]  (goal proxy: step 9)".
std::string row_note(const GarResult& r) {
  std::string off_track;
  if (!r.low_advancement_steps.empty()) {
    off_track = "  [steps off-track: " + join(u32s_to_strings(r.low_advancement_steps), ", ") + "]";
  }
  const std::string goal_proxy =
      r.goal_step_id ? format_plain(*r.goal_step_id) : std::string("\u2014");
  return off_track + "  (goal proxy: step " + goal_proxy + ")";
}

std::string row_note(const CsdResult& r) {
  if (r.high_drift_pairs.empty()) return {};
  return "  [drifting pairs: " + join(format_step_pairs(r.high_drift_pairs), ", ") + "]";
}

// The rows of the composite metrics, or of the diagnostics, in weights order.
void metric_rows(std::string& out, const TasScore& s, bool diagnostics) {
  // Walks the whole metric list on each call and skips the other group, so the two calls in
  // metric_table together print each metric exactly once. The body is instantiated per metric
  // type, which is how row_note gets picked at compile time.
  for_each_metric<MetricsInWeightsOrder>([&](auto m) {
    if (m.info.diagnostic != diagnostics) return;
    const auto& r = metric_field(s, m);
    const std::string score =
        m.info.scale == MetricScale::Percent ? percent_text(r.score) : unit_text(r.score);
    // The status is the stored r.pass; the score is not compared with the target here.
    metric_row(out, code_text(m.info.key), m.info.name, score, target_text(m.info), r.pass,
               row_note(r));
  });
}

void metric_table(std::string& out, const TasScore& s) {
  out += "METRIC BREAKDOWN\n";
  // These widths repeat the ones in metric_row, so change both together or the headings drift off
  // their columns.
  out += align_left("Code", 6) + " " + align_left("Metric", 30) + " " + align_left("Score", 8) +
         " " + align_left("Target", 8) + " Status\n";
  metric_rows(out, s, false);
  out += "-- Diagnostics (no default composite weight) " + std::string(10, '-') + "\n";
  metric_rows(out, s, true);
  separator_line(out);
}

void summary(std::string& out, const TraceReport& r) {
  if (r.summary.empty()) return;
  out += "SUMMARY\n" + r.summary + "\n";
  separator_line(out);
}

void annotations(std::string& out, const TraceReport& r) {
  out += "PER-STEP ANNOTATIONS\n";
  out += align_right("#", 3) + "  " + align_left("Type", 12) + " " + align_left("Tokens", 8) +
         "  Flags\n";
  for (const DiffLine& line : r.diff) {
    // A missing justification prints "-", whereas one that is present but empty leaves the Flags
    // column blank.
    out += align_right(format_plain(line.step_id), 3) + "  " + align_left(line.step_type, 12) +
           " " + align_right(format_plain(line.tokens_actual), 8) + "  " +
           (line.justification ? *line.justification : std::string("-")) + "\n";
  }
  separator_line(out);
}

// Each label is padded to six characters so that the step numbers after it line up.
std::string_view action_label(DiffAction a) {
  switch (a) {
    case DiffAction::Keep:
      return "  KEEP";
    case DiffAction::Delete:
      return "- DEL ";
    case DiffAction::Trim:
      return "~ TRIM";
  }
  // Reached only for a value outside the enumerators, which is then shown as a kept step.
  return "  KEEP";
}

void optimal_path(std::string& out, const TraceReport& r) {
  std::uint64_t suggested_steps = 0;
  std::uint32_t suggested_tokens = 0;
  // The totals need a pass of their own because the headline is written before the per-step lines.
  // Only deleted steps leave the step count: Keep, Trim, Delete gives 2 suggested steps, with
  // trimming showing up in the token sum instead.
  for (const DiffLine& line : r.diff) {
    if (line.action != DiffAction::Delete) ++suggested_steps;
    suggested_tokens = tokens::add(suggested_tokens, kept_tokens(line));
  }
  out += "OPTIMAL PATH RECOMMENDATION\nSuggested: " + format_plain(suggested_steps) +
         " steps (vs " + format_plain(r.total_steps) +
         " actual)  |  Est. tokens: " + format_plain(suggested_tokens) + " (vs " +
         format_plain(r.total_tokens) + ")\n\n";
  for (const DiffLine& line : r.diff) {
    out += std::string(action_label(line.action)) + "  Step " +
           align_right(format_plain(line.step_id), 2) + "  " + align_left(line.step_type, 12) +
           "  " + line.description;
    // An empty justification is skipped as well, so no bare "[]" is printed.
    if (line.justification && !line.justification->empty()) {
      out += "  [" + *line.justification + "]";
    }
    out += "\n";
  }
  separator_line(out);
}

void fixes(std::string& out, const TraceReport& r) {
  if (r.fixes.empty()) return;
  out += "AUTO-GENERATED FIXES\n";
  std::size_t n = 0;
  for (const Fix& fix : r.fixes) {
    out += "  Fix " + format_plain(++n) + ": [" + std::string(display(fix.fix_type)) + "] \u2192 " +
           fix.target + "\n  Patch: " + fix.patch +
           "\n  Est. savings: " + format_plain(fix.estimated_token_savings) + " tokens/run\n\n";
  }
  separator_line(out);
}

void anomalies(std::string& out, const TraceReport& r) {
  if (r.anomalies.empty()) return;
  out += "ANOMALY ALERTS\n";
  for (const Anomaly& a : r.anomalies) {
    // The label follows the sign of the z-score alone: -2.1 is a REGRESSION, and exactly 0 falls
    // under IMPROVEMENT.
    out += std::string("  [") + (a.z_score < 0.0 ? "REGRESSION" : "IMPROVEMENT") + "] " + a.metric +
           ": " + format_fixed(a.value, 1) + " (baseline " + format_fixed(a.baseline_mean, 1) +
           " \u00b1 " + format_fixed(a.baseline_std, 1) + ", z=" + format_fixed(a.z_score, 1) +
           ")\n";
  }
  separator_line(out);
}

// The tests run in order, so directedness matters only once the focus score is below 0.5. A
// directedness of -0.2 reads "regressing" at focus 0.3 but "wandering" at focus 0.6.
std::string_view focus_label(const TpeResult& p) {
  if (p.focus_score >= 0.75) return "focused";
  if (p.focus_score >= 0.5) return "wandering";
  if (p.directedness < -0.1) return "regressing";
  return "scattered";
}

void path_entropy(std::string& out, const TraceReport& r) {
  const TpeResult& p = r.path_entropy;
  if (p.goal_origin == GoalOrigin::NotApplicable) return;
  // NotApplicable has already returned, so any origin other than TaskGoal is described as the
  // final step.
  const std::string_view origin =
      p.goal_origin == GoalOrigin::TaskGoal ? "task goal" : "final step (no task goal in trace)";
  out += "PATH ENTROPY  (staying-on-path diagnostic, not part of TAS)\n";
  out += "Path entropy:      " + format_fixed(p.path_entropy, 3) +
         "   (0 = directed, 1 = random walk)\n";
  out += "Focus score:       " + format_fixed(p.focus_score, 3) + "   [" +
         std::string(focus_label(p)) + "]   target \u2265 " + format_fixed(p.target, 2) + "\n";
  out += "Trajectory:        " + format_plain(p.advances) + " advance / " + format_plain(p.stalls) +
         " stall / " + format_plain(p.regresses) + " regress   (vs " + std::string(origin) + ")\n";
  if (p.high_drift) {
    out +=
        "   note:           lexical backend \u2014 re-run with --enhanced for embedding-based "
        "drift\n";
  }
  separator_line(out);
}

void savings(std::string& out, const TraceReport& r) {
  const SavingsEstimate& s = r.savings;
  const std::string runs = format_plain(s.monthly_runs);
  // An assumed run count is marked as such right beside the monthly figure, since that projection
  // depends on it.
  const std::string phrase =
      s.monthly_runs_assumed
          ? "at an ASSUMED " + runs +
                " runs/month \u2014 illustration, not your bill; size it with `kestrelfin cost "
                "<trace> --runs <n>`"
          : "at " + runs + " runs/month";
  out += "SAVINGS ESTIMATE  (heuristic projection from flagged waste, not a measured re-run)\n";
  out += "Tokens saved:      " + format_plain(s.tokens_saved) + "  (" +
         format_fixed(s.reduction_pct, 1) + "% reduction)\n";
  out += "Cost saved:        $" + format_fixed(s.cost_saved_per_run_usd, 4) + " per run\n";
  out += "Projected/month:   $" + format_fixed(s.monthly_savings_usd, 2) + "  (" + phrase + ")\n";
  out += "Latency saved:     ~" + format_fixed(s.latency_saved_seconds, 1) + "s per run\n";
  separator_line(out);
}

void instruction_adherence(std::string& out, const TraceReport& r) {
  if (!r.iar) return;
  const IarResult& iar = *r.iar;
  out += "-- Instruction Adherence (M5) ----\n";
  // The 0.75 target is literal text, while the status comes from iar.pass; changing the metric's
  // target means editing this line too.
  out += "IAR    Instruction Adherence Rate    " + format_fixed(iar.score, 3) +
         "    \u22650.75    " + std::string(status(iar.pass)) + "\n";
  // The improved/addressed counts are printed only when there are per-fix rows to go with them.
  if (!iar.fix_adherence.empty()) {
    out += "       " + format_plain(iar.improved_count) + "/" + format_plain(iar.addressed_count) +
           " addressed fix types improved:\n";
    for (const FixAdherence& f : iar.fix_adherence) {
      out += std::string("         ") + (f.improved ? "\u2713" : "\u2717") + " " +
             std::string(debug_name(f.fix_type)) + "  (" + text::format_fixed_signed(f.delta, 3) +
             ")\n";
    }
  }
  separator_line(out);
}

void per_agent(std::string& out, const TraceReport& r) {
  if (r.per_agent.empty()) return;
  out += "MULTI-AGENT BREAKDOWN\n";
  out += align_left("Agent", 24) + " " + align_right("Steps", 6) + " " + align_right("Tokens", 8) +
         " " + align_right("Share", 7) + " " + align_right("TAS", 7) + "  Grade\n";
  out += std::string(64, '-') + "\n";
  for (const AgentBreakdown& a : r.per_agent) {
    const std::string tas = a.tas_score ? format_fixed(*a.tas_score, 1) : std::string("N/A");
    // The share takes 6 characters plus the "%" sign, which together fill the 7 of its heading. A
    // missing score or grade prints "N/A" rather than a zero that could be taken for a result.
    out += align_left(a.agent_id, 24) + " " + align_right(format_plain(a.total_steps), 6) + " " +
           align_right(format_plain(a.total_tokens), 8) + " " +
           text::format_fixed_right(a.token_share_pct, 6, 1) + "% " + align_right(tas, 7) + "  " +
           (a.grade ? *a.grade : std::string("N/A")) + "\n";
  }
  separator_line(out);
}

void executive_summary(std::string& out, const TraceReport& r) {
  if (r.summary_oneliner.empty()) return;
  out += "EXECUTIVE SUMMARY\n" + r.summary_oneliner + "\n";
  separator_line(out);
}

}  // namespace

// Sits outside the unnamed namespace because the header declares it; the CSD row_note above calls
// it through that declaration.
std::vector<std::string> format_step_pairs(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [from, to] : pairs) {
    out.push_back(format_plain(from) + "\u2192" + format_plain(to));
  }
  return out;
}

std::string render_text_report(const TraceReport& report) {
  std::string out;
  // Only an estimate to limit reallocation, as longer text still fits by growing. It scales with
  // the diff because every diff line is printed twice, in the annotations and in the optimal path;
  // 100 lines reserve 20096 bytes.
  out.reserve(4096 + report.diff.size() * 160);
  header(out, report);
  score_block(out, report);
  verbosity_alert(out, report);
  metric_table(out, report.score);
  summary(out, report);
  annotations(out, report);
  optimal_path(out, report);
  fixes(out, report);
  anomalies(out, report);
  path_entropy(out, report);
  savings(out, report);
  instruction_adherence(out, report);
  per_agent(out, report);
  executive_summary(out, report);
  return out;
}

}  // namespace kf
