#include "core/analysis/text_report.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/analysis/tas.h"
#include "core/analysis/token_math.h"
#include "core/metrics/format_ids.h"
#include "core/text/format.h"
#include "core/text/join.h"

namespace kf {
namespace {

using text::align_left;
using text::align_right;
using text::format_fixed;
using text::format_plain;
using text::join;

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
  out += "Steps:     " + format_plain(r.total_steps) + "   Tokens: " + format_plain(r.total_tokens) +
         "\n";
  out += "Analysed:  " + format_plain(r.analysis_duration_ms) + "ms\n";
  separator_line(out);
}

void score_block(std::string& out, const TraceReport& r) {
  const TasScore& s = r.score;
  std::string note;
  if (std::abs(s.task_value_score - 1.0) > 0.001) {
    note = "  (raw structural: " + format_fixed(s.raw_tas, 0) +
           ", task value: " + format_fixed(s.task_value_score, 2) + ")";
  }
  out += "KESTRELFIN SCORE:  " + format_fixed(s.score, 0) + " / 100  [" +
         std::string(display(s.grade)) + "]" + note + "\n";
  out += "VAE SCORE:         " + format_fixed(s.vae, 2) + "\n";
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
  if (!(s.avs > 0.4)) return;
  const double v = (1.0 - std::clamp(s.vdi.score, 0.0, 1.0)) * 0.45;
  const double h = s.shl.score * 0.3;
  const double c = s.ccr.score * 0.25;
  std::string_view driver = "CCR (compression ratio)";
  if (std::max(v, h) > c) driver = v > h ? "VDI (verbosity density)" : "SHL (sycophancy/hedging)";
  const std::uint32_t verbose =
      std::min(tokens::from_rounded(s.avs * static_cast<double>(r.total_tokens)), r.total_tokens);
  out += "!! VERBOSITY ALERT  AVS: " + format_fixed(s.avs, 3) + "  Primary driver: " +
         std::string(driver) + "  Est. verbose tokens: " + format_plain(verbose) + "\n";
  separator_line(out);
}

std::string percent_text(double score) { return format_fixed(score, 1) + "%"; }
std::string unit_text(double score) { return format_fixed(score, 3); }

// "{:<6} {:<30} {:<8} {:<8} {status}{suffix}\n"
void metric_row(std::string& out, std::string_view code, std::string_view name,
                const std::string& score, std::string_view target, bool pass,
                const std::string& suffix = {}) {
  out += align_left(code, 6) + " " + align_left(name, 30) + " " + align_left(score, 8) + " " +
         align_left(target, 8) + " " + std::string(status(pass)) + suffix + "\n";
}

void metric_table(std::string& out, const TasScore& s) {
  out += "METRIC BREAKDOWN\n";
  out += align_left("Code", 6) + " " + align_left("Metric", 30) + " " + align_left("Score", 8) +
         " " + align_left("Target", 8) + " Status\n";
  metric_row(out, "SRR", "Step Redundancy Rate", percent_text(s.srr.score), "<15%", s.srr.pass);
  metric_row(out, "LDI", "Loop Detection Index", unit_text(s.ldi.score), "<0.10", s.ldi.pass);
  metric_row(out, "TCA", "Tool Call Accuracy", percent_text(s.tca.score), ">85%", s.tca.pass);
  metric_row(out, "RDA", "Reasoning Depth Approp.", unit_text(s.rda.score), ">0.75", s.rda.pass,
             s.rda.uses_historical_baseline ? " [hist]" : "");
  metric_row(out, "ISR", "Info Sufficiency Rate", percent_text(s.isr.score), ">80%", s.isr.pass);
  metric_row(out, "TUR", "Token Utilisation Ratio", unit_text(s.tur.score), ">0.35", s.tur.pass);
  metric_row(out, "CCE", "Context Carry-over Eff.", unit_text(s.cce.score), ">0.60", s.cce.pass);
  metric_row(out, "CCR", "Caveman Compression Ratio", unit_text(s.ccr.score), "<0.30",
             s.ccr.pass);
  metric_row(out, "OBS", "Observation Token Share", unit_text(s.obs.score), "\u22650.30",
             s.obs.pass);

  out += "-- Diagnostics (no default composite weight) " + std::string(10, '-') + "\n";
  metric_row(out, "DBO", "Decision Branch Optimality", unit_text(s.dbo.score), ">0.70",
             s.dbo.pass, s.dbo.cold_start ? " [cold]" : "");
  metric_row(out, "VDI", "Verbosity Density Index", unit_text(s.vdi.score), ">0.60", s.vdi.pass);
  metric_row(out, "SHL", "Sycophancy/Hedging Level", unit_text(s.shl.score), "<0.20", s.shl.pass);

  std::string off_track;
  if (!s.gar.low_advancement_steps.empty()) {
    off_track = "  [steps off-track: " + join(u32s_to_strings(s.gar.low_advancement_steps), ", ") +
                "]";
  }
  const std::string goal_proxy =
      s.gar.goal_step_id ? format_plain(*s.gar.goal_step_id) : std::string("\u2014");
  metric_row(out, "GAR", "Goal Advancement Ratio", unit_text(s.gar.score), "\u22650.40",
             s.gar.pass, off_track + "  (goal proxy: step " + goal_proxy + ")");

  std::string drifting;
  if (!s.csd.high_drift_pairs.empty()) {
    drifting = "  [drifting pairs: " + join(format_step_pairs(s.csd.high_drift_pairs), ", ") + "]";
  }
  metric_row(out, "CSD", "Cross-Step Semantic Drift", unit_text(s.csd.score), "\u22650.60",
             s.csd.pass, drifting);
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
    out += align_right(format_plain(line.step_id), 3) + "  " + align_left(line.step_type, 12) +
           " " + align_right(format_plain(line.tokens_actual), 8) + "  " +
           (line.justification ? *line.justification : std::string("-")) + "\n";
  }
  separator_line(out);
}

