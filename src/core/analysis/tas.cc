#include "core/analysis/tas.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/text/format.h"

namespace kf {

namespace {

// The weights in metric order (the order of TasScore), which is the order
// both validation and the weighted sums use.
std::array<std::pair<std::string_view, double>, 14> weights_in_metric_order(const Weights& w) {
  return {{{"srr", w.srr},
           {"ldi", w.ldi},
           {"tca", w.tca},
           {"tur", w.tur},
           {"cce", w.cce},
           {"rda", w.rda},
           {"isr", w.isr},
           {"dbo", w.dbo},
           {"vdi", w.vdi},
           {"shl", w.shl},
           {"ccr", w.ccr},
           {"gar", w.gar},
           {"csd", w.csd},
           {"obs", w.obs}}};
}

double clamp_unit(double x) { return std::clamp(x, 0.0, 1.0); }

}  // namespace

Status Weights::validate() const {
  const auto ordered = weights_in_metric_order(*this);
  for (const auto& [key, value] : ordered) {
    // -0.0 < 0 is false, so a negative zero passes.
    if (!std::isfinite(value) || value < 0.0) {
      return fail(fmt::format("weight '{}' must be a finite value >= 0, got {}", key,
                              text::format_plain(value)));
    }
  }
  double sum = 0.0;
  for (const auto& [key, value] : ordered) sum += value;
  if (sum <= 0.0) return fail("weights sum to zero: at least one metric weight must be positive");
  // Finite weights can still overflow when added.
  if (!std::isfinite(sum)) {
    return fail("weights sum is not finite: the metric weights must have a finite sum");
  }
  return {};
}

Weights builtin_weights() {
  Weights w;
  w.srr = 0.17;
  w.ldi = 0.13;
  w.tca = 0.13;
  w.rda = 0.1;
  w.isr = 0.1;
  w.tur = 0.0;
  w.cce = 0.1;
  w.dbo = 0.0;
  w.vdi = 0.0;
  w.shl = 0.0;
  w.ccr = 0.03;
  w.gar = 0.0;
  w.csd = 0.0;
  w.obs = 0.06;
  return w;
}

std::string_view display(Grade grade) {
  switch (grade) {
    case Grade::Excellent:
      return "EXCELLENT";
    case Grade::Good:
      return "GOOD";
    case Grade::Fair:
      return "FAIR";
    case Grade::Poor:
      return "POOR";
  }
  return "POOR";
}

Grade grade_for_score(double score) {
  if (score >= 90.0) return Grade::Excellent;
  if (score >= 70.0) return Grade::Good;
  if (score >= 50.0) return Grade::Fair;
  return Grade::Poor;
}

double inverted_unit_score(const LdiResult& r) { return clamp_unit(1.0 - r.score); }
double inverted_unit_score(const CcrResult& r) { return clamp_unit(1.0 - r.score); }
double clamped_unit_score(const DboResult& r) { return clamp_unit(r.score); }
double inverted_leading_score(const ShlResult& r) { return clamp_unit(1.0 - r.score); }
double normalised_score(const VdiResult& r) { return clamp_unit(r.score); }
double unit_score(const CsdResult& r) { return clamp_unit(r.score); }
double normalised_score(const GarResult& r) { return clamp_unit(r.score); }

TasScore compute_tas(SrrResult srr, LdiResult ldi, TcaResult tca, TurResult tur, CceResult cce,
                     RdaResult rda, IsrResult isr, DboResult dbo, VdiResult vdi, ShlResult shl,
                     CcrResult ccr, GarResult gar, CsdResult csd, ObsResult obs,
                     double task_value_score, std::uint32_t total_tokens, const Weights& weights,
                     double threshold, std::optional<std::uint32_t> baseline_tokens) {
  // Percentages (srr, tca, isr) and ratios (cce, rda) that their metrics keep
  // in range are not clamped again.
  const double n_vdi = normalised_score(vdi);
  const std::array<std::pair<std::string_view, double>, 14> normalised = {{
      {"srr", std::max(0.0, 1.0 - srr.score / 100.0)},
      {"ldi", inverted_unit_score(ldi)},
      {"tca", tca.score / 100.0},
      {"tur", std::min(1.0, tur.score / 0.7)},
      {"cce", cce.score},
      {"rda", rda.score},
      {"isr", isr.score / 100.0},
      {"dbo", clamped_unit_score(dbo)},
      {"vdi", n_vdi},
      {"shl", inverted_leading_score(shl)},
      {"ccr", inverted_unit_score(ccr)},
      {"gar", normalised_score(gar)},
      {"csd", unit_score(csd)},
      {"obs", clamp_unit(obs.score)},
  }};
  const auto ordered_weights = weights_in_metric_order(weights);

  double weighted = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    weighted += ordered_weights[i].second * normalised[i].second;
    weight_sum += ordered_weights[i].second;
  }
  const double mean = weighted / weight_sum;

  TasScore out;
  out.raw_tas = std::round(mean * 100.0 * 10.0) / 10.0;
  const double tv = std::clamp(task_value_score, 0.0, 1.0);
  out.task_value_score = tv;
  out.score = std::round((0.3 * tv + 0.7) * out.raw_tas * 10.0) / 10.0;
  out.grade = grade_for_score(out.score);
  out.passes_threshold = out.score >= threshold;

  // Token ratio against the baseline (the trace's own total without one); a
  // zero divisor counts as 1 and the ratio never drops below 0.001.
  const double base = std::max(1.0, static_cast<double>(baseline_tokens.value_or(total_tokens)));
  const double ratio = std::max(static_cast<double>(total_tokens) / base, 0.001);
  out.vae = std::min(1.0, std::round(mean * tv / ratio * 100.0) / 100.0);
  out.avs =
      std::round(clamp_unit(0.25 * ccr.score + 0.3 * shl.score + 0.45 * (1.0 - n_vdi)) * 1000.0) /
      1000.0;

  for (const auto& [key, value] : normalised) out.metric_normalised.emplace(key, value);
  out.srr = std::move(srr);
  out.ldi = std::move(ldi);
  out.tca = std::move(tca);
  out.tur = std::move(tur);
  out.cce = std::move(cce);
  out.rda = std::move(rda);
  out.isr = std::move(isr);
  out.dbo = std::move(dbo);
  out.vdi = std::move(vdi);
  out.shl = std::move(shl);
  out.ccr = std::move(ccr);
  out.gar = std::move(gar);
  out.csd = std::move(csd);
  out.obs = std::move(obs);
  return out;
}

}  // namespace kf