std::string_view action_label(DiffAction a) {
  switch (a) {
    case DiffAction::Keep:
      return "  KEEP";
    case DiffAction::Delete:
      return "- DEL ";
    case DiffAction::Trim:
      return "~ TRIM";
  }
  return "  KEEP";
}

void optimal_path(std::string& out, const TraceReport& r) {
  std::uint64_t suggested_steps = 0;
  std::uint32_t suggested_tokens = 0;
  for (const DiffLine& line : r.diff) {
    if (line.action != DiffAction::Delete) ++suggested_steps;
    suggested_tokens = tokens::add(suggested_tokens, kept_tokens(line));
  }
  out += "OPTIMAL PATH RECOMMENDATION\nSuggested: " + format_plain(suggested_steps) +
         " steps (vs " + format_plain(r.total_steps) + " actual)  |  Est. tokens: " +
         format_plain(suggested_tokens) + " (vs " + format_plain(r.total_tokens) + ")\n\n";
  for (const DiffLine& line : r.diff) {
    out += std::string(action_label(line.action)) + "  Step " +
           align_right(format_plain(line.step_id), 2) + "  " + align_left(line.step_type, 12) +
           "  " + line.description;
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
    out += "  Fix " + format_plain(++n) + ": [" + std::string(display(fix.fix_type)) +
           "] \u2192 " + fix.target + "\n  Patch: " + fix.patch +
           "\n  Est. savings: " + format_plain(fix.estimated_token_savings) + " tokens/run\n\n";
  }
  separator_line(out);
}

void anomalies(std::string& out, const TraceReport& r) {
  if (r.anomalies.empty()) return;
  out += "ANOMALY ALERTS\n";
  for (const Anomaly& a : r.anomalies) {
    out += std::string("  [") + (a.z_score < 0.0 ? "REGRESSION" : "IMPROVEMENT") + "] " +
           a.metric + ": " + format_fixed(a.value, 1) + " (baseline " +
           format_fixed(a.baseline_mean, 1) + " \u00b1 " + format_fixed(a.baseline_std, 1) +
           ", z=" + format_fixed(a.z_score, 1) + ")\n";
  }
  separator_line(out);
}

std::string_view focus_label(const TpeResult& p) {
  if (p.focus_score >= 0.75) return "focused";
  if (p.focus_score >= 0.5) return "wandering";
  if (p.directedness < -0.1) return "regressing";
  return "scattered";
}

void path_entropy(std::string& out, const TraceReport& r) {
  const TpeResult& p = r.path_entropy;
  if (p.goal_origin == GoalOrigin::NotApplicable) return;
  const std::string_view origin =
      p.goal_origin == GoalOrigin::TaskGoal ? "task goal" : "final step (no task goal in trace)";
  out += "PATH ENTROPY  (staying-on-path diagnostic, not part of TAS)\n";
  out += "Path entropy:      " + format_fixed(p.path_entropy, 3) +
         "   (0 = directed, 1 = random walk)\n";
  out += "Focus score:       " + format_fixed(p.focus_score, 3) + "   [" +
         std::string(focus_label(p)) + "]   target \u2265 " + format_fixed(p.target, 2) + "\n";
  out += "Trajectory:        " + format_plain(p.advances) + " advance / " +
         format_plain(p.stalls) + " stall / " + format_plain(p.regresses) + " regress   (vs " +
         std::string(origin) + ")\n";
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
  out += "IAR    Instruction Adherence Rate    " + format_fixed(iar.score, 3) +
         "    \u22650.75    " + std::string(status(iar.pass)) + "\n";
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
    out += align_left(a.agent_id, 24) + " " + align_right(format_plain(a.total_steps), 6) + " " +
           align_right(format_plain(a.total_tokens), 8) + " " +
           text::format_fixed_right(a.token_share_pct, 6, 1) + "% " + align_right(tas, 7) +
           "  " + (a.grade ? *a.grade : std::string("N/A")) + "\n";
  }
  separator_line(out);
}

void executive_summary(std::string& out, const TraceReport& r) {
  if (r.summary_oneliner.empty()) return;
  out += "EXECUTIVE SUMMARY\n" + r.summary_oneliner + "\n";
  separator_line(out);
}

}  // namespace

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
